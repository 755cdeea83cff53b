// The quoting checked against the system's own splitter, CommandLineToArgvW,
// which the connector's entry uses to read its command line.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rules/command_line.h"
#include "platform/windows/base_windows.h"
#include "support/quoting_cases.h"

namespace velunara {
namespace {

// An empty result means the splitter failed. It can't pass for a match, because the callers'
// expected lists always start with a program name. CommandLineToArgvW puts the array and its
// strings in one block, so a single LocalFree releases them after narrow has made its strings.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(win::wide(line).get(), &count);
  if (argv == nullptr) return args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

const std::string program = R"(C:\Users\Ana Maria\AppData\Local\Velunaria\Conector\Velunaria-Conector.exe)";

TEST(CommandLineWindows, EachArgumentComesBack) {
  for (const auto& c : testing::quotingCases()) {
    // The argument under test stands second because CommandLineToArgvW reads the first entry by
    // other rules, in which a backslash doesn't escape a quote.
    const std::vector<std::string> args = {program, c.arg};
    EXPECT_EQ(split(buildCommandLine(args)), args) << "argument [" << c.arg << "]";
  }
}

// Quoting that is wrong at the end of one argument may show only in the argument after it, so here
// the cases are neighbours.
TEST(CommandLineWindows, AllArgumentsInOneLineComeBack) {
  std::vector<std::string> args = {program};
  for (const auto& c : testing::quotingCases()) args.push_back(c.arg);
  EXPECT_EQ(split(buildCommandLine(args)), args);
}

TEST(CommandLineWindows, ProgramNamesComeBack) {
  for (const std::string name : {R"(C:\x.exe)", R"(C:\Program Files\Velunara\x.exe)",
                                 R"(\\server\share name\x.exe)", R"(C:\Pasta\Conexão.exe)"}) {
    // The two arguments after the name show where it ended: if its quoting ran on, they would be
    // merged into it or shifted.
    const std::vector<std::string> args = {name, "", "a b"};
    EXPECT_EQ(split(buildCommandLine(args)), args) << "program [" << name << "]";
  }
}

}  // namespace
}  // namespace velunara
