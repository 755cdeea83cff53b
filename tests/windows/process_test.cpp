/*
 * Starts real helper programs through startProcess and compares what they report, or how they end,
 * with what was asked for. For most options the path runs through showArgs: it names a report file
 * in the environment, starts the helper, waits for a clean end and parses the JSON left behind.
 * The other tests watch the child itself through its exit code, its process handle or its id. A
 * start that must fail has to give an error text and leave no child behind. TearDown ends the
 * children that a test left running.
 */
#include "windows/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/rules/command_line.h"
#include "base/text/unicode.h"
#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "support/quoting_cases.h"
#include "support/temp_dir.h"
#include "windows_test_support.h"

namespace velunara::app {
namespace {

using testing::besideTests;
using testing::childTimeLimit;

// Lower-case hex without a prefix, so a handle of 0x1a4 becomes "1a4". The same spelling serves as
// the value passed to the child and as the key looked up in its report, so the two must agree.
std::string hexHandle(HANDLE h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(h)));
  return buf;
}

// Stops at three characters so that a drive root keeps its separator: "C:\" stays as it is, while
// "C:\work\" becomes "C:\work".
std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

class processTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::endChildren(); }

  // Starts show_args (at `program`, default: beside the tests) and returns
  // its report; null, and a failure, when it did not report.
  nlohmann::json showArgs(std::span<const std::string> args, const processOptions& options = {},
                          std::string program = {}) {
    if (program.empty()) program = besideTests("show_args.exe");
    const std::string out = tmp.join("report.json");
    // Set before the start, because a child gets its copy of the environment when it is created.
    testing::scopedEnvironment target(L"VELUNARA_SHOW_ARGS", out);
    auto child = startProcess(program, args, options);
    if (!child) {
      ADD_FAILURE() << "start: " << child.error().text();
      return nullptr;
    }
    // The report is read only after the child has ended with code 0, so a half-written file is
    // never parsed.
    const auto status = child->waitFor(childTimeLimit);
    if (!status || status->terminated || status->code != 0) {
      ADD_FAILURE() << "show_args did not end well";
      return nullptr;
    }
    const auto text = platform::readFile(out);
    // Some tests call showArgs twice with the same path; a report left here could pass for that of
    // the second child.
    EXPECT_FALSE(platform::removeFile(out)) << out;
    // With exceptions off, missing or broken text gives a discarded value instead of a throw. It
    // is not an object, so the callers' is_object() check catches it.
    return nlohmann::json::parse(text ? *text : std::string(), nullptr, false);
  }

  testing::tempDir tmp;
};

// Through a real start: the program's path as entry 0 (here one with blanks
// and a non-ASCII letter), then every argument unchanged.
TEST_F(processTest, ArgumentsReachTheChildUnchanged) {
  const std::string dir = tmp.join("Pasta com espaço");
  ASSERT_FALSE(platform::makeDirs(dir));
  const std::string program = platform::joinPath(dir, "show_args.exe");
  ASSERT_TRUE(CopyFileW(win::wide(besideTests("show_args.exe")).get(), win::wide(program).get(), TRUE));

  std::vector<std::string> args;
  for (const auto& c : testing::quotingCases()) args.push_back(c.arg);
  const auto report = showArgs(args, {}, program);
  ASSERT_TRUE(report.is_object());

  std::vector<std::string> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(report["argv"].get<std::vector<std::string>>(), want);
  // Entry by entry equality could hide a different quoting, so the raw command line must also
  // equal what buildCommandLine makes of the same list, program included.
  EXPECT_EQ(report["commandLine"].get<std::string>(), buildCommandLine(want));
}

// Standard input, output and error are the null device (a character device
// that is not a console), and a handle that this process holds as
// inheritable does not reach the child: only the handle list is inherited.
TEST_F(processTest, StandardHandlesAreTheNullDeviceAndNothingElseIsInherited) {
  // The last member, TRUE, makes the event inheritable; a handle that is not inheritable would
  // stay out of the child anyway and prove nothing.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::handle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  testing::scopedEnvironment check(L"VELUNARA_SHOW_ARGS_HANDLES", hexHandle(event.get()));

  const auto report = showArgs({});
  ASSERT_TRUE(report.is_object());
  for (const auto& h : report["std"]) {
    // A console is a character device too, so the type alone does not tell the null device from a
    // console; the next check does.
    EXPECT_EQ(h["type"], FILE_TYPE_CHAR) << h.dump();
    EXPECT_EQ(h["console"], false) << h.dump();
  }
  EXPECT_EQ(report["inherited"][hexHandle(event.get())], false);
  EXPECT_NE(report["startupFlags"].get<DWORD>() & STARTF_USESTDHANDLES, 0u);
}

TEST_F(processTest, HiddenWindowOption) {
  // Both values are tried, so a flag that is set regardless of the option fails as well.
  for (const bool hidden : {false, true}) {
    processOptions options;
    options.hiddenWindow = hidden;
    const auto report = showArgs({}, options);
    ASSERT_TRUE(report.is_object());
    const DWORD flags = report["startupFlags"].get<DWORD>();
    EXPECT_EQ((flags & STARTF_USESHOWWINDOW) != 0, hidden) << "hidden " << hidden;
    // Windows heeds the show value only when STARTF_USESHOWWINDOW is set, so it is not checked for
    // the other case.
    if (hidden) {
      EXPECT_EQ(report["showWindow"], SW_HIDE);
    }
  }
}

