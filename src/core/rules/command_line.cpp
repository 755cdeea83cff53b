#include "core/rules/command_line.h"

namespace velunara {

namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

std::string quoteProgramName(std::string_view name) {
  if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos) {
    return std::string(name);
  }
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

}  // namespace

std::string quoteArgument(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  // Backslashes mean something only in front of a double quote: 2n of them
  // there give n, 2n+1 give n and a literal quote.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string buildCommandLine(std::span<const std::string> args) {
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += i == 0 ? quoteProgramName(args[i]) : quoteArgument(args[i]);
  }
  return line;
}

}  // namespace velunara
