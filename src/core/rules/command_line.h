// Command lines for Windows programs. A Windows process receives one string,
// and the program splits it again (CommandLineToArgvW, or the C runtime's
// equivalent); these functions write arguments so that the split gives them
// back unchanged.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velunara {

// `arg` as one argument of a command line after the program name: unchanged
// when it is not empty and holds no blank, tab, line feed, vertical tab or
// double quote; otherwise between double quotes, with every double quote
// escaped by a backslash and the backslashes that precede a double quote
// (the closing one included) doubled. Other backslashes stand for
// themselves. Works on UTF-8 unchanged: every byte it looks at is ASCII.
std::string quoteArgument(std::string_view arg);

// The whole command line: args[0] is the program name, the rest are the
// arguments, each quoted with quoteArgument and separated by one blank. The
// program name follows the splitter's own rule for it (double quotes group,
// backslashes are not escapes): it is put between double quotes when it is
// empty or holds a blank or a tab. A Windows file name cannot hold a double
// quote, so a program name can be written for every real program. An empty
// list gives an empty line.
std::string buildCommandLine(std::span<const std::string> args);

}  // namespace velunara
