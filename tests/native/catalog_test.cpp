// Opening (restore and sweep), listing and closing the catalog.
#include <gtest/gtest.h>

#include "core/catalog/catalog.h"
#include <thread>

#include "support/catalog_fixture.h"
#include "support/service_fixture.h"
#include "support/sfnt.h"

namespace velunara::testing {
namespace {

using strings = std::vector<std::string>;

// Builds one member of the catalog's object, with the identifier as both key and id. Nothing is
// escaped, so the family must not contain quotes or backslashes.
std::string entry(const std::string& id, std::string_view family, std::string_view ext = ".ttf") {
  return "\"" + id + "\":{\"id\":\"" + id + "\",\"family\":\"" + std::string(family) +
         "\",\"ext\":\"" + std::string(ext) + "\"}";
}

TEST_F(catalogTest, OpensEmptyWithoutFile) {
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->list().empty());
  EXPECT_TRUE(os.calls().empty());
  EXPECT_EQ(names(), strings{});  // the directory exists, and opening wrote nothing
}

TEST_F(catalogTest, DamagedFileStopsOpening) {
  // The rows cover valid JSON of the wrong kind, cut-off text, text after the object, and members
  // whose value has the wrong type. An empty file is damaged too, unlike a missing one, which
  // opens as an empty catalog.
  const char* const damaged[] = {"null", "[]", "3", "\"x\"", "", "{", "{}x", "{} {}",
                                 "{\"" "aaaa" "\":3}", "{\"k\":{\"family\":3}}"};
  for (const char* text : damaged) {
    put("ativas.json", text);
    // Called directly, and not through open(), because the test needs the error and its text.
    auto c = openCatalog(dir(), os);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().text(), "A lista local de fontes está danificada.") << text;
    EXPECT_EQ(content("ativas.json"), text) << "never repaired: " << text;
  }
  EXPECT_TRUE(os.calls().empty());
}

TEST_F(catalogTest, InvalidEntryStopsOpeningBeforeAnyRegistration) {
  const std::string a = idOf('a');
  const std::string good = entry(idOf('b'), "Boa");
  // In order: an extension in upper case, an unknown extension, an id that differs from its key,
  // an id of 63 characters, an id in upper case, a null entry and a null id.
  const std::string bad[] = {
      entry(a, "X", ".TTF"),
      entry(a, "X", ".woff"),
      "\"" + a + "\":{\"id\":\"" + idOf('c') + "\",\"ext\":\".ttf\"}",
      entry(std::string(63, 'a'), "X"),
      "\"" + std::string(64, 'A') + "\":{\"id\":\"" + std::string(64, 'A') + "\",\"ext\":\".ttf\"}",
      "\"" + a + "\":null",
      "\"" + a + "\":{\"id\":null,\"ext\":\".ttf\"}",
  };
  for (const auto& b : bad) {
    // The valid entry comes first, so a loader that registered fonts while still reading would
    // leave a call behind for the check at the end.
    put("ativas.json", "{" + good + "," + b + "}");
    put(idOf('b') + ".ttf", "font");
    put(idOf('e') + ".ttf", "stray");
    auto c = openCatalog(dir(), os);
    ASSERT_FALSE(c) << b;
    EXPECT_EQ(c.error().text(), "Entrada inválida na lista de fontes.") << b;
    EXPECT_TRUE(exists(idOf('e') + ".ttf")) << "nothing swept: " << b;
  }
  // The calls are never cleared in the loop, so this covers all the rows together.
  EXPECT_TRUE(os.calls().empty());
}

TEST_F(catalogTest, AcceptsEmptyFamilyAndMemberNamesInAnyCase) {
  const std::string a = idOf('a');
  // "ID", "Family" and "EXT" must be matched without regard to case, and the unknown "size" must
  // be passed over. No font file is put in place, and the entry is listed all the same.
  put("ativas.json", "{\"" + a + "\":{\"ID\":\"" + a + "\",\"Family\":\"\",\"EXT\":\".otf\",\"size\":1}}");
  auto c = open();
  ASSERT_TRUE(c);
  const auto l = c->list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].ID, a);
  EXPECT_EQ(l[0].Family, "");
  EXPECT_EQ(l[0].Ext, ".otf");
}

