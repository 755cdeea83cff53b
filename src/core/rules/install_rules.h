// The parts of installation and uninstallation that need no Windows call:
// which path is the installed file, the script that finishes an
// uninstallation, and which catalog files an uninstallation deletes.
#pragma once

#include <cstddef>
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

// Windows' limits on a path, in UTF-16 units without the terminating NUL,
// for a program that is not long-path aware. The session font table's
// procedures and CreateProcessW's program name keep them in any case.
inline constexpr std::size_t maxFilePath = 259;       // MAX_PATH, less its NUL
inline constexpr std::size_t maxDirectoryPath = 247;  // room left for an 8.3 name

// Whether every path that the connector makes under the application
// directory `dir` fits those limits: both directories, the installed file,
// remover.cmd, navegadores.json, ativas.json, a stored font and every
// temporary file.
bool pathsFit(std::string_view dir);

// What installation and the serving role say when pathsFit does not hold.
inline constexpr std::string_view pathTooLongText =
    "A pasta de aplicativos do seu usuário do Windows tem um caminho longo demais para o "
    "conector.";

// Whether uninstallation deletes the catalog directory entry `name`:
// ativas.json and the stored font files, nothing else.
bool isCatalogFile(std::string_view name);

}  // namespace velunara
