// The font routes: list, upload and removal, directly and over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/http/query.h"
#include "core/service/service.h"
#include "platform/platform.h"
#include "support/catalog_fixture.h"
#include "support/http_client.h"
#include "support/service_fixture.h"
#include "support/sfnt.h"

namespace velunara::testing {
namespace {

using namespace std::chrono_literals;

// The texts are spelled out here, so a changed wording in the service's answers fails these tests.
const std::string busyText = "Outra fonte está sendo ativada. Tente novamente em instantes.";
const std::string failedText =
    "A ativação falhou. Confira a fonte e o espaço disponível no computador.";
const std::string refusedRemovalText =
    "O Windows não conseguiu desativar a fonte. Feche os documentos que a utilizam e tente "
    "novamente.";

std::string asText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A font whose name table names a family.
std::string namedFont(std::string_view family) { return asText(minimalFont(family)); }

// A font whose name table names no family, so the upload's name is used;
// `tag` only makes its bytes (and so its identifier) differ.
std::string namelessFont(std::string_view tag) {
  // Name ID 5 is the version string in the OpenType name table, so this single record offers no
  // family. Each char of the tag is widened to one UTF-16 unit, which is right only for ASCII
  // tags.
  const nameRecord version{.nameID = 5, .text = std::u16string(tag.begin(), tag.end())};
  return asText(minimalFont(std::span(&version, 1)));
}

// A font's identifier is the digest of its bytes, so a test can work it out before the upload, and
// equal bytes have equal identifiers.
std::string idOfText(const std::string& bytes) {
  return digestOf(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string viewText(const std::string& id, std::string_view family, bool withMenu = true) {
  return "{\"id\":\"" + id + "\",\"family\":\"" + std::string(family) + "\",\"ext\":\".ttf\"," +
         (withMenu ? "\"menu\":\"" + std::string(family) + "\"," : "") + "\"active\":true}";
}

// Holds a paired token and builds the three requests of the font routes. Each test sends them
// through send(), which uses the transport the test was instantiated with, so direct calls and
// loopback must give the same answers.
class fontRoutes : public transportTest {
 protected:
  void SetUp() override {
    transportTest::SetUp();
    // Pairing asks the service for the token, so it has to come after the base SetUp.
    token = pairToken();
    ASSERT_FALSE(token.empty());
  }
  // A default call is already the list request; the token is what it lacks.
  call list() const { return {.token = token}; }
  call upload(std::string body, std::string query = {}) const {
    return {.method = "POST",
            .query = std::move(query),
            .token = token,
            .contentType = "application/octet-stream",
            .body = std::move(body)};
  }
  call removal(const std::string& id) const {
    return {.method = "DELETE", .path = "/v1/fontes/" + id, .token = token};
  }
  // Entries of the catalog directory other than ativas.json.
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> out;
    const platform::dirListing listed = platform::listDir(catalogDir());
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_FALSE(listed.err) << "cannot list the catalog directory: " << listed.err.text();
    for (const auto& e : listed.entries) {
      if (e.name != catalogFileName) out.push_back(e.name);
    }
    return out;
  }

  std::string token;
};

using FontRoutes = fontRoutes;

TEST_P(FontRoutes, EmptyCatalogListsAnEmptyArray) {
  const reply a = send(list());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, "{\"fonts\":[],\"version\":\"1.0.1\"}\n");
}

TEST_P(FontRoutes, UploadListAndRemove) {
  const std::string bytes = namedFont("Lumen Sans");
  const std::string id = idOfText(bytes);

  // The name in the query is a fallback: the family in the font's own table wins, so "Outro"
  // appears nowhere in the answer.
  const reply added = send(upload(bytes, "nome=Outro"));
  ASSERT_EQ(added.status, 200) << added.body;
  // No probe is set, so nothing is said about visibility.
  EXPECT_EQ(added.body, viewText(id, "Lumen Sans") + "\n");
  EXPECT_EQ(os.calls(), (std::vector<std::string>{"add " + id + ".ttf", "notify"}));

  const std::string other = namelessFont("b");
  ASSERT_EQ(send(upload(other, "nome=Aurora")).status, 200);
  // Aurora comes first although it was uploaded second, so the list is not in the order of
  // arrival.
  EXPECT_EQ(send(list()).body, "{\"fonts\":[" + viewText(idOfText(other), "Aurora", false) + "," +
                                   viewText(id, "Lumen Sans") + "],\"version\":\"1.0.1\"}\n");

  const reply removed = send(removal(id));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"removed\":true}\n");
  EXPECT_EQ(send(list()).body, "{\"fonts\":[" + viewText(idOfText(other), "Aurora", false) +
                                   "],\"version\":\"1.0.1\"}\n");
}

TEST_P(FontRoutes, UploadNeedsExactlyTheOctetStreamType) {
  // The type is compared as a whole, case included: a parameter, or even a lone trailing
  // semicolon, makes it another type.
  for (const char* type : {"-", "", "application/octet-stream; charset=utf-8",
                           "application/octet-stream;", "Application/Octet-Stream",
                           "APPLICATION/OCTET-STREAM", "application/x-font-ttf", "text/plain"}) {
    call c = upload(namedFont("Lumen Sans"));
    c.contentType = type;
    const reply a = send(c);
    EXPECT_EQ(a.status, 415) << type;
    EXPECT_EQ(a.body, errorText("Escolha uma fonte TTF ou OTF.")) << type;
  }
  // Neither a driver call nor a stored file: the request is refused before activation starts.
  EXPECT_TRUE(os.calls().empty());
  EXPECT_TRUE(storedFiles().empty());
}

TEST_P(FontRoutes, ActivationErrorsBecomeTheirAnswers) {
  const std::string font = namedFont("Lumen Sans");
  // The refusal goes by file name, which is the identifier with its extension. It therefore meets
  // the last row alone; the first two fail before the driver is asked.
  os.refuseAdd(idOfText(font) + ".ttf");
  struct row {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const row rows[] = {
      {"not a font", "just some text, not an sfnt file", 422,
       errorText("Escolha uma fonte TTF ou OTF individual válida.")},
      {"empty body", "", 422, errorText("Escolha uma fonte TTF ou OTF individual válida.")},
      // The driver's own text is not passed on.
      {"font table refuses", font, 409, errorText(failedText)},
  };
  for (const auto& r : rows) {
    const reply a = send(upload(r.body));
    EXPECT_EQ(a.status, r.status) << r.name;
    EXPECT_EQ(a.body, r.answer) << r.name;
  }
  // A refused activation leaves no entry behind, not even an inactive one.
  EXPECT_EQ(send(list()).body, "{\"fonts\":[],\"version\":\"1.0.1\"}\n");
  // Each failure released the upload gate.
  os.allowAll();
  EXPECT_EQ(send(upload(font)).status, 200);
}

TEST_P(FontRoutes, NameComesFromTheQueryCutTo150CodePoints) {
  std::string encoded200, expected150;
  // Each %C3%A9 is one code point of two UTF-8 bytes. The cut to 150 code points therefore keeps
  // 300 bytes; a cut counted in bytes would leave 75 letters.
  for (int i = 0; i < 200; ++i) encoded200 += "%C3%A9";
  for (int i = 0; i < 150; ++i) expected150 += "é";
  std::string plain200(200, 'x');
  struct row {
    const char* name;
    std::string query;
    std::string family;
  };
  const row rows[] = {
      {"absent", "", std::string(defaultFamily)},
      {"plus as blank", "nome=Minha+Fonte", "Minha Fonte"},
      {"percent escapes", "nome=Minha%20Fonte%21", "Minha Fonte!"},
      {"escaped plus and ampersand", "nome=A%2BB%26C", "A+B\\u0026C"},
      {"other parameters first", "x=1&nome=Lua", "Lua"},
      {"first of two values", "nome=Lua&nome=Sol", "Lua"},
      {"key is case-sensitive", "Nome=Lua", std::string(defaultFamily)},
      {"no equals sign", "nome", std::string(defaultFamily)},
      {"escaped key", "n%6Fme=Lua", "Lua"},
      {"malformed pair skipped", "nome=%zz&nome=Sol", "Sol"},
      {"truncated escape", "nome=Lua%2", std::string(defaultFamily)},
      {"semicolon pair skipped", "a=1;nome=Lua", std::string(defaultFamily)},
      {"invalid UTF-8 becomes U+FFFD", "nome=%FFLua", "\xEF\xBF\xBDLua"},
      {"200 two-byte characters", "nome=" + encoded200, expected150},
      {"200 letters", "nome=" + plain200, std::string(150, 'x')},
  };
  int n = 0;
  for (const auto& r : rows) {
    // The counter gives each row different bytes and so a new identifier. With the same bytes, a
    // row would upload a font that the previous one had already activated.
    const std::string bytes = namelessFont(std::to_string(n++));
    const reply a = send(upload(bytes, r.query));
    ASSERT_EQ(a.status, 200) << r.name << ": " << a.body;
    EXPECT_EQ(a.body, viewText(idOfText(bytes), r.family, false) + "\n") << r.name;
  }
}

TEST_P(FontRoutes, RemovalNeedsAWellFormedIdentifier) {
  const std::string id = idOfText(namedFont("Lumen Sans"));
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest must contain a letter, or upper-casing would change nothing and the first row below
  // would be a valid identifier.
  ASSERT_NE(upper, id);
  // The accepted form is 64 lowercase hexadecimal digits. The rows break the case, the length (63,
  // 65 and 0) and the alphabet, and one tries to name the catalog's own file.
  for (const std::string& bad :
       {upper, id.substr(0, 63), id + "/", id + "0", std::string(), std::string("../ativas.json"),
        id.substr(0, 63) + "g"}) {
    const reply a = send(removal(bad));
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, errorText("Identificador inválido.")) << bad;
  }
  EXPECT_TRUE(os.calls().empty());
}

TEST_P(FontRoutes, RemovalOfAnUnknownFontSucceeds) {
  // Sixty-four times 'd' is well formed but in no catalog. Removal asks for the font to be gone,
  // so a page that repeats a DELETE gets the same answer again.
  const reply a = send(removal(std::string(64, 'd')));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"removed\":true}\n");
}

