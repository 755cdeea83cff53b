// The catalog over the real session font driver: what it activates, closes,
// restores and deactivates is what a separate process sees, asked the way
// an upload asks (the connector's probe, through checkOtherProcess).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app_layout.h"
#include "core/catalog/catalog.h"
#include "support/catalog_fixture.h"
#include "support/temp_dir.h"
#include "windows/visibility_probe.h"
#include "windows/windows_fonts.h"
#include "windows_test_support.h"

namespace velunara::app {
namespace {

using testing::besideTests;
using testing::childTimeLimit;

std::optional<bool> visible(const font& f) {
  return checkOtherProcess(f, besideTests(testing::connectorFileName), childTimeLimit);
}

TEST(CatalogWindows, ActivateCloseRestoreDeactivate) {
  const auto source = testing::testFontFor("catalog");
  ASSERT_FALSE(source.path.empty());
  testing::tempDir tmp;
  const std::string dir = tmp.join(catalogDirName);
  windowsFonts fonts;
  std::unique_ptr<catalog> open;
  scopeExit closeAtEnd([&] {
    if (open) open->close();
    testing::endChildren();
  });

  auto opened = openCatalog(dir, fonts);
  ASSERT_TRUE(opened) << opened.error().text();
  open = std::move(*opened);
  testing::bytesReader body(testing::fileBytes(source.path));
  const auto activated = open->activate(body, "enviada.ttf");
  ASSERT_TRUE(activated) << activated.error().text();
  ASSERT_EQ(activated->Family, source.full);  // the full name, as Windows reports it
  EXPECT_EQ(visible(*activated), true) << "after activation";

  open->close();
  open.reset();
  EXPECT_EQ(visible(*activated), false) << "after close";

  opened = openCatalog(dir, fonts);
  ASSERT_TRUE(opened) << opened.error().text();
  open = std::move(*opened);
  EXPECT_EQ(visible(*activated), true) << "after reopening";

  ASSERT_FALSE(open->deactivate(activated->ID));
  EXPECT_EQ(visible(*activated), false) << "after deactivation";
}

}  // namespace
}  // namespace velunara::app
