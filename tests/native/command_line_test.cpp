#include "core/rules/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/quoting_cases.h"

namespace velunara {
namespace {

TEST(CommandLine, QuoteArgument) {
  for (const auto& c : testing::quotingCases()) {
    EXPECT_EQ(quoteArgument(c.arg), c.quoted) << "argument [" << c.arg << "]";
  }
}

TEST(CommandLine, BuildCommandLine) {
  struct row {
    std::vector<std::string> args;
    std::string want;
  };
  const row rows[] = {
      {{}, ""},
      {{R"(C:\x.exe)"}, R"(C:\x.exe)"},
      {{R"(C:\Program Files\Velunara\x.exe)"}, R"("C:\Program Files\Velunara\x.exe")"},
      // The probe's command line with an empty Menu: an empty entry, not none.
      {{R"(C:\Users\Ana Maria\Velunaria-Conector.exe)", "--verificar-fonte", "", "Ana Sans"},
       R"("C:\Users\Ana Maria\Velunaria-Conector.exe" --verificar-fonte "" "Ana Sans")"},
      {{R"(C:\x.exe)", R"(a\)", R"(b c\)", "\"", ""}, R"(C:\x.exe a\ "b c\\" "\"" "")"},
      // The program name is not escaped: its splitter reads up to the next
      // double quote.
      {{R"(C:\dir with\)", "x"}, R"("C:\dir with\" x)"},
      {{"", "x"}, R"("" x)"},
  };
  for (const auto& r : rows) {
    std::string shown;
    for (const auto& a : r.args) shown += "[" + a + "]";
    EXPECT_EQ(buildCommandLine(r.args), r.want) << "arguments " << shown;
  }
}

}  // namespace
}  // namespace velunara