TEST_P(FontRoutes, RefusedRemovalKeepsTheFont) {
  const std::string bytes = namedFont("Lumen Sans");
  const std::string id = idOfText(bytes);
  ASSERT_EQ(send(upload(bytes)).status, 200);
  os.refuseRemove(id + ".ttf");
  const reply a = send(removal(id));
  EXPECT_EQ(a.status, 409);
  // The route answers with its own text, not with the one the catalog's deactivate() returns for
  // the same refusal.
  EXPECT_EQ(a.body, errorText(refusedRemovalText));
  // The font was put back as active, so the page can try again with the same identifier.
  EXPECT_EQ(send(list()).body,
            "{\"fonts\":[" + viewText(id, "Lumen Sans") + "],\"version\":\"1.0.1\"}\n");
}

TEST_P(FontRoutes, ListAnswerFollowsEveryChangeOfTheCatalog) {
  const std::string empty = "{\"fonts\":[],\"version\":\"1.0.1\"}\n";
  EXPECT_EQ(send(list()).body, empty);
  // Asked twice, because the second answer may come from the one stored by the first, and both
  // must be the same.
  EXPECT_EQ(send(list()).body, empty);

  const std::string bytes = namedFont("Lumen Sans");
  const std::string id = idOfText(bytes);
  ASSERT_EQ(send(upload(bytes)).status, 200);
  const std::string one = "{\"fonts\":[" + viewText(id, "Lumen Sans") + "],\"version\":\"1.0.1\"}\n";
  EXPECT_EQ(send(list()).body, one);

  // Changes that do not come through the routes show as well.
  const std::string other = namelessFont("c");
  bytesReader body(std::vector<std::uint8_t>(other.begin(), other.end()));
  ASSERT_TRUE(fonts->activate(body, "Aurora <&>"));
  EXPECT_EQ(send(list()).body, "{\"fonts\":[" +
                                   viewText(idOfText(other), "Aurora \\u003c\\u0026\\u003e", false) +
                                   "," + viewText(id, "Lumen Sans") + "],\"version\":\"1.0.1\"}\n");
  ASSERT_FALSE(fonts->deactivate(idOfText(other)));
  EXPECT_EQ(send(list()).body, one);

  ASSERT_EQ(send(removal(id)).status, 200);
  EXPECT_EQ(send(list()).body, empty);

  ASSERT_EQ(send(upload(bytes)).status, 200);
  EXPECT_EQ(send(list()).body, one);
  fonts->close();
  std::string inactive = one;
  // 13 is the length of "active":true with its quotes. Closing the catalog keeps the entry and
  // only makes it inactive, so the rest of the answer stays the same.
  inactive.replace(inactive.find("\"active\":true"), 13, "\"active\":false");
  EXPECT_EQ(send(list()).body, inactive);
}

