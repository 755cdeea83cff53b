// Deactivation, with its put-back when Windows keeps the font.
#include <gtest/gtest.h>

#include "core/catalog/catalog.h"
#include "platform/platform.h"
#include "support/catalog_fixture.h"
#include "support/sfnt.h"

namespace velunara::testing {
namespace {

using strings = std::vector<std::string>;

// Starts each test with one activated font in the catalog and an empty call record, so the driver
// calls a test sees are those of its own steps.
class deactivationTest : public catalogTest {
 protected:
  void SetUp() override {
    c = open();
    ASSERT_TRUE(c);
    bytesReader body(minimalFont("Serra"));
    auto v = c->activate(body, "");
    ASSERT_TRUE(v);
    id = v->ID;
    file = id + ".ttf";
    os.clearCalls();
  }
  // Replaces ativas.json by a directory, so the next write fails.
  void blockCatalogFile() {
    // The name must be free before a directory can take it. The returned error is true on failure,
    // so ASSERT_FALSE expects success.
    ASSERT_FALSE(platform::removeFile(path("ativas.json")));
    putDir("ativas.json");
  }
  std::unique_ptr<catalog> c;
  std::string id, file;
};

TEST_F(deactivationTest, UnknownIdentifierChangesNothing) {
  const std::string before = content("ativas.json");
  // This stray file has the name the unknown font would have; its survival shows that deactivation
  // goes by the catalog's entries and not by the directory.
  put(idOf('f') + ".ttf", "x");
  EXPECT_FALSE(c->deactivate(idOf('f')));
  EXPECT_TRUE(os.calls().empty());
  EXPECT_EQ(content("ativas.json"), before);
  EXPECT_TRUE(exists(idOf('f') + ".ttf"));
}

TEST_F(deactivationTest, LiveFontIsUnregisteredForgottenAndDeleted) {
  EXPECT_FALSE(c->deactivate(id));
  EXPECT_EQ(os.calls(), (strings{"remove " + file, "notify"}));
  EXPECT_EQ(content("ativas.json"), "{}");
  EXPECT_FALSE(exists(file));
  EXPECT_TRUE(c->list().empty());
}

TEST_F(deactivationTest, WantedButNotLiveMakesNoDriverCall) {
  // Opened again while the session refuses the font: wanted, not live.
  c.reset();
  // The refusal must be set before open(), because opening tries to register the stored fonts
  // again.
  os.refuseAdd(file);
  c = open();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->list().at(0).Active);
  os.allowAll();
  os.clearCalls();
  EXPECT_FALSE(c->deactivate(id));
  EXPECT_TRUE(os.calls().empty());
  EXPECT_EQ(content("ativas.json"), "{}");
  EXPECT_FALSE(exists(file));
}

TEST_F(deactivationTest, RefusalPutsTheCatalogBack) {
  const std::string before = content("ativas.json");
  os.refuseRemove(file);
  error err = c->deactivate(id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "O Windows não liberou a fonte. Feche o aplicativo que a utiliza e tente de novo.");
  EXPECT_EQ(os.calls(), strings{"remove " + file}) << "no broadcast";
  ASSERT_EQ(c->list().size(), 1u);
  EXPECT_TRUE(c->list()[0].Active);
  // The restored entry has to give the very same text as before the attempt.
  EXPECT_EQ(content("ativas.json"), before);
  EXPECT_TRUE(exists(file));
}

TEST_F(deactivationTest, RefusalWhoseRestorationCannotBeStored) {
  os.refuseRemove(file);
  // The hook runs during the driver's removal. By then the catalog without the font has been
  // written, so it is the put-back write that meets the directory.
  os.onRemove = [this](const std::string&) { blockCatalogFile(); };
  error err = c->deactivate(id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "A fonte continua na sessão. Falha ao guardar a restauração.");
  ASSERT_EQ(c->list().size(), 1u);
  EXPECT_TRUE(c->list()[0].Active);
  EXPECT_TRUE(exists(file));
}

TEST_F(deactivationTest, FailedFirstWriteChangesNothing) {
  blockCatalogFile();
  error err = c->deactivate(id);
  ASSERT_TRUE(err);
  // No driver call: the catalog is stored before the session is touched, so a failed write ends
  // the deactivation with the font still registered.
  EXPECT_TRUE(os.calls().empty());
  ASSERT_EQ(c->list().size(), 1u);
  EXPECT_TRUE(c->list()[0].Active);
  EXPECT_TRUE(exists(file));
}

TEST_F(deactivationTest, FileThatCannotBeDeletedStillSucceeds) {
  // A non-empty directory where the file was: deleting it fails.
  ASSERT_FALSE(platform::removeFile(path(file)));
  // The entry inside keeps the directory from being removable. Deactivation still reports success,
  // since the font is already unregistered and forgotten.
  putDir(file);
  put(file + "/dentro", "x");
  EXPECT_FALSE(c->deactivate(id));
  EXPECT_TRUE(c->list().empty());
}

}  // namespace
}  // namespace velunara::testing
