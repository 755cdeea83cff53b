// Activation of uploaded fonts, with every roll-back.
#include <gtest/gtest.h>

#include "core/catalog/catalog.h"
#include "platform/platform.h"
#include "support/catalog_fixture.h"
#include "support/sfnt.h"

namespace velunara::testing {
namespace {

using strings = std::vector<std::string>;

// For tests whose directory rightly holds other entries at the end, so that comparing the whole
// listing would say less clearly what must be absent.
bool anyTemp(const strings& names) {
  for (const auto& n : names) {
    if (n.starts_with(".font-") || n.starts_with(".write-")) return true;
  }
  return false;
}

class activationTest : public catalogTest {
 protected:
  void SetUp() override {
    c = open();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use `c`
    // without checking it again.
    ASSERT_TRUE(c);
  }
  std::expected<view, error> upload(const std::vector<std::uint8_t>& bytes,
                                    std::string_view name = {}) {
    bytesReader body(bytes, 1000);
    return c->activate(body, name);
  }
  // Opens the catalog again while the session refuses `file`, so that its
  // font is wanted and not live; the session then accepts everything again.
  void reopenWithout(const std::string& file) {
    // Without the reset the new catalog would open while the old one still existed, because the
    // assignment below destroys the old one only after open() has returned.
    c.reset();
    os.refuseAdd(file);
    c = open();
    ASSERT_TRUE(c);
    os.allowAll();
    os.clearCalls();
  }
  std::unique_ptr<catalog> c;
};

TEST_F(activationTest, StoresRegistersRemembersAndBroadcasts) {
  const auto bytes = minimalFont("Serra", "Serra Negrito");
  const std::string id = digestOf(bytes);
  // The font carries its own family name, so the name sent with the upload must appear neither in
  // the view nor in the stored list.
  auto v = upload(bytes, "ignorado");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->ID, id);
  EXPECT_EQ(v->Family, "Serra Negrito");
  EXPECT_EQ(v->Menu, "Serra");
  EXPECT_EQ(v->Ext, ".ttf");
  EXPECT_TRUE(v->Active);
  // The order matters: the font is added to the session first and the broadcast follows, once.
  EXPECT_EQ(os.calls(), (strings{"add " + id + ".ttf", "notify"}));
  EXPECT_EQ(names(), (strings{id + ".ttf", "ativas.json"}));
  // Compared as exact text, so a change in member order or spacing shows here. The menu member is
  // written because it is not empty.
  EXPECT_EQ(content("ativas.json"), "{\"" + id + "\":{\"id\":\"" + id +
                                        "\",\"family\":\"Serra Negrito\",\"ext\":\".ttf\","
                                        "\"menu\":\"Serra\"}}");
  const std::string stored = content(id + ".ttf");
  EXPECT_EQ(stored, std::string(bytes.begin(), bytes.end()));
}

TEST_F(activationTest, OpenTypeGetsOtf) {
  // No name or extension is passed in: the OTTO tag at the start of the bytes is what selects
  // .otf.
  auto v = upload(minimalFont("Cff", {}, "OTTO"));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Ext, ".otf");
  EXPECT_TRUE(exists(v->ID + ".otf"));
}

TEST_F(activationTest, FamilyFallsBackToTrimmedNameThenDefault) {
  struct row { const char* name; const char* family; };
  // Trimming touches the ends only: "  Minha Fonte \t" keeps its inner blank. A name with nothing
  // left after trimming, such as " \n ", counts as no name and gives the default.
  const row rows[] = {
      {"  Minha Fonte \t", "Minha Fonte"},
      {"\xE3\x80\x80Larga\xC2\xA0", "Larga"},  // U+3000 and U+00A0 are white space too
      {"", "Fonte local"},
      {" \n ", "Fonte local"},
  };
  // Equal bytes have an equal id and would bring back the first row's record, so the counter
  // lengthens the Macintosh name in each round: Macx, Macxx, Macxxx, Macxxxx.
  int n = 0;
  for (const auto& r : rows) {
    // No usable name in the file (only a Macintosh record); distinct bytes each time.
    const nameRecord mac[] = {{.nameID = 1, .text = u"Mac" + std::u16string(++n, u'x'), .platformID = 1}};
    auto v = upload(minimalFont(mac), r.name);
    ASSERT_TRUE(v) << r.name;
    EXPECT_EQ(v->Family, r.family) << r.name;
    // The name sent with the upload stands in for the family alone, never for the menu name.
    EXPECT_EQ(v->Menu, "") << r.name;
  }
}

TEST_F(activationTest, SameBytesTwiceKeepsTheFirstRecord) {
  // With no name records in the font, the family comes from the upload's name, which makes it
  // visible whose record survives.
  const auto bytes = minimalFont(std::span<const nameRecord>{});
  auto first = upload(bytes, "Primeira");
  ASSERT_TRUE(first);
  const std::string file = content("ativas.json");
  // Drops the calls of the first upload, so that the empty list below speaks for the second one
  // alone.
  os.clearCalls();
  auto second = upload(bytes, "Segunda");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Family, "Primeira");
  EXPECT_TRUE(second->Active);
  EXPECT_TRUE(os.calls().empty());
  EXPECT_EQ(content("ativas.json"), file);
  EXPECT_FALSE(anyTemp(names()));
}

TEST_F(activationTest, WantedButNotLiveIsRegisteredAgainWithTheNewRecord) {
  const auto bytes = minimalFont(std::span<const nameRecord>{});
  const std::string id = digestOf(bytes);
  ASSERT_TRUE(upload(bytes, "Antiga"));
  reopenWithout(id + ".ttf");
  // Confirms the starting point: the font is still in the list, but the session does not have it.
  ASSERT_FALSE(c->list()[0].Active);
  auto v = upload(bytes, "Nova");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Family, "Nova");
  // Reopening cleared the recorded calls, so these two come from the second upload.
  EXPECT_EQ(os.calls(), (strings{"add " + id + ".ttf", "notify"}));
  EXPECT_NE(content("ativas.json").find("\"Nova\""), std::string::npos);
}

