/*
 * Pins down the rules for installing and removing the connector on Windows: how paths are cleaned
 * and compared, the exact text of the removal script, which files count as the catalog's, and how
 * long the application directory may be. Most tests are tables of an input and its expected
 * answer. The rules work on plain strings, so the tests create no files.
 */
#include "core/rules/install_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace velunara {
namespace {

TEST(InstallRules, CleanWindowsPath) {
  struct row { const char* in; const char* want; };
  // A ".." removes the name before it. At a root there is nothing to remove and it vanishes, but
  // in a relative path it stays: in "a\..\..\b" the first cancels "a" and the second is kept,
  // giving "..\b". "C:a" is relative to the drive's current directory, so it gains no backslash.
  // For a network path the host and share together are the root.
  const row rows[] = {
      {"C:\\Users\\ana\\AppData\\Local\\x.exe", "C:\\Users\\ana\\AppData\\Local\\x.exe"},
      {"C:/Users/ana/x.exe", "C:\\Users\\ana\\x.exe"},
      {"C:\\Users\\\\ana\\\\\\x.exe", "C:\\Users\\ana\\x.exe"},
      {"C:\\Users\\.\\ana\\.\\x.exe", "C:\\Users\\ana\\x.exe"},
      {"C:\\Users\\bob\\..\\ana\\x.exe", "C:\\Users\\ana\\x.exe"},
      {"C:\\..\\..\\x.exe", "C:\\x.exe"},
      {"C:\\a\\b\\", "C:\\a\\b"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:a\\..\\b", "C:b"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\host\\share\\a\\..\\b", "\\\\host\\share\\b"},
      {"//host/share/./b", "\\\\host\\share\\b"},
      {".", "."},
      {"", "."},
  };
  for (const auto& r : rows) EXPECT_EQ(cleanWindowsPath(r.in), r.want) << r.in;
}

TEST(InstallRules, SamePath) {
  const std::string installed =
      "C:\\users\\root\\AppData\\Local\\Velunaria\\Conector\\Velunaria-Conector.exe";
  struct row { std::string other; bool same; };
  // Both sides are compared cleaned and without regard to letter case. A trailing space still
  // makes a different name.
  const row rows[] = {
      {installed, true},
      {"c:\\USERS\\root\\appdata\\local\\velunaria\\conector\\VELUNARIA-CONECTOR.EXE", true},
      {"C:\\users\\root\\AppData\\Local\\Velunaria\\.\\Conector\\Velunaria-Conector.exe", true},
      {"C:\\users\\root\\AppData\\Local\\Velunaria\\x\\..\\Conector\\Velunaria-Conector.exe", true},
      {"C:/users/root/AppData/Local/Velunaria/Conector//Velunaria-Conector.exe", true},
      {"C:\\users\\root\\Downloads\\Velunaria-Conector.exe", false},
      {"C:\\users\\root\\AppData\\Local\\Velunaria\\Conector\\Velunaria-Conector.exe ", false},
      {"D:\\users\\root\\AppData\\Local\\Velunaria\\Conector\\Velunaria-Conector.exe", false},
  };
  for (const auto& r : rows) EXPECT_EQ(samePath(installed, r.other), r.same) << r.other;
  // Non-ASCII letters fold as Windows compares names.
  EXPECT_TRUE(samePath("C:\\Usuários\\JOÃO\\x.exe", "c:\\usuÁrios\\joão\\X.EXE"));
}

TEST(InstallRules, RemoverScriptBytes) {
  // A running program cannot be deleted on Windows, so the script tries up to 25 times, with a
  // ping of two echoes as a pause of about a second. It leaves its directory before removing it,
  // since a current directory cannot be removed. Plain rmdir takes only empty directories, so
  // other files survive. The "(goto)" ends the batch run first, so the script can delete its own
  // file.
  EXPECT_EQ(removerScript,
            "@echo off\r\n"
            "setlocal DisableDelayedExpansion\r\n"
            "cd /d \"%~dp0\" || exit /b 1\r\n"
            "for /l %%I in (1,1,25) do (\r\n"
            "  del /q Velunaria-Conector.exe 2>nul\r\n"
            "  if not exist Velunaria-Conector.exe goto done\r\n"
            "  ping -n 2 127.0.0.1 >nul\r\n"
            ")\r\n"
            ":done\r\n"
            "cd /d \"%TEMP%\"\r\n"
            "rmdir \"%~dp0fontes-ativas\" 2>nul\r\n"
            "(goto) 2>nul & del \"%~f0\" & rmdir \"%~dp0.\" 2>nul\r\n");
  EXPECT_EQ(removerScript.size(), 328u);
  EXPECT_TRUE(removerScript.starts_with("@echo off\r\nsetlocal DisableDelayedExpansion\r\n"));
  EXPECT_TRUE(removerScript.ends_with(
      "(goto) 2>nul & del \"%~f0\" & rmdir \"%~dp0.\" 2>nul\r\n"));
  std::size_t lines = 0;
  for (std::size_t i = 0; i < removerScript.size(); ++i) {
    if (removerScript[i] == '\n') {
      ++lines;
      // Keeps i - 1 below from wrapping round if the script began with a line feed.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(removerScript[i - 1], '\r') << "line " << lines;
      if (i >= 2) EXPECT_NE(removerScript[i - 2], ' ') << "trailing blank on line " << lines;
    }
    // Without the cast, a signed char of 0x80 or more would be negative and pass.
    EXPECT_LT(static_cast<unsigned char>(removerScript[i]), 0x80u) << "ASCII only";
  }
  EXPECT_EQ(lines, 12u);
}

TEST(InstallRules, CatalogFileRule) {
  const std::string id(64, 'a');
  const std::string upper(64, 'A');
  struct row { std::string name; bool removed; };
  // A stored font's name is exactly 64 lower-case digits and ".ttf" or ".otf". Matching is
  // case-sensitive and covers the whole name, so temporary files, backups and anything with a
  // separator are left alone.
  const row rows[] = {
      {"ativas.json", true},
      {id + ".ttf", true},
      {id + ".otf", true},
      {upper + ".ttf", false},
      {id + ".TTF", false},
      {"notas.txt", false},
      {".font-123", false},
      {".write-9", false},
      {"Ativas.json", false},
      {"ativas.json.bak", false},
      {id, false},
      {id + ".ttf\\x", false},
      {"x/" + id + ".ttf", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isCatalogFile(r.name), r.removed) << r.name;
}

// The longest path the connector makes is a stored font's:
// <dir>\fontes-ativas\<64 digits>.ttf, 83 units longer than <dir>. So the
// application directory may have at most 259 - 83 = 176 UTF-16 units, and
// LocalAppData, which "\Velunaria\Conector" follows, at most 157.
TEST(InstallRules, PathsFitWindowsLimits) {
  // An application directory of `units` UTF-16 units, made of `fill`, under
  // a drive and ending in the connector's own folders.
  const auto appDirOf = [](std::size_t units, const std::string& fill, std::size_t fillUnits) {
    std::string dir = "C:\\";
    const std::size_t tail = std::string("\\Velunaria\\Conector").size();
    std::size_t have = 3 + tail;
    // `units` must be at least 22, for the drive and the 19-unit tail, or the subtraction below
    // wraps. For 177 units and a two-unit character, 155 remain: 77 characters and one "x" as
    // padding.
    while (have + fillUnits <= units) {
      dir += fill;
      have += fillUnits;
    }
    dir += std::string(units - have, 'x');
    return dir + "\\Velunaria\\Conector";
  };
  struct row { std::string dir; bool fits; const char* what; };
  const row rows[] = {
      {appDirOf(176, "x", 1), true, "at the limit"},
      {appDirOf(177, "x", 1), false, "one unit past it"},
      {appDirOf(176, "\xc3\xa7", 1), true, "two-byte characters count once"},
      {appDirOf(177, "\xc3\xa7", 1), false, "two-byte characters, one unit past"},
      {appDirOf(176, "\xe2\x82\xac", 1), true, "three-byte characters count once"},
      {appDirOf(176, "\xf0\x9f\x98\x80", 2), true, "a character outside the BMP counts twice"},
      {appDirOf(177, "\xf0\x9f\x98\x80", 2), false, "outside the BMP, one unit past"},
      {appDirOf(176, "x", 1) + "\\", true, "a trailing separator is not doubled"},
      {appDirOf(177, "x", 1) + "\\", false, "a trailing separator does not make room"},
      {"C:\\users\\Jos\xc3\xa9 da Concei\xc3\xa7\xc3\xa3o\\AppData\\Local\\Velunaria\\Conector", true,
       "an ordinary profile"},
      {std::string(300, 'x'), false, "far too long"},
  };
  for (const auto& r : rows) {
    // Bytes are printed because they differ from the units that count: 176 units filled with a
    // two-byte letter take 22 + 2 * 154 = 330 bytes and still fit.
    EXPECT_EQ(pathsFit(r.dir), r.fits) << r.what << ": " << r.dir.size() << " bytes";
  }
}

}  // namespace
}  // namespace velunara