TEST_P(FontRoutes, AfterTheCatalogClosedNothingIsRegisteredOrUnregistered) {
  const std::string kept = namedFont("Lumen Sans");
  ASSERT_EQ(send(upload(kept)).status, 200);
  fonts->close();
  // Drops the calls made by the upload and by closing, so that the check below covers the two
  // refused requests alone.
  os.clearCalls();

  const reply a = send(upload(namedFont("Aurora")));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, errorText(failedText));
  const reply r = send(removal(idOfText(kept)));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, errorText(refusedRemovalText));
  EXPECT_TRUE(os.calls().empty());
  // The refused upload left no file, and the refused removal did not delete the one that was
  // there.
  EXPECT_EQ(storedFiles(), std::vector<std::string>{idOfText(kept) + ".ttf"});
}

// Each FontRoutes test runs twice, once per transport.
INSTANTIATE_TEST_SUITE_P(Both, FontRoutes,
                         ::testing::Values(transport::direct, transport::loopback),
                         transportName);

// ---------------------------------------------------------------- direct

class FontRoutesDirect : public serviceTest {
 protected:
  void SetUp() override {
    serviceTest::SetUp();
    token = pairToken(transport::direct);
    ASSERT_FALSE(token.empty());
  }
  call upload(std::string body) const {
    return {.method = "POST",
            .token = token,
            .contentType = "application/octet-stream",
            .body = std::move(body)};
  }
  std::string token;
};

