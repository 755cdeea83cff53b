// The visibility probe from both sides: the real connector answering the
// probe command line through its exit code, and checkOtherProcess reading
// that answer (or the lack of one) from children.
//
// Two fonts of this run are registered by the test process for the whole
// suite. Under Wine, a process started afterwards sees them with an empty
// face name and their full name, so the rows that must find them name the
// full name. Cantarell, from the host's fonts, is seen with its face name
// "Cantarell" and its full name "Cantarell Regular".
#include "windows/visibility_probe.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "windows/process.h"
#include "windows/windows_fonts.h"
#include "windows_test_support.h"

namespace velunara::app {
namespace {

using testing::besideTests;
using testing::childTimeLimit;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string asciiUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string asciiLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

font named(std::string menu, std::string family) {
  font f;
  f.Menu = std::move(menu);
  f.Family = std::move(family);
  return f;
}

class probeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain = testing::testFontFor("probe");
    quoted = testing::testFontFor("quoted");
    for (auto* f : {&plain, &quoted}) {
      if (f->path.empty()) continue;
      registered = !fonts.add(f->path) && registered;
      added.push_back(f->path);
    }
    fonts.notify();
  }
  static void TearDownTestSuite() {
    // Best effort: a font that will not go stays registered in the test
    // prefix only, under a name no other run uses.
    for (const auto& path : added) (void)fonts.remove(path);
    added.clear();
    fonts.notify();
  }
  void SetUp() override {
    ASSERT_FALSE(plain.path.empty());
    ASSERT_FALSE(quoted.path.empty());
    ASSERT_TRUE(registered) << "the test fonts could not be registered";
  }
  void TearDown() override { testing::endChildren(); }

  // The exit code of the connector started with the probe command line.
  static std::optional<std::uint32_t> probeExitCode(const std::string& first,
                                                    const std::string& second) {
    const std::string args[] = {"--verificar-fonte", first, second};
    auto child = startProcess(besideTests(testing::connectorFileName), args);
    if (!child) {
      ADD_FAILURE() << child.error().text();
      return std::nullopt;
    }
    const auto status = child->waitFor(childTimeLimit);
    if (!status || status->terminated) return std::nullopt;
    return status->code;
  }

  static inline windowsFonts fonts;
  static inline testing::testFont plain, quoted;
  static inline std::vector<std::string> added;
  static inline bool registered = true;
};

TEST_F(probeTest, ConnectorAnswersThroughItsExitCode) {
  const std::string unknown = "Velunara Nenhuma " + plain.family;
  struct row {
    std::string first, second;
    std::uint32_t want;
  };
  const row rows[] = {
      {"", plain.full, 0},
      {unknown, plain.full, 0},  // either name will do
      {plain.full, unknown, 0},
      {plain.full, "", 0},       // an empty name is skipped, not matched
      {"", unknown, 2},          // with an empty menu only the family counts
      {"", "", 2},
      {unknown, unknown, 2},
      // Letter case does not matter, blanks do.
      {"", asciiUpper(plain.full), 0},
      {"", asciiLower(plain.full), 0},
      {"", " " + plain.full, 2},
      {"", plain.full + " ", 2},
      // Double quotes, backslashes (one at the end) and a non-ASCII letter
      // reach the child unchanged.
      {"", quoted.full, 0},
      {"", replaced(quoted.full, "\\\"", "\""), 2},
      {"", quoted.full.substr(0, quoted.full.size() - 1), 2},
      {"", replaced(asciiUpper(quoted.full), "CONEXãO", "CONEXÃO"), 0},
      // A face name, as Windows reports the fonts it knows from before.
      {"Cantarell", unknown, 0},
      {"", "cantarell regular", 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(probeExitCode(r.first, r.second), r.want)
        << "names [" << r.first << "] [" << r.second << "]";
  }
}

TEST_F(probeTest, CheckOtherProcessWithTheConnector) {
  const std::string connector = besideTests(testing::connectorFileName);
  struct row {
    font f;
    std::optional<bool> want;
  };
  const row rows[] = {
      {named("", plain.full), true},
      {named(plain.family, plain.full), true},
      {named("", quoted.full), true},
      {named("", "Velunara Nenhuma " + plain.family), false},
      {named("", ""), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(checkOtherProcess(r.f, connector, childTimeLimit), r.want)
        << "font [" << r.f.Menu << "] [" << r.f.Family << "]";
  }
}

// Stand-ins for the child: exit_with ends with the code written as its last
// argument, here the font's Family.
TEST_F(probeTest, CheckOtherProcessReadsOnlyZeroAndTwo) {
  testing::tempDir tmp;
  struct row {
    std::string program;
    std::string family;
    std::optional<bool> want;
  };
  const row rows[] = {
      {besideTests("exit_with.exe"), "0", true},
      {besideTests("exit_with.exe"), "2", false},
      {besideTests("exit_with.exe"), "1", std::nullopt},
      {besideTests("exit_with.exe"), "3", std::nullopt},
      {besideTests("exit_with.exe"), "258", std::nullopt},  // 2 in its low byte
      {tmp.join("movido.exe"), "0", std::nullopt},          // cannot be started
  };
  for (const auto& r : rows) {
    EXPECT_EQ(checkOtherProcess(named("", r.family), r.program, childTimeLimit), r.want)
        << r.program << " " << r.family;
  }
}

TEST_F(probeTest, CheckOtherProcessEndsAChildThatHangs) {
  const auto start = std::chrono::steady_clock::now();
  // The sleeper would sleep 120 s; the limit is 2 s.
  EXPECT_EQ(checkOtherProcess(named("", "120"), besideTests("sleeper.exe"),
                              std::chrono::milliseconds(2000)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
      << "the child was waited out, not ended";
  EXPECT_TRUE(testing::liveChildren({"sleeper.exe"}).empty()) << "the child still runs";
}

// The probe command line as a child receives it: its own path, the option,
// an empty Menu as an empty entry, the Family.
TEST_F(probeTest, CheckOtherProcessCommandLine) {
  testing::tempDir tmp;
  const std::string out = tmp.join("report.json");
  testing::scopedEnvironment target(L"VELUNARA_SHOW_ARGS", out);
  const std::string program = besideTests("show_args.exe");
  for (const auto& f : {named("", quoted.full), named(quoted.full, "")}) {
    ASSERT_EQ(checkOtherProcess(f, program, childTimeLimit), true);
    const auto text = platform::readFile(out);
    ASSERT_TRUE(text);
    const auto report = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_TRUE(report.is_object());
    const std::vector<std::string> want = {program, "--verificar-fonte", f.Menu, f.Family};
    EXPECT_EQ(report["argv"].get<std::vector<std::string>>(), want);
  }
}

}  // namespace
}  // namespace velunara::app
