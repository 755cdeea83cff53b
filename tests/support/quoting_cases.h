// Arguments that careless quoting gets wrong, each with the form it must take
// on a Windows command line. Shared by the portable quoting test and the
// Windows tests that split the line again (CommandLineToArgvW and a real
// child process).
#pragma once

#include <string>
#include <vector>

namespace velunara::testing {

struct quotingCase {
  std::string arg;     // what the child must receive
  std::string quoted;  // how it is written after the program name
};

inline const std::vector<quotingCase>& quotingCases() {
  static const std::vector<quotingCase> cases = {
      {"plain", "plain"},
      {"--verificar-fonte", "--verificar-fonte"},
      {"", R"("")"},
      {" ", R"(" ")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"\"", R"("\"")"},
      {"\"\"", R"("\"\"")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"("already quoted")", R"("\"already quoted\"")"},
      // Backslashes are literal unless a double quote follows them.
      {R"(\)", R"(\)"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(a\\b c)", R"("a\\b c")"},
      // ... before the closing quote they are doubled,
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(two\\ trailing\\)", R"("two\\ trailing\\\\")"},
      // ... and before an escaped quote doubled plus one.
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(end\")", R"("end\\\"")"},
      {R"(\"\\")", R"("\\\"\\\\\"")"},
      // The installation's registry data: a quoted path with blanks, then an
      // option.
      {R"("C:\Users\Ana Maria\AppData\Local\Velunaria\Conector\Velunaria-Conector.exe" --uninstall)",
       R"("\"C:\Users\Ana Maria\AppData\Local\Velunaria\Conector\Velunaria-Conector.exe\" --uninstall")"},
      // Not special on a command line (only cmd.exe would care).
      {"%PATH%&|<>^", "%PATH%&|<>^"},
      // UTF-8 passes through; non-ASCII spaces do not split.
      {"Conexão", "Conexão"},
      {"Fonte\u3000Larga", "Fonte\u3000Larga"},
      {"Letra é", "\"Letra é\""},
  };
  return cases;
}

}  // namespace velunara::testing