// The network thread answers the list by itself only from the answer stored
// for the catalog as it is now; anything that would wait goes to ServeHTTP.
TEST_F(FontRoutesDirect, QuickPathServesOnlyTheCurrentStoredList) {
  const call list{.token = token};
  // quick() gives an empty result when the request has to take the full path. Here no list has
  // been built yet; the direct request that follows builds and stores it.
  EXPECT_FALSE(quick(list)) << "nothing stored yet";
  const reply full = direct(list);
  const auto first = quick(list);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, full.body);
  // The headers are compared too, so a page cannot tell which path answered.
  EXPECT_EQ(first->headers, full.headers);

  const std::string bytes = namedFont("Lumen Sans");
  ASSERT_EQ(direct(upload(bytes)).status, 200);
  EXPECT_FALSE(quick(list)) << "the stored answer is of the catalog before the upload";
  const reply after = direct(list);
  ASSERT_NE(after.body.find(idOfText(bytes)), std::string::npos);
  const auto second = quick(list);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, after.body);

  // What asks the user or changes the catalog is never answered quickly.
  struct row { const char* name; call c; };
  const row declined[] = {
      {"pairing", {.method = "POST", .path = "/v1/conectar"}},
      {"upload", upload(bytes)},
      {"removal", {.method = "DELETE", .path = "/v1/fontes/" + idOfText(bytes), .token = token}},
  };
  const int promptsBefore = prompts();
  // The upload above has already left driver calls, so the comparison is with this snapshot and
  // not with an empty list.
  const auto callsBefore = os.calls();
  for (const auto& r : declined) EXPECT_FALSE(quick(r.c)) << r.name;
  EXPECT_EQ(prompts(), promptsBefore) << "no question to the user";
  EXPECT_EQ(os.calls(), callsBefore) << "nothing reached the driver";
  EXPECT_TRUE(quick(list)) << "the list is still current";

  // Refusals need nothing but the request.
  struct answered { const char* name; call c; int status; };
  // Method, origin, path and token decide these answers, so they need no wait. The second row
  // shows that a token is bound to the origin it was issued to, and the preflight succeeds without
  // one.
  const answered rows[] = {
      {"no token", {}, 401},
      {"other origin's token", {.origin = secondOrigin, .token = token}, 401},
      {"unknown route", {.path = "/v1/outra", .token = token}, 404},
      {"foreign origin", {.origin = "https://evil.example", .token = token}, 403},
      {"preflight", {.method = "OPTIONS", .path = "/v1/conectar"}, 204},
  };
  for (const auto& r : rows) {
    const auto q = quick(r.c);
    ASSERT_TRUE(q) << r.name;
    EXPECT_EQ(q->status, r.status) << r.name;
  }
}

