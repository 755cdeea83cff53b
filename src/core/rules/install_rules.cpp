/*
 * Decides by text alone, without touching the disk, whether two paths match, whether paths fit
 * Windows' length limits and which catalog entries an uninstallation deletes. A comparison splits
 * off the volume prefix, resolves the remaining elements and then folds case. The remover script
 * is assembled once, during static initialization, and published as a view of the stored string.
 */
#include "core/rules/install_rules.h"

#include <vector>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "core/catalog/records.h"
#include "base/text/unicode.h"

namespace velunara {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the volume prefix: "C:" or "\\host\share".
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isDriveLetter(p[0])) return 2;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !isSeparator(p[i])) ++i;  // host
    // An empty host or a missing share means no volume, so the text counts as an ordinary rooted
    // path: "\\host" cleans to "\host".
    if (i == 2 || i == p.size()) return 0;
    ++i;
    const std::size_t share = i;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    if (i == share) return 0;
    return i;
  }
  return 0;
}

}  // namespace

std::string cleanWindowsPath(std::string_view path) {
  const std::size_t volLen = volumeLength(path);
  std::string out(path.substr(0, volLen));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volLen);
  const bool rooted = !rest.empty() && isSeparator(rest.front());

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    const std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be cancelled by the next one: "..\..\a" stays as it is, while
      // "C:\a\..\..\b" drops the second ".." at the root and gives "C:\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb
      }
      continue;
    }
    parts.push_back(part);
  }

  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  // "a\.." and an empty path leave nothing, which means the current directory; "C:" alone keeps
  // its prefix.
  if (out.empty()) out = ".";
  return out;
}

bool samePath(std::string_view a, std::string_view b) {
  // Relative paths are not resolved against the current directory, so "a.exe" never equals
  // "C:\a.exe".
  return unicode::equalFold(cleanWindowsPath(a), cleanWindowsPath(b));
}

namespace {

// Deletion fails while the program still runs, hence up to 25 tries with a ping as the pause. The
// script moves to %TEMP% because a current directory cannot be removed, and plain rmdir spares
// directories that are not empty. "(goto)" ends the batch context, so cmd can delete the script
// and still finish the line.
std::string makeRemoverScript() {
  const std::string exe(installedFileName);
  const std::string catalogDir(catalogDirName);
  return "@echo off\r\n"
         "setlocal DisableDelayedExpansion\r\n"
         "cd /d \"%~dp0\" || exit /b 1\r\n"
         "for /l %%I in (1,1,25) do (\r\n"
         "  del /q " + exe + " 2>nul\r\n"
         "  if not exist " + exe + " goto done\r\n"
         "  ping -n 2 127.0.0.1 >nul\r\n"
         ")\r\n"
         ":done\r\n"
         "cd /d \"%TEMP%\"\r\n"
         "rmdir \"%~dp0" + catalogDir + "\" 2>nul\r\n"
         "(goto) 2>nul & del \"%~f0\" & rmdir \"%~dp0.\" 2>nul\r\n";
}

// Must stay defined above removerScript, which views this string's memory.
const std::string removerScriptText = makeRemoverScript();

}  // namespace

const std::string_view removerScript = removerScriptText;

bool pathsFit(std::string_view dir) {
  // A name's length in UTF-16 units, with the backslash that joins it to
  // a directory that does not end in a separator already.
  const auto units = [](std::string_view name) { return unicode::toUTF16(name).size(); };
  const bool endsInSeparator = !dir.empty() && isSeparator(dir.back());
  const std::size_t dirUnits = units(dir) + (endsInSeparator ? 0 : 1);
  const std::size_t catalogUnits = dirUnits + units(catalogDirName) + 1;
  // Subtracting 1 takes the joining backslash off again; an empty `dir` gives 1 - 1 = 0, so
  // nothing wraps around.
  if (dirUnits - 1 > maxDirectoryPath || catalogUnits - 1 > maxDirectoryPath) return false;

  // Only the length matters: the digits stand for the longest suffix.
  const std::string temp(tempSuffixDigits, '9');
  const std::string inAppDir[] = {
      std::string(installedFileName), std::string(removerFileName),
      std::string(browsersFileName),  std::string(writeTempPrefix) + temp,
      std::string(installTempPrefix) + temp,
  };
  const std::string inCatalog[] = {
      std::string(catalogFileName),
      std::string(64, '0') + ".ttf",  // a stored font; ".otf" is as long
      std::string(fontTempPrefix) + temp,
      std::string(writeTempPrefix) + temp,
  };
  for (const auto& name : inAppDir) {
    if (dirUnits + units(name) > maxFilePath) return false;
  }
  for (const auto& name : inCatalog) {
    if (catalogUnits + units(name) > maxFilePath) return false;
  }
  return true;
}

bool isCatalogFile(std::string_view name) {
  // A stored font's name has no separator after its last '.', so the
  // extension the catalog finds is the one that counts here too.
  return name == catalogFileName || isFontFileName(name);
}

}  // namespace velunara