TEST_F(catalogTest, RestoresWithEveryRemoveBeforeTheAddsAndOneNotify) {
  const std::string a = idOf('a'), b = idOf('b'), c3 = idOf('c');
  const std::string fa = a + ".ttf", fb = b + ".otf", fc = c3 + ".ttf";
  // A refused remove changes nothing (at start it is the usual answer); a
  // refused add leaves the font wanted and not live.
  struct refusal {
    const char* what;
    strings removes, adds;
    std::vector<bool> active;  // a, b, c (sorted by family)
  };
  // The third list follows from the adds alone: with both the remove and the add of b refused, b
  // is not live, while a and c are.
  const refusal cases[] = {
      {"none", {}, {}, {true, true, true}},
      {"every remove", {fa, fb, fc}, {}, {true, true, true}},
      {"add of b", {}, {fb}, {true, false, true}},
      {"remove and add of b", {fb}, {fb}, {true, false, true}},
      {"add of a and c", {fa}, {fa, fc}, {false, true, false}},
  };
  const std::string file =
      "{" + entry(a, "A") + "," + entry(b, "B", ".otf") + "," + entry(c3, "C") + "}";
  for (const auto& r : cases) {
    put("ativas.json", file);
    for (const auto& name : {fa, fb, fc}) put(name, "x");
    os.allowAll();
    // The catalog of the previous round is already destroyed here, so any calls its end produced
    // are dropped as well.
    os.clearCalls();
    for (const auto& name : r.removes) os.refuseRemove(name);
    for (const auto& name : r.adds) os.refuseAdd(name);
    auto c = open();
    ASSERT_TRUE(c) << r.what;
    // The expected calls are the same for all the cases: a refusal neither cuts the sequence short
    // nor suppresses the broadcast, as at least one add succeeds in each.
    EXPECT_EQ(os.calls(), (strings{"remove " + fa, "remove " + fb, "remove " + fc, "add " + fa,
                                   "add " + fb, "add " + fc, "notify"}))
        << r.what;
    const auto l = c->list();
    ASSERT_EQ(l.size(), 3u) << r.what;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(l[i].Active, r.active[i]) << r.what << " " << i;
    EXPECT_EQ(content("ativas.json"), file) << "wanted unchanged: " << r.what;
  }
}

TEST_F(catalogTest, NoBroadcastWhenNothingRegistered) {
  const std::string a = idOf('a');
  put("ativas.json", "{" + entry(a, "A") + "}");
  os.refuseAdd(a + ".ttf");
  // The returned catalog is destroyed before the next line. With nothing live, its end must add no
  // call to the two expected.
  ASSERT_TRUE(open());
  EXPECT_EQ(os.calls(), (strings{"remove " + a + ".ttf", "add " + a + ".ttf"}));
}

TEST_F(catalogTest, SweepsLeftovers) {
  const std::string a = idOf('a'), b = idOf('b');
  put("ativas.json", "{" + entry(a, "A") + "}");
  // The upper-case extension uses another identifier: on a file system
  // that ignores case (Windows) B.TTF would be the same file as B.ttf.
  const std::string e = idOf('e');
  // b.ttf and the two temporaries are to go. a.otf stays because its identifier is in the list,
  // even with another extension; the upper-case .TTF does not count as a font file name, and
  // notas.txt is foreign to the catalog.
  for (const auto& name : {a + ".ttf", a + ".otf", b + ".ttf", e + ".TTF", std::string(".font-123"),
                           std::string(".write-9"), std::string("notas.txt")}) {
    put(name, "x");
  }
  // Directories must survive even when their names look like a temporary or a stray font.
  putDir(".font-x");
  putDir(idOf('d') + ".ttf");
  ASSERT_TRUE(open());
  EXPECT_EQ(names(), (strings{".font-x", a + ".otf", a + ".ttf", "ativas.json",
                              idOf('d') + ".ttf", e + ".TTF", "notas.txt"}));
  const auto calls = os.calls();
  // Counts a single call because the list also holds those for the font that is restored.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove " + b + ".ttf"), 1)
      << "a stray font is unregistered before it is deleted";
  // A temporary was never registered under its name, so it is deleted without asking the session.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove .font-123"), 0);
}