TEST_F(FontRoutesDirect, DeclaredLengthLimit) {
  // Exactly the limit passes the length test; activation then reads the
  // short body and finds no font.
  call atLimit = upload("short");
  // The declared length is set apart from the body, so the limit can be tested without sending
  // that much data.
  atLimit.declared = sizeLimit;
  EXPECT_EQ(direct(atLimit).status, 422);

  call over = upload("");
  over.declared = sizeLimit + 1;
  // The reader could deliver all the declared bytes and counts what is taken from it. A count of
  // zero shows that the declared length alone caused the refusal.
  zerosReader body(sizeLimit + 1);
  const reply a = direct(over, &body);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.body, errorText("A fonte excede 128 MB."));
  EXPECT_EQ(body.consumed, 0u);
  EXPECT_TRUE(os.calls().empty());
}

TEST_F(FontRoutesDirect, UploadAnswerSaysWhatTheProbeSaw) {
  struct row {
    const char* name;
    bool set;
    std::optional<bool> result;
    std::string member;
  };
  const row rows[] = {
      {"no probe", false, std::nullopt, ""},
      {"visible", true, true, ",\"visibleToApplications\":true"},
      {"not visible", true, false, ",\"visibleToApplications\":false"},
      {"probe cannot tell", true, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& r : rows) {
    // A new family per row changes the font's bytes, so each upload activates a font of its own.
    const std::string family = "Lumen " + std::to_string(n++);
    const std::string bytes = namedFont(family);
    std::vector<font> asked;
    if (r.set) {
      // The probe is handed over when the service is made, so each row needs a new service. It
      // records the font it is asked about and returns the row's result.
      reopenService({.verify = [&](const font& f) {
        asked.push_back(f);
        return r.result;
      }});
    } else {
      reopenService();
    }
    const reply a = direct(upload(bytes));
    ASSERT_EQ(a.status, 200) << r.name << ": " << a.body;
    std::string expected = viewText(idOfText(bytes), family);
    // Inserts the member just before the closing brace, which is the last character, so it follows
    // "active":true. An empty member, for no probe or an undecided one, leaves the object
    // unchanged.
    expected.insert(expected.size() - 1, r.member);
    EXPECT_EQ(a.body, expected + "\n") << r.name;
    if (r.set) {
      // One upload asks the probe once, and about the font as it was stored.
      ASSERT_EQ(asked.size(), 1u) << r.name;
      EXPECT_EQ(asked[0].ID, idOfText(bytes));
      EXPECT_EQ(asked[0].Family, family);
      EXPECT_EQ(asked[0].Ext, ".ttf");
      EXPECT_EQ(asked[0].Menu, family);
    }
  }
}

// ---------------------------------------------------------------- loopback

class FontRoutesLoopback : public FontRoutesDirect {
 protected:
  // The base SetUp pairs first; its token stays usable after the service is made anew with a
  // probe. Serving starts last, so the loopback server has the service with the probe.
  void SetUp() override {
    FontRoutesDirect::SetUp();
    // The probe is given when the service is made, as the serving role
    // does.
    reopenService({.verify = [this](const font&) -> std::optional<bool> {
      // Normally the probe answers at once. When held, it reports through one latch that the
      // upload has arrived here and waits on the other until the test lets it go; a wait that
      // gives up counts as "cannot tell".
      if (!holdProbe) return true;
      probing.open();
      return probeMayEnd.wait() ? std::optional<bool>(true) : std::nullopt;
    }});
    serveLoopback();
  }
  // Atomic, because the test's thread sets it while the probe reads it on a thread of the server.
  std::atomic<bool> holdProbe{false};
  latch probing, probeMayEnd;
};

TEST_F(FontRoutesLoopback, OversizeDeclaredLengthIsRefusedBeforeTheBody) {
  rawClient client(port());
  ASSERT_TRUE(client.connected());
  call c = upload("");
  c.declared = sizeLimit + 1;
  ASSERT_TRUE(client.send(requestHead(c)));  // and not a byte of the body
  // The answer has to come although the body never does; a server that waited for the body first
  // would let these ten seconds pass.
  const auto a = client.readAnswer(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, errorText("A fonte excede 128 MB."));
  EXPECT_TRUE(os.calls().empty());
}

TEST_F(FontRoutesLoopback, ChunkedBodyOverTheLimitIsRefusedByActivation) {
  rawClient client(port(), 30s);
  ASSERT_TRUE(client.connected());
  call c = upload("");
  // A chunked request declares no length, so the early refusal cannot apply and the excess shows
  // only when the body is read.
  c.chunked = true;
  ASSERT_TRUE(client.send(requestHead(c)));
  const std::string mebibyte(1 << 20, '\0');
  // A chunk's size is written in hexadecimal: 100000 is 1,048,576 bytes, one mebibyte, the length
  // of the data that follows.
  const std::string chunk = "100000\r\n" + mebibyte + "\r\n";
  // The limit is a whole number of these chunks, so the loop stops exactly on it, and the single
  // byte sent afterwards is the first one too many.
  for (std::uint64_t sent = 0; sent < sizeLimit; sent += mebibyte.size()) {
    ASSERT_TRUE(client.send(chunk, 30s)) << "after " << sent;
  }
  // One byte over the limit; the last chunk may meet a closing connection.
  ASSERT_TRUE(client.send("1\r\nx\r\n", 30s));
  (void)client.send("0\r\n\r\n", 5s);
  const auto a = client.readAnswer(60s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->body, errorText("A fonte excede 128 MB."));
  EXPECT_TRUE(os.calls().empty());
}

TEST_F(FontRoutesLoopback, SecondUploadWhileTheFirstIsActivatedIsRefused) {
  const std::string first = namedFont("Lumen Sans");
  const std::string second = namedFont("Aurora");
  holdProbe = true;
  reply firstAnswer;
  std::thread uploading([&] { firstAnswer = send(upload(first), transport::loopback); });
  // Declared after the thread, so it is destroyed first. If an assertion leaves the test early,
  // the probe is released and the thread joined; destroying a std::thread that is still joinable
  // would end the whole program.
  releaseAndJoin done{probeMayEnd, uploading};
  // From here on the first upload is known to be inside the probe with the gate taken. Without
  // this wait the second upload could arrive first and be accepted.
  ASSERT_TRUE(probing.wait());

  const reply busy = send(upload(second), transport::loopback);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, errorText(busyText));
  // Listing, removal and pairing take no upload gate.
  EXPECT_EQ(send({.token = token}, transport::loopback).status, 200);
  // The identifier is well formed but unknown, so the removal succeeds without touching the font
  // being activated.
  EXPECT_EQ(send({.method = "DELETE", .path = "/v1/fontes/" + std::string(64, 'e'), .token = token},
                 transport::loopback)
                .status,
            200);
  EXPECT_FALSE(pairToken(transport::loopback).empty());

  probeMayEnd.open();
  // Joining before the checks also makes it safe to read firstAnswer, which the other thread
  // writes.
  uploading.join();
  EXPECT_EQ(firstAnswer.status, 200);
  EXPECT_EQ(firstAnswer.body,
            "{\"id\":\"" + idOfText(first) +
                "\",\"family\":\"Lumen Sans\",\"ext\":\".ttf\",\"menu\":\"Lumen Sans\","
                "\"active\":true,\"visibleToApplications\":true}\n");
  // The gate is free again.
  holdProbe = false;
  EXPECT_EQ(send(upload(second), transport::loopback).status, 200);
}

