// The parts of installation and uninstallation that need no Windows call:
// which path is the installed file, the script that finishes an
// uninstallation, and which catalog files an uninstallation deletes.
#pragma once

#include <string>
#include <string_view>

namespace velunara {

// `path` in its shortest equivalent Windows form, found without consulting
// the file system: '/' becomes '\', repeated separators collapse, and "."
// and ".." elements are resolved. A drive ("C:") or a UNC share
// ("\\host\share") prefix is kept; ".." never climbs above the root.
std::string cleanWindowsPath(std::string_view path);

// Whether two paths name the same file: equal after cleanWindowsPath under
// simple case folding, as Windows compares file names.
bool samePath(std::string_view a, std::string_view b);

// remover.cmd: deletes the installed file once the uninstaller has ended,
// then itself and the emptied directories. 328 bytes, CR LF line ends.
extern const std::string_view removerScript;

// Whether uninstallation deletes the catalog directory entry `name`:
// ativas.json and the stored font files, nothing else.
bool isCatalogFile(std::string_view name);

}  // namespace velunara