TEST_F(catalogTest, ListsSortedByFamilyBytes) {
  const std::string ids[] = {idOf('1'), idOf('2'), idOf('3'), idOf('4'), idOf('5')};
  // Bytes are compared, not letters: capitals sort before small letters, so "Zeta" precedes
  // "arial"; "Arial" precedes "Arial Black" as its prefix; and "Ár" comes last because its first
  // UTF-8 byte, 0xC3, is above all ASCII.
  const char* families[] = {"arial", "Zeta", "Arial", "Ár", "Arial Black"};
  std::string text = "{";
  for (int i = 0; i < 5; ++i) text += (i ? "," : "") + entry(ids[i], families[i]);
  put("ativas.json", text + "}");
  auto c = open();
  ASSERT_TRUE(c);
  strings got;
  for (const auto& v : c->list()) got.push_back(v.Family);
  EXPECT_EQ(got, (strings{"Arial", "Arial Black", "Zeta", "arial", "Ár"}));
}

TEST_F(catalogTest, CloseUnregistersWhatIsLiveOnly) {
  const std::string a = idOf('a'), b = idOf('b');
  const std::string file = "{" + entry(a, "A") + "," + entry(b, "B") + "}";
  put("ativas.json", file);
  // Makes b wanted but not live, so the close has one font to unregister and one to leave alone.
  os.refuseAdd(b + ".ttf");
  auto c = open();
  ASSERT_TRUE(c);
  os.clearCalls();
  os.refuseRemove(a + ".ttf");  // a failed remove still leaves live
  c->close();
  // The broadcast follows although the remove was refused, and b gets no call.
  EXPECT_EQ(os.calls(), (strings{"remove " + a + ".ttf", "notify"}));
  for (const auto& v : c->list()) EXPECT_FALSE(v.Active) << v.Family;
  EXPECT_EQ(c->list().size(), 2u);
  // Closing ends the registrations of this run only; the list stays as it was, so the next start
  // can restore the same fonts.
  EXPECT_EQ(content("ativas.json"), file);
  os.clearCalls();
  c->close();
  EXPECT_TRUE(os.calls().empty()) << "nothing live: no driver call at all";
}

TEST_F(catalogTest, IgnoredMembersAreOnlyCheckedForSyntax) {
  const std::string a = idOf('a');
  // A number no double holds, and lone surrogates, in members nobody reads;
  // a lone surrogate in a family that is read becomes U+FFFD.
  put("ativas.json", "{\"" + a + "\":{\"id\":\"" + a +
                         R"(","family":"X\udc00","ext":".ttf","size":1e999,"\ud800":"\udfff"}})");
  put(a + ".ttf", "x");
  auto c = open();
  ASSERT_TRUE(c);
  const auto l = c->list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Family, "X\xEF\xBF\xBD");
  EXPECT_TRUE(l[0].Active);
}

TEST_F(catalogTest, ClosedCatalogRegistersAndUnregistersNothing) {
  const std::string a = idOf('a');
  const std::string file = "{" + entry(a, "A") + "}";
  put("ativas.json", file);
  put(a + ".ttf", "x");
  auto c = open();
  ASSERT_TRUE(c);
  c->close();
  os.clearCalls();
  // Taken after the close, so the comparison below shows what the late upload and the two
  // deactivations did to the directory.
  const strings before = names();

  bytesReader body(minimalFont("Tarde"));
  auto added = c->activate(body, "");
  EXPECT_FALSE(added) << "an upload that took the lock after the close";
  if (!added) {
    EXPECT_FALSE(added.error().text().empty());
  }
  // Once closed, deactivating returns an error for a known and for an unknown font alike; while
  // the catalog is open, an unknown one is no error.
  EXPECT_TRUE(c->deactivate(a));
  EXPECT_TRUE(c->deactivate(idOf('f')));
  EXPECT_TRUE(os.calls().empty());
  EXPECT_EQ(names(), before) << "no font stored, no temporary left";
  EXPECT_EQ(content("ativas.json"), file);
  // Still listed, as not active; a second close does nothing.
  const auto l = c->list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_FALSE(l[0].Active);
  c->close();
  EXPECT_TRUE(os.calls().empty());
}