// A catalog of a thousand fonts, written as the connector stores it, served
// over loopback to a paired page.
class FontRoutesLargeCatalog : public serviceTest {
 protected:
  static constexpr int count = 1000;
  void SetUp() override {
    serviceTest::SetUp();
    // The open catalog is closed before its file is replaced; the new text is read when the
    // catalog is opened again below.
    fonts->close();
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
      char id[65];
      // Pads the number with zeros to 64 digits, the form of a real identifier, and the buffer's
      // 65th byte takes the terminator. The numbers rise by one, so no two entries share an
      // identifier: the first ends in 5eed0000, the second in 5eed0001.
      std::snprintf(id, sizeof id, "%064x", 0x5eed0000u + static_cast<unsigned>(i));
      if (i > 0) text += ",";
      text += "\"" + std::string(id) + "\":{\"id\":\"" + id + "\",\"family\":\"Família " +
              std::to_string(i) + "\",\"ext\":\".ttf\",\"menu\":\"Menu " +
              std::to_string(i) + "\"}";
    }
    text += "}";
    auto f = platform::createTruncate(platform::joinPath(catalogDir(), catalogFileName));
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_FALSE(
        f->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_FALSE(f->close());
    // Only the catalog's text exists, not the font files it speaks of. The entries are still
    // listed, which is all that a large answer needs.
    auto c = openCatalog(catalogDir(), os);
    ASSERT_TRUE(c) << c.error().text();
    fonts = std::move(*c);
    // The service has to be made again for the new catalog before it is served and paired with.
    reopenService();
    serveLoopback();
    token = pairToken(transport::loopback);
    ASSERT_FALSE(token.empty());
  }
  std::string token;
};

