// Activation when Windows will not let the stored file be replaced, as it
// does while a font file is registered or open elsewhere.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/catalog/catalog.h"
#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "support/catalog_fixture.h"
#include "support/sfnt.h"

namespace velunara::testing {
namespace {

using strings = std::vector<std::string>;

// Holds a file open without sharing delete access, so it cannot be
// replaced by a rename.
win::handle holdOpen(const std::string& path) {
  const auto p = win::wide(path);
  return win::handle(CreateFileW(p.get(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
}

class lockedTargetTest : public catalogTest {
 protected:
  void SetUp() override {
    c = open();
    ASSERT_TRUE(c);
  }
  std::unique_ptr<catalog> c;
};

TEST_F(lockedTargetTest, SameBytesInPlaceAreUsed) {
  const auto bytes = minimalFont("Presa");
  const std::string id = digestOf(bytes);
  {
    bytesReader body(bytes);
    ASSERT_TRUE(c->activate(body, ""));
  }
  // Opened again while the session refuses the font: wanted, not live, so
  // the next upload goes as far as the rename.
  c.reset();
  os.refuseAdd(id + ".ttf");
  c = open();
  ASSERT_TRUE(c);
  os.allowAll();
  os.clearCalls();

  win::handle held = holdOpen(path(id + ".ttf"));
  ASSERT_TRUE(held) << GetLastError();
  bytesReader body(bytes);
  auto v = c->activate(body, "");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->Active);
  EXPECT_EQ(os.calls(), (strings{"add " + id + ".ttf", "notify"}));
  held.reset();
  EXPECT_EQ(names(), (strings{id + ".ttf", "ativas.json"})) << "no temporary file left";
}

TEST_F(lockedTargetTest, OtherBytesInPlaceFailTheActivation) {
  const auto bytes = minimalFont("Outra");
  const std::string id = digestOf(bytes);
  put(id + ".ttf", "not these bytes");
  win::handle held = holdOpen(path(id + ".ttf"));
  ASSERT_TRUE(held) << GetLastError();
  bytesReader body(bytes);
  auto v = c->activate(body, "");
  ASSERT_FALSE(v);
  EXPECT_TRUE(os.calls().empty());
  EXPECT_TRUE(c->list().empty());
  held.reset();
  EXPECT_EQ(content(id + ".ttf"), "not these bytes");
  EXPECT_EQ(names(), strings{id + ".ttf"});
}

}  // namespace
}  // namespace velunara::testing