TEST_F(activationTest, RejectsNonFontsWithTheSharedError) {
  // An empty body, the tag of a font collection and 5000 bytes without a font signature must be
  // indistinguishable by their error.
  const std::vector<std::vector<std::uint8_t>> bodies = {
      {}, {'t', 't', 'c', 'f', 0, 0, 0, 0, 0, 0, 0, 0}, std::vector<std::uint8_t>(5000, 7)};
  for (const auto& b : bodies) {
    auto v = upload(b);
    ASSERT_FALSE(v) << b.size();
    EXPECT_TRUE(is(v.error(), notAFontError())) << b.size();
  }
  EXPECT_EQ(names(), strings{});
  EXPECT_TRUE(os.calls().empty());
}

TEST_F(activationTest, SizeLimitBoundary) {
  {
    // Exactly the limit passes the size check; inspection then decides.
    zerosReader body(sizeLimit);
    auto v = c->activate(body, "");
    ASSERT_FALSE(v);
    EXPECT_TRUE(is(v.error(), notAFontError()));
    EXPECT_EQ(body.consumed, sizeLimit);
  }
  {
    // One byte too many is enough to refuse the body, so the other 99 must stay unread; a reader
    // that drained the body first would count sizeLimit + 100.
    zerosReader body(sizeLimit + 100);
    auto v = c->activate(body, "");
    ASSERT_FALSE(v);
    EXPECT_TRUE(is(v.error(), sizeLimitError()));
    EXPECT_EQ(body.consumed, sizeLimit + 1) << "reading stops one byte past the limit";
  }
  EXPECT_EQ(names(), strings{});
}

TEST_F(activationTest, RefusedRegistrationLeavesNothing) {
  const auto bytes = minimalFont("Recusada");
  const std::string id = digestOf(bytes);
  os.refuseAdd(id + ".ttf");
  auto v = upload(bytes);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "O Windows recusou a ativação desta fonte.");
  // The font was not in the list before, so its file has to go again along with the failed upload.
  EXPECT_EQ(names(), strings{});
  EXPECT_TRUE(c->list().empty());
}

TEST_F(activationTest, RefusedRegistrationOfAWantedFontKeepsItsFile) {
  const auto bytes = minimalFont("Guardada");
  const std::string id = digestOf(bytes);
  ASSERT_TRUE(upload(bytes));
  reopenWithout(id + ".ttf");
  // reopenWithout ends by accepting everything again, so the refusal has to be set a second time
  // for this upload.
  os.refuseAdd(id + ".ttf");
  auto v = upload(bytes);
  ASSERT_FALSE(v);
  // Unlike a new font, this one is still named in the list; deleting its file would leave an entry
  // that no later start could restore.
  EXPECT_TRUE(exists(id + ".ttf"));
  ASSERT_EQ(c->list().size(), 1u);
  EXPECT_FALSE(c->list()[0].Active);
}

TEST_F(activationTest, FailedPersistRollsBack) {
  const auto bytes = minimalFont("Sem Lista");
  const std::string id = digestOf(bytes);
  // Placed after SetUp has opened the catalog, so the obstacle meets the write and not the
  // opening.
  putDir("ativas.json");  // a directory in the way: the rename of the write fails
  auto v = upload(bytes);
  ASSERT_FALSE(v);
  EXPECT_EQ(os.calls(), (strings{"add " + id + ".ttf", "remove " + id + ".ttf"}))
      << "unregistered again, nothing broadcast";
  EXPECT_EQ(names(), strings{"ativas.json"});
  EXPECT_TRUE(c->list().empty());
}

TEST_F(activationTest, FailedPersistOfAWantedFontPutsTheOldRecordBack) {
  const auto bytes = minimalFont(std::span<const nameRecord>{});
  const std::string id = digestOf(bytes);
  ASSERT_TRUE(upload(bytes, "Antiga"));
  reopenWithout(id + ".ttf");
  const std::string file = content("ativas.json");
  // The returned error is true on failure, so ASSERT_FALSE demands success. The file must be gone
  // before a directory can take its name.
  ASSERT_FALSE(platform::removeFile(path("ativas.json")));
  putDir("ativas.json");
  auto v = upload(bytes, "Nova");
  ASSERT_FALSE(v);
  ASSERT_EQ(c->list().size(), 1u);
  // The upload had put "Nova" in place of the old record; when the list cannot be written, memory
  // must agree with the last list that was.
  EXPECT_EQ(c->list()[0].Family, "Antiga");
  EXPECT_FALSE(c->list()[0].Active);
  EXPECT_TRUE(exists(id + ".ttf")) << "a wanted font keeps its file";
}

TEST_F(activationTest, TargetThatCannotBeReplacedWithOtherBytesFails) {
  const auto bytes = minimalFont("Bloqueada");
  const std::string id = digestOf(bytes);
  // The directory occupies the name under which the font would be stored, so the upload fails
  // before the session is asked for anything.
  putDir(id + ".ttf");
  auto v = upload(bytes);
  ASSERT_FALSE(v);
  // The bytes are a proper font, so a storage failure must not be reported as a bad upload.
  EXPECT_FALSE(is(v.error(), notAFontError()));
  EXPECT_TRUE(os.calls().empty());
  EXPECT_TRUE(c->list().empty());
  EXPECT_FALSE(anyTemp(names()));
}

}  // namespace
}  // namespace velunara::testing
