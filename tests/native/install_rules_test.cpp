#include "core/install_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace velunara {
namespace {

TEST(InstallRules, CleanWindowsPath) {
  struct row { const char* in; const char* want; };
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
  EXPECT_EQ(removerScript.size(), 328u);
  EXPECT_TRUE(removerScript.starts_with("@echo off\r\nsetlocal DisableDelayedExpansion\r\n"));
  EXPECT_TRUE(removerScript.ends_with(
      "(goto) 2>nul & del \"%~f0\" & rmdir \"%~dp0.\" 2>nul\r\n"));
  std::size_t lines = 0;
  for (std::size_t i = 0; i < removerScript.size(); ++i) {
    if (removerScript[i] == '\n') {
      ++lines;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(removerScript[i - 1], '\r') << "line " << lines;
      if (i >= 2) EXPECT_NE(removerScript[i - 2], ' ') << "trailing blank on line " << lines;
    }
    EXPECT_LT(static_cast<unsigned char>(removerScript[i]), 0x80u) << "ASCII only";
  }
  EXPECT_EQ(lines, 12u);
}

TEST(InstallRules, CatalogFileRule) {
  const std::string id(64, 'a');
  const std::string upper(64, 'A');
  struct row { std::string name; bool removed; };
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

}  // namespace
}  // namespace velunara
