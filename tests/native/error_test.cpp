/*
 * Checks that an error is recognised by its identity and not by its text, also through several
 * wraps.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velunara {
namespace {

TEST(Error, IdentityAlongTheWrapChain) {
  const error own = error::make(sizeLimitError().text());
  const error wrapped = error::wrap("contexto", sizeLimitError());
  const error twice = error::wrap("mais", wrapped);
  struct row { const char* name; error e; bool size, font; };
  const row rows[] = {
      {"success", error(), false, false},
      {"the value itself", sizeLimitError(), true, false},
      {"same text, other value", own, false, false},
      {"wrapped once", wrapped, true, false},
      {"wrapped twice", twice, true, false},
      {"the other shared value", notAFontError(), false, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is(r.e, sizeLimitError()), r.size) << r.name;
    EXPECT_EQ(is(r.e, notAFontError()), r.font) << r.name;
  }
  // The empty error means success, and no real error counts as being it.
  EXPECT_FALSE(is(sizeLimitError(), error()));
  EXPECT_EQ(twice.text(), "mais");
  // Two calls of cause() undo the two wraps: "mais" leads to "contexto", which leads to the shared
  // size error.
  EXPECT_EQ(twice.cause().cause().text(), "A fonte excede 128 MB.");
}

}  // namespace
}  // namespace velunara
