// The exe's resources as Windows reads them: version information through
// the version API, the manifest through the resource API and through an
// activation context (Wine's own manifest parser), the icon group.
#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/service/service.h"
#include "platform/windows/base_windows.h"
#include "windows_test_support.h"

namespace velunara::testing {
namespace {

std::string connectorPath() { return besideTests(connectorFileName); }

// Each test gets the exe mapped as data, so its resources can be read without running any of its
// code.
class resourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = win::wide(connectorPath());
    ASSERT_TRUE(path);
    module_ = LoadLibraryExW(path.get(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << connectorPath() << " error " << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no module to free.
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Returns a copy of the resource's bytes, or an empty string when it is absent or cannot be
  // loaded. The type comes first here, while FindResourceW takes the name first. Resource memory
  // belongs to the module, so nothing is freed.
  std::string resource(LPCWSTR type, LPCWSTR name) {
    const HRSRC found = FindResourceW(module_, name, type);
    if (found == nullptr) return {};
    const HGLOBAL loaded = LoadResource(module_, found);
    const auto* data = static_cast<const char*>(LockResource(loaded));
    return data == nullptr ? std::string() : std::string(data, SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

TEST_F(resourcesTest, VersionInformationNamesTheProductInOnePlace) {
  const auto path = win::wide(connectorPath());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.get(), &ignored);
  ASSERT_GT(size, 0u) << "no version information, error " << GetLastError();
  // VerQueryValueW returns pointers into this buffer, not copies, so it must outlive fixed,
  // translation and value.
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(path.get(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  ASSERT_GE(fixedSize, sizeof(VS_FIXEDFILEINFO));
  // Each DWORD packs two numbers, the high word first: 0x00010002 and 0x00030000 read as "1.2.3".
  // The fourth number, the low word of dwFileVersionLS, is left out.
  const std::string numeric = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numeric, interfaceVersion);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  UINT translationSize = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &translationSize));
  // The size is in bytes, and one entry is two WORDs, language and code page, so four bytes are
  // the least that can be read below.
  ASSERT_GE(translationSize, 4u);
  EXPECT_EQ(translation[0], 0x0416) << "Portuguese (Brazil)";
  EXPECT_EQ(translation[1], 1200) << "Unicode";

  const struct {
    const wchar_t* name;
    std::string expected;
  } strings[] = {
      {L"CompanyName", "Velunara"},
      {L"ProductName", "Velunara - Conector de fontes"},
      {L"FileDescription", "Velunara \u2022 Conector de fontes"},
      {L"OriginalFilename", "Velunaria-Conector.exe"},
      {L"FileVersion", std::string(interfaceVersion)},
      {L"ProductVersion", std::string(interfaceVersion)},
  };
  for (const auto& s : strings) {
    // The key is the translation pair checked above, as hex digits: language 0416, then code page
    // 1200, which is 04B0. If the pair changes, this path must change with it.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\041604B0\\") + s.name;
    wchar_t* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value),
                               &length))
        << win::narrow(s.name);
    EXPECT_EQ(win::narrow(value), s.expected) << win::narrow(s.name);
  }
}

TEST_F(resourcesTest, ManifestAsksForNoElevationModernWindowsAndPerMonitorScaling) {
  // Type 24 is RT_MANIFEST; number 1 is the one Windows uses when it creates a process from an
  // exe.
  const std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1";
  const std::string expected[] = {
      R"(level="asInvoker")",
      R"(uiAccess="false")",
      "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
      ">PerMonitorV2</dpiAwareness>",
      ">true/pm</dpiAware>",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
      "version=\"" + std::string(interfaceVersion) + ".0\"",
  };
  for (const auto& text : expected) {
    EXPECT_NE(manifest.find(text), std::string::npos) << "manifest lacks " << text;
  }
}

// The loader reads the manifest through an activation context; one made
// from the exe must parse and give the DPI setting that a process of the exe
// starts with.
TEST_F(resourcesTest, ActivationContextOfTheExeGivesPerMonitorV2) {
  const auto path = win::wide(connectorPath());
  ACTCTXW context{};
  context.cbSize = sizeof context;
  // Without this flag lpResourceName would be ignored.
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = path.get();
  context.lpResourceName = MAKEINTRESOURCEW(1);
  const HANDLE actCtx = CreateActCtxW(&context);
  // CreateActCtxW reports failure with INVALID_HANDLE_VALUE, so a check for null would miss it.
  ASSERT_NE(actCtx, INVALID_HANDLE_VALUE) << "the manifest does not parse, error "
                                          << GetLastError();
  const struct {
    const wchar_t* ns;  // nullptr: the 2005 WindowsSettings namespace
    const wchar_t* name;
    const char* expected;
  } settings[] = {
      {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", "PerMonitorV2"},
      {nullptr, L"dpiAware", "true/pm"},
  };
  for (const auto& setting : settings) {
    // Zeroed for each setting, so that after a failed query the comparison sees an empty string
    // and not stray memory.
    wchar_t value[64] = {};
    SIZE_T written = 0;
    // Flags 0 with an explicit handle ask this context, which is never activated; the buffer size
    // counts wide characters, not bytes.
    const BOOL ok = QueryActCtxSettingsW(0, actCtx, setting.ns, setting.name, value,
                                         std::size(value), &written);
    EXPECT_TRUE(ok) << win::narrow(setting.name) << ": error " << GetLastError();
    EXPECT_EQ(win::narrow(value), setting.expected) << win::narrow(setting.name);
  }
  ReleaseActCtx(actCtx);
}

TEST_F(resourcesTest, FirstIconHasEverySizeExplorerAsksFor) {
  // The group is a directory of the icon's images, not the images: a 6-byte header with the count
  // in its last two bytes, then 14 bytes per image that begin with width and height.
  const std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
  ASSERT_GE(group.size(), 6u) << "no icon group 1";
  // Goes through unsigned char, since a plain char may be signed and would turn bytes from 128 up
  // into negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(group[i]); };
  const std::size_t count = byte(4) | (byte(5) << 8);
  // Six images, for example, need 6 + 14 * 6 = 90 bytes. Checked before the loop, so the reads in
  // it stay inside the string.
  ASSERT_EQ(group.size(), 6 + 14 * count);
  std::set<int> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const int width = byte(6 + 14 * i);
    const int height = byte(6 + 14 * i + 1);
    EXPECT_EQ(width, height);
    // One byte cannot hold 256, so the format stores that size as 0.
    sizes.insert(width == 0 ? 256 : width);
  }
  // A set, so the order of the images and several images of one size make no difference, but a
  // missing or an extra size fails.
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 48, 256}));
}

}  // namespace
}  // namespace velunara::testing