// A page that pipelines list requests and reads none of the answers holds
// its connection, and an answer in the server's memory, only for the write
// time-out (the server's own, 30 s) after it last took a byte; a stop
// meanwhile still ends within its grace.
TEST_F(FontRoutesLargeCatalog, ClientThatReadsNoAnswerLosesItsConnection) {
  const reply one = send({.token = token}, transport::loopback);
  ASSERT_EQ(one.status, 200);
  // At more than 100,000 bytes each, the 200 answers come to over 20 MB, far beyond what the
  // system buffers, so the server must end up waiting for the client.
  ASSERT_GT(one.body.size(), 100000u) << "the answer fits in the system's buffers";

  constexpr int requests = 200;
  rawClient client(port(), 5s, 2048);
  ASSERT_TRUE(client.connected());
  std::string burst;
  for (int i = 0; i < requests; ++i) burst += requestHead({.token = token});
  ASSERT_TRUE(client.send(burst, 30s));
  // The first answer has begun; from now on the client takes nothing.
  ASSERT_TRUE(eventually([&] { return client.readSome(1, 10ms).value_or(0) > 0; }));
  // The server's time-out runs from about this moment, the last at which the client took anything,
  // so the later wait is measured from here.
  const auto lastTaken = std::chrono::steady_clock::now();
  // The server fills what the system buffers (about 2 MB) in moments, and is
  // then left with an answer half written.
  std::this_thread::sleep_for(1s);

  const auto stopping = std::chrono::steady_clock::now();
  // The stop is given three seconds and must report false, because answers are still unsent. The
  // check after it allows one second more for the stop to return.
  EXPECT_FALSE(shutdownLoopback(stopping + 3s)) << "the unread answers counted as answered";
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s) << "the stop outlasted its grace";

  // Still unread at the limit, and a little after it: by then the server
  // has ended the connection in the middle of an answer. (Had it waited,
  // the client's reading would let the answer end, and the stop then close
  // the connection after it.)
  std::this_thread::sleep_until(lastTaken + 33s);
  // Reading starts 33 s after the last byte was taken, three seconds past the 30 s time-out. What
  // arrives now is what the system had buffered, followed by the end of the connection.
  const auto rest = client.readUntilClose(20s);
  ASSERT_TRUE(rest) << "the connection outlived the write time-out";
  std::string_view left = *rest;
  int whole = 0;
  // Counts the complete answers in what was received. Each turn finds the end of a header block,
  // adds the declared body length and removes that much; it stops at the first answer whose head
  // or body is cut short.
  for (;;) {
    const auto end = left.find("\r\n\r\n");
    // The first answer has already lost its beginning to the read above, so the loop looks for
    // this header and not for a status line.
    const auto length = left.find("Content-Length: ");
    // A length found beyond the end of the headers belongs to a later answer and says nothing
    // about this one.
    if (end == left.npos || length == left.npos || length > end) break;
    // The 4 skips the blank line's characters and the 16 is the length of "Content-Length: ".
    // stoul stops at the first character that is not a digit, so the 12 characters taken may run
    // past the number.
    const std::size_t size = end + 4 + std::stoul(std::string(left.substr(length + 16, 12)));
    if (size > left.size()) break;
    left.remove_prefix(size);
    ++whole;
  }
  EXPECT_LT(whole, requests);
  // A remainder proves that the connection ended inside an answer; with nothing left over it would
  // have ended between two.
  EXPECT_FALSE(left.empty()) << "the connection ended after " << whole << " whole answers";
}