// A body whose first read waits until the test lets it go on.
class heldBody final : public reader {
 public:
  explicit heldBody(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  // Runs on the uploading thread. It first announces that activate has reached the body, then
  // blocks until released; if the wait gives false, the read fails and the upload ends with an
  // error.
  std::expected<std::size_t, error> read(std::span<std::uint8_t> out) override {
    reading.open();
    if (!mayGoOn.wait()) return std::unexpected(error::make("held too long"));
    return inner_.read(out);
  }
  latch reading, mayGoOn;

 private:
  bytesReader inner_;
};

TEST_F(catalogTest, UploadUnderWayWhenTheCatalogClosesRegistersNothing) {
  auto c = open();
  ASSERT_TRUE(c);
  heldBody body(minimalFont("Tarde"));
  // Starts as an error only because it needs some value. The thread overwrites it, and the test
  // reads it after the join, which orders the two accesses.
  std::expected<view, error> added = std::unexpected(error::make("not run"));
  std::thread uploading([&] { added = c->activate(body, ""); });
  // A failed ASSERT returns early, and destroying a thread that is still joinable would terminate
  // the process. Declared after the thread, this object is destroyed before it.
  releaseAndJoin done{body.mayGoOn, uploading};
  ASSERT_TRUE(body.reading.wait());
  // The body is still held here and is released only on the next line, so a close that waited for
  // the upload to finish would get stuck.
  c->close();
  body.mayGoOn.open();
  uploading.join();
  EXPECT_FALSE(added);
  EXPECT_TRUE(os.calls().empty());
  EXPECT_EQ(names(), strings{}) << "no font stored, no temporary left";
  EXPECT_TRUE(c->list().empty());
}

TEST_F(catalogTest, GenerationMovesWithEveryChangeOfTheList) {
  auto c = open();
  ASSERT_TRUE(c);
  // Generations are compared only for equality throughout this test; nothing relies on their size
  // or on the step between them.
  const auto g0 = c->generation();
  (void)c->list();
  EXPECT_EQ(c->generation(), g0) << "reading changes nothing";
  EXPECT_EQ(c->snapshot().generation, g0);

  const auto bytes = minimalFont("Tarde");
  bytesReader body(bytes);
  auto v = c->activate(body, "");
  ASSERT_TRUE(v);
  const auto g1 = c->generation();
  EXPECT_NE(g1, g0);
  const auto snap = c->snapshot();
  EXPECT_EQ(snap.generation, g1);
  ASSERT_EQ(snap.views.size(), 1u);

  // The first reader has been consumed by its upload, so the same bytes need a fresh one.
  bytesReader again(bytes);
  ASSERT_TRUE(c->activate(again, ""));
  EXPECT_EQ(c->generation(), g1) << "the same live font again changes nothing";
  ASSERT_FALSE(c->deactivate(idOf('f')));
  EXPECT_EQ(c->generation(), g1) << "an unknown font changes nothing";

  // A second font, so that one is still live when the catalog closes and the close has something
  // to change.
  bytesReader other(minimalFont("Aurora"));
  auto w = c->activate(other, "");
  ASSERT_TRUE(w);
  const auto g2 = c->generation();
  EXPECT_NE(g2, g1);
  ASSERT_FALSE(c->deactivate(v->ID));
  const auto g3 = c->generation();
  EXPECT_NE(g3, g2);
  // Both lists hold one font, Tarde then and Aurora now, so a number derived from the count would
  // wrongly repeat.
  EXPECT_NE(g3, g1);
  c->close();
  EXPECT_NE(c->generation(), g3) << "Aurora is no longer live";

  // Another catalog never shares a generation with this one.
  auto d = open();
  // The first catalog still exists at this point, and the second one opens on the same directory;
  // even so their numbers differ, so a generation also tells catalogs apart.
  ASSERT_TRUE(d);
  EXPECT_NE(d->generation(), c->generation());
  EXPECT_NE(d->generation(), g0);
}

TEST(FontFileName, MatchesIdentifierAndLowerCaseExtension) {
  const std::string a = idOf('a');
  struct row { std::string name; bool want; };
  // The whole name has to match, so neither a character in front of the identifier nor a second
  // extension behind the first is accepted.
  const row rows[] = {
      {a + ".ttf", true},  {a + ".otf", true},   {a + ".TTF", false},
      {a + ".woff", false}, {a, false},          {std::string(64, 'A') + ".ttf", false},
      {"x" + a + ".ttf", false}, {a + ".ttf.ttf", false}, {"ativas.json", false},
      {".font-1", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isFontFileName(r.name), r.want) << r.name;
}

}  // namespace
}  // namespace velunara::testing
