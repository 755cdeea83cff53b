// Paths the entry builds from the environment.
#include <gtest/gtest.h>

#include <windows.h>

#include "windows/environment.h"

namespace velunara::app {
namespace {

// The third row keeps its forward slash: a path ending in either separator gets none added, so
// "Local/" becomes "Local/Velunaria\Conector", while "Local" gains a backslash.
TEST(applicationDirectoryTest, NoDoubledSeparatorWhateverLocalAppDataEndsIn) {
  const struct {
    const char* localAppData;
    const char* expected;
  } cases[] = {
      {"C:\\Users\\ana\\AppData\\Local", "C:\\Users\\ana\\AppData\\Local\\Velunaria\\Conector"},
      {"C:\\Users\\ana\\AppData\\Local\\", "C:\\Users\\ana\\AppData\\Local\\Velunaria\\Conector"},
      {"C:\\Users\\ana\\AppData\\Local/", "C:\\Users\\ana\\AppData\\Local/Velunaria\\Conector"},
      {"D:\\", "D:\\Velunaria\\Conector"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applicationDirectory(c.localAppData), c.expected) << c.localAppData;
  }
}

// The environment belongs to the whole process, so this test saves SystemRoot first and puts it
// back after the last row. The expectations inside don't end the test early, so the restoring line
// is reached even when a row fails.
TEST(systemToolTest, JoinsSystemRootWithSystem32) {
  const struct {
    const wchar_t* systemRoot;
    const char* expected;
  } cases[] = {
      {L"C:\\windows", "C:\\windows\\System32\\reg.exe"},
      {L"C:\\windows\\", "C:\\windows\\System32\\reg.exe"},
      {L"", "\\System32\\reg.exe"},
  };
  wchar_t saved[512] = {};
  const bool had = GetEnvironmentVariableW(L"SystemRoot", saved, 512) > 0;
  for (const auto& c : cases) {
    // Passing null deletes the variable, so the last row tests a missing SystemRoot.
    SetEnvironmentVariableW(L"SystemRoot", c.systemRoot[0] ? c.systemRoot : nullptr);
    EXPECT_EQ(systemTool("reg.exe"), c.expected) << c.expected;
  }
  SetEnvironmentVariableW(L"SystemRoot", had ? saved : nullptr);
}

}  // namespace
}  // namespace velunara::app