// ---------------------------------------------------------------- query

TEST(QueryValue, DecodesTheFirstReadablePair) {
  // An empty optional means that no readable pair has the key, while "nome" and "nome=" are
  // present with an empty value. The upload route falls back to the default family for a missing
  // parameter and for a bare "nome" alike.
  struct row {
    const char* query;
    std::optional<std::string> value;
  };
  const row rows[] = {
      {"", std::nullopt},
      {"nome=a", "a"},
      {"nome=", ""},
      {"nome", ""},
      {"&&nome=a&", "a"},
      {"nome=a+b%20c", "a b c"},
      {"nome=%41%62", "Ab"},
      {"nome=%4", std::nullopt},
      {"nome=%g1&nome=b", "b"},
      {"n%zzme=a&nome=b", "b"},
      {"nome=a=b", "a=b"},
      {"nome=a;b", std::nullopt},
      {"x=1;nome=a&nome=b", "b"},
      {"nome%3Da=b", std::nullopt},
      {"nom%65=a", "a"},
      {"nome+=a", std::nullopt},
      {"nome=%00", std::string(1, '\0')},
  };
  // The rows fix the order of decoding. The query is split at "&", and a pair with a semicolon or
  // a broken escape is dropped whole. The rest is split at its first "=" and only then decoded:
  // "nome=a=b" gives "a=b", while "nome%3Da=b" has the key "nome=a" and does not match.
  for (const auto& r : rows) {
    EXPECT_EQ(http::queryValue(r.query, "nome"), r.value) << r.query;
  }
}

}  // namespace
}  // namespace velunara::testing