TEST_F(processTest, WorkingDirectoryOption) {
  wchar_t own[32768];
  // GetCurrentDirectoryW returns the length without the terminating NUL, which is just what the
  // view needs.
  const std::string ours = win::narrow(std::wstring_view(own, GetCurrentDirectoryW(32768, own)));

  const auto inherited = showArgs({});
  ASSERT_TRUE(inherited.is_object());
  // Windows paths ignore case, and a current directory may or may not end in a separator, so
  // neither difference counts.
  EXPECT_TRUE(unicode::equalFold(withoutTrailingSeparator(inherited["directory"].get<std::string>()),
                                 withoutTrailingSeparator(ours)))
      << inherited["directory"] << " vs " << ours;

  const std::string dir = tmp.join("trabalho é aqui");
  ASSERT_FALSE(platform::makeDirs(dir));
  processOptions options;
  options.workingDirectory = dir;
  const auto given = showArgs({}, options);
  ASSERT_TRUE(given.is_object());
  EXPECT_TRUE(unicode::equalFold(withoutTrailingSeparator(given["directory"].get<std::string>()), dir))
      << given["directory"] << " vs " << dir;
}

// 70000 does not fit in 16 bits: a code cut to them would come back as 4464. Code 1 with
// terminated false also shows that a child's own 1 is told apart from the 1 that an overrun gives.
TEST_F(processTest, ExitCodes) {
  struct row {
    std::uint32_t code;
    bool limited;  // waitFor instead of wait
  };
  // 259 is STILL_ACTIVE: an exit code that must not be read as "running".
  const row rows[] = {{0, false}, {1, true}, {2, false}, {2, true}, {259, true}, {70000, false}};
  for (const auto& r : rows) {
    const std::string args[] = {std::to_string(r.code)};
    auto child = startProcess(besideTests("exit_with.exe"), args);
    ASSERT_TRUE(child) << child.error().text();
    if (r.limited) {
      const auto status = child->waitFor(childTimeLimit);
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(status->code, r.code);
      EXPECT_FALSE(status->terminated) << "code " << r.code;
    } else {
      const auto code = child->wait();
      ASSERT_TRUE(code) << code.error().text();
      EXPECT_EQ(*code, r.code);
    }
  }
}

TEST_F(processTest, OverrunTerminatesTheChild) {
  const std::string args[] = {"120"};
  auto child = startProcess(besideTests("sleeper.exe"), args);
  ASSERT_TRUE(child) << child.error().text();
  const auto status = child->waitFor(std::chrono::milliseconds(1500));
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->terminated);
  EXPECT_EQ(status->code, 1u);
  // A zero timeout only asks for the present state: the child must already have ended when waitFor
  // returns, not merely have been told to.
  EXPECT_EQ(WaitForSingleObject(child->native(), 0), WAIT_OBJECT_0) << "the child still runs";
}

TEST_F(processTest, ReleaseLetsTheChildRunOn) {
  const std::string args[] = {"120"};
  auto child = startProcess(besideTests("sleeper.exe"), args);
  ASSERT_TRUE(child) << child.error().text();
  // Read before release, which empties the object; the id is then the only way back to the child.
  const std::uint32_t id = child->id();
  child->release();
  EXPECT_FALSE(*child);

  // SYNCHRONIZE is for the wait below, PROCESS_TERMINATE for the clean-up.
  win::handle h(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
  ASSERT_TRUE(h) << "the child is gone";
  // Opening by id is not enough, since an ended process can still be opened while someone holds a
  // handle to it; only the timeout shows that it runs.
  EXPECT_EQ(WaitForSingleObject(h.get(), 0), WAIT_TIMEOUT) << "the child ended";
  TerminateProcess(h.get(), 1);
}

TEST_F(processTest, StartFailuresCarryTheSystemsDescription) {
  const std::string missingDir = tmp.join("nada");
  struct row {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> dir;
  };
  // The NUL strings are built with explicit lengths, as a plain literal would stop at the NUL. In
  // each of them the part before the NUL is valid by itself, so code that cut the string there
  // would start the program instead of failing.
  const row rows[] = {
      {"missing program", tmp.join("nada.exe"), {}, std::nullopt},
      {"not a program", tmp.path(), {}, std::nullopt},
      {"missing working directory", besideTests("exit_with.exe"), {"0"}, missingDir},
      {"NUL in an argument", besideTests("exit_with.exe"), {std::string("0\0 1", 4)}, std::nullopt},
      {"NUL in the program", besideTests("exit_with.exe") + std::string("\0x", 2), {"0"},
       std::nullopt},
      {"NUL in the working directory", besideTests("exit_with.exe"), {"0"},
       tmp.path() + std::string("\0x", 2)},
  };
  for (const auto& r : rows) {
    processOptions options;
    options.workingDirectory = r.dir;
    const auto child = startProcess(r.program, r.args, options);
    ASSERT_FALSE(child) << r.what;
    EXPECT_FALSE(child.error().text().empty()) << r.what;
  }
  // A start that reports failure must not have left a process behind.
  EXPECT_TRUE(testing::liveChildren(testing::childPrograms()).empty());
}

TEST(OwnExecutablePath, IsTheFullPathOfThisTest) {
  const auto path = ownExecutablePath();
  ASSERT_TRUE(path) << path.error().text();
  // Accepts a drive path such as "C:\..." or a UNC path. The size check comes first and keeps
  // substr within the string.
  EXPECT_TRUE(path->size() > 3 && (path->substr(1, 2) == ":\\" || path->starts_with("\\\\")))
      << *path;
  const std::string suffix = "\\process_test.exe";
  // Fatal, because the subtraction below is unsigned and would wrap for a shorter path.
  ASSERT_GT(path->size(), suffix.size());
  EXPECT_TRUE(unicode::equalFold(path->substr(path->size() - suffix.size()), suffix)) << *path;
  EXPECT_TRUE(testing::fileExists(*path)) << *path;
}

}  // namespace
}  // namespace velunara::app
