// Other programs that hold the connector's files for a moment without
// sharing their deletion, as scanners, indexers and backup tools do on
// Windows: renames and deletions wait for them, within a bound, and the
// catalog and pairing answer as if nothing had been in the way.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/scope_exit.h"
#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "support/catalog_fixture.h"
#include "support/service_fixture.h"
#include "support/sfnt.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "windows/process.h"
#include "windows_test_support.h"

namespace velunara::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Holds the file at `path` open with read sharing only, from construction
// until `hold` has passed or the holder is destroyed, whichever comes first.
class heldFile {
 public:
  // The file is opened in the initializer list, before the thread starts, so it is already held
  // when the constructor returns and the hold time counts from about then. OPEN_EXISTING means the
  // file must exist beforehand; otherwise the handle is empty and the caller's ASSERT_TRUE stops
  // the test.
  heldFile(const std::string& path, std::chrono::milliseconds hold)
      : file_(CreateFileW(win::wide(path).get(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)),
        release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this, hold] {
      WaitForSingleObject(release_.get(), static_cast<DWORD>(hold.count()));
      file_.reset();
    });
  }
  // Signalling the event cuts the wait short, so a 5000 ms hold costs a test only as long as it
  // needs. The join must follow: the thread uses both handles, and destroying a thread that is
  // still joinable ends the process. Once it returns, the file is closed.
  ~heldFile() {
    SetEvent(release_.get());
    thread_.join();
  }
  // Check this right after construction. When the hold time has passed the thread resets the
  // handle, and the answer turns false although the open had succeeded.
  explicit operator bool() const { return static_cast<bool>(file_); }

 private:
  win::handle file_;
  win::handle release_;
  std::thread thread_;
};

// The span points into the text without copying it, so the text must outlive the call it is passed
// to.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ASSERT_TRUE and ASSERT_FALSE return only from this helper. A failed write marks the test as
// failed, but the caller goes on.
void write(const std::string& path, std::string_view text) {
  auto f = platform::createTruncate(path);
  ASSERT_TRUE(f) << path;
  ASSERT_FALSE(f->write(bytesOf(text)));
}

// Asking for attributes isn't subject to the sharing check, so this answers correctly while a
// holder still has the file open.
bool exists(const std::string& path) {
  return GetFileAttributesW(win::wide(path).get()) != INVALID_FILE_ATTRIBUTES;
}

// Gives a default error, which tests as false, when the call succeeded. This lets a result of type
// std::expected stand in the same table as calls that return an error directly.
template <class T>
error errorOf(const std::expected<T, error>& e) {
  return e ? error() : e.error();
}

double secondsSince(steady_clock::time_point t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

// What a held file does to each operation: refused at once without
// patience, done once the holder lets go when the deadline allows it, and
// refused after the deadline when the holder never lets go in time.
TEST(HeldFiles, RenamesAndDeletionsWaitWithinTheirDeadline) {
  tempDir tmp;
  const std::string from = tmp.join("from"), to = tmp.join("to"), doomed = tmp.join("doomed");
  enum class op { renameHeldSource, renameOntoHeldTarget, remove };
  struct row {
    const char* what;
    op kind;
    std::chrono::milliseconds hold;
    std::chrono::milliseconds patience;
    bool done;
  };
  const row rows[] = {
      {"rename of a held file, no patience", op::renameHeldSource, 5000ms, 0ms, false},
      {"rename of a held file, let go in time", op::renameHeldSource, 300ms, 2000ms, true},
      {"rename of a held file, held too long", op::renameHeldSource, 5000ms, 400ms, false},
      {"replacing a held file, no patience", op::renameOntoHeldTarget, 5000ms, 0ms, false},
      {"replacing a held file, let go in time", op::renameOntoHeldTarget, 300ms, 2000ms, true},
      {"replacing a held file, held too long", op::renameOntoHeldTarget, 5000ms, 400ms, false},
      {"deleting a held file, no patience", op::remove, 5000ms, 0ms, false},
      {"deleting a held file, let go in time", op::remove, 300ms, 2000ms, true},
      {"deleting a held file, held too long", op::remove, 5000ms, 400ms, false},
  };
  // The holder lives inside the loop body, so its file is free again before the next row removes
  // and rewrites all three files.
  for (const auto& r : rows) {
    // The results are dropped because a missing file is reported as an error, and on the first
    // pass none of the three exists.
    for (const auto& p : {from, to, doomed}) (void)platform::removeFile(p);
    write(from, "new");
    write(to, "old");
    write(doomed, "x");
    const std::string& heldPath =
        r.kind == op::renameHeldSource ? from : r.kind == op::renameOntoHeldTarget ? to : doomed;
    heldFile held(heldPath, r.hold);
    ASSERT_TRUE(held) << r.what;

    const auto started = steady_clock::now();
    // Zero patience becomes a default deadline, the same as leaving the argument out. Otherwise
    // the deadline is counted from the moment the clock is read, so 400 ms of patience ends long
    // before a 5000 ms hold.
    const platform::deadline until = r.patience.count() ? started + r.patience
                                                        : platform::deadline{};
    const error err = r.kind == op::remove ? platform::removeFile(doomed, until)
                                           : platform::renameReplace(from, to, until);
    const double took = secondsSince(started);
    EXPECT_EQ(!err, r.done) << r.what << ": " << err.text();
    if (r.done) {
      // The 300 ms hold begins slightly before the clock is read, so the measured time can be a
      // little shorter than 300 ms. The limit of 0.2 s leaves room for that and still rules out an
      // operation that didn't wait.
      EXPECT_GE(took, 0.2) << r.what << ": it cannot be done before the holder lets go";
    } else if (r.patience.count()) {
      // The patience in these rows is 400 ms, and 0.38 s allows for coarse timers. The upper limit
      // of 3.0 s lies below the 5 s hold, so waiting for the holder instead of the deadline would
      // fail.
      EXPECT_GE(took, 0.38) << r.what << ": gave up before its deadline";
      EXPECT_LT(took, 3.0) << r.what << ": went on past its deadline";
    }
    if (r.kind == op::remove) {
      EXPECT_EQ(exists(doomed), !r.done) << r.what;
    } else {
      // A rename that worked has used up its source, while a refused one must leave it in place.
      EXPECT_EQ(exists(from), !r.done) << r.what;
    }
  }
}

// Only a file in the way is worth waiting for. A missing one fails at once, even with a deadline,
// and the limit of 1 s covers both calls together.
TEST(HeldFiles, OtherFailuresAreNotWaitedFor) {
  tempDir tmp;
  const auto started = steady_clock::now();
  EXPECT_TRUE(platform::renameReplace(tmp.join("missing"), tmp.join("to"),
                                      platform::patienceFromNow()));
  EXPECT_TRUE(platform::removeFile(tmp.join("missing"), platform::patienceFromNow()));
  EXPECT_LT(secondsSince(started), 1.0);
}

// A file that another program holds without sharing its writing or its
// deletion: each refusal says what was being done and to which path, then
// gives the system's description of the sharing violation.
TEST(HeldFiles, RefusalsNameTheOperationAndThePath) {
  tempDir tmp;
  const std::string held = tmp.join("segura.ttf"), other = tmp.join("outra.ttf");
  write(held, "x");
  const std::string args[] = {held, "60"};
  auto holder = app::startProcess(besideTests("hold_file.exe"), args);
  ASSERT_TRUE(holder) << holder.error().text();
  // Ended before the directory is removed.
  const scopeExit endHolder([&] { (void)holder->waitFor(0ms); });
  // Held once a writer that shares everything is refused.
  const auto writeRefused = [&] {
    // This open shares everything, so a refusal can come only from the sharing mode of the other
    // process.
    const win::handle h(CreateFileW(win::wide(held).get(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Other errors don't count as held. The error is read before the handle's destructor can run
    // and change it.
    return !h && GetLastError() == ERROR_SHARING_VIOLATION;
  };
  ASSERT_TRUE(eventually(writeRefused, childTimeLimit)) << "hold_file.exe never held the file";

  // Windows words its messages in the system's language, so the expected text is built from the
  // error code instead of being written out.
  const std::string violation = win::systemError(ERROR_SHARING_VIOLATION).text();
  struct row {
    const char* what;
    error err;
    std::string doing;
  };
  // The three operations run while this array is being filled, with the file held throughout. They
  // pass no deadline, so each is refused without waiting.
  const row rows[] = {
      {"delete", platform::removeFile(held), "delete \"" + held + "\""},
      {"rename", platform::renameReplace(held, other),
       "rename \"" + held + "\" to \"" + other + "\""},
      {"create over it", errorOf(platform::createTruncate(held)), "create \"" + held + "\""},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(r.err) << r.what;
    EXPECT_EQ(r.err.text(), r.doing + ": " + violation) << r.what;
  }
  EXPECT_TRUE(exists(held));
}

TEST(HeldFiles, ReplaceFileReplacesAHeldFileAndLeavesNoTemporaryFile) {
  tempDir tmp;
  const std::string path = tmp.join("dados.json");
  write(path, "\"old\"");
  {
    heldFile held(path, 300ms);
    ASSERT_TRUE(held);
    // No error is expected here: the holder lets go after 300 ms, and the replacement then goes
    // through.
    EXPECT_FALSE(
        platform::replaceFile(path, bytesOf("\"new\""), ".write-", platform::patienceFromNow()));
  }
  EXPECT_EQ(platform::readFile(path).value_or(""), "\"new\"");

  {
    heldFile held(path, 5000ms);
    ASSERT_TRUE(held);
    const auto started = steady_clock::now();
    // Here the deadline of 300 ms passes long before the 5000 ms hold, so an error is expected.
    // The content checked afterwards must still be what the first block wrote.
    EXPECT_TRUE(
        platform::replaceFile(path, bytesOf("\"newer\""), ".write-", started + 300ms));
  }
  EXPECT_EQ(platform::readFile(path).value_or(""), "\"new\"");
  const platform::dirListing listed = platform::listDir(tmp.path());
  EXPECT_FALSE(listed.err) << listed.err.text();
  // One entry means that neither the successful nor the failed replacement left its temporary file
  // behind.
  EXPECT_EQ(listed.size(), 1u);
  for (const auto& e : listed.entries) EXPECT_EQ(e.name, "dados.json");
}

// The catalog over a recording driver, with its own files held.
class HeldCatalogFiles : public catalogTest {};

TEST_F(HeldCatalogFiles, ActivationWaitsForAHeldCatalogFile) {
  auto c = open();
  // The file has to exist before it can be held, since the holder opens only existing files.
  put("ativas.json", "{}");
  heldFile held(path("ativas.json"), 300ms);
  ASSERT_TRUE(held);
  const auto bytes = minimalFont("Segurada");
  bytesReader body(bytes);
  const auto v = c->activate(body, "");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_NE(content("ativas.json").find(v->ID), std::string::npos);
}

TEST_F(HeldCatalogFiles, DeactivationWaitsForAHeldFontFile) {
  auto c = open();
  const auto bytes = minimalFont("Removida");
  bytesReader body(bytes);
  const auto v = c->activate(body, "");
  ASSERT_TRUE(v) << v.error().text();
  const std::string stored = v->ID + v->Ext;
  {
    heldFile held(path(stored), 300ms);
    ASSERT_TRUE(held);
    EXPECT_FALSE(c->deactivate(v->ID));
  }
  EXPECT_FALSE(exists(path(stored))) << "the stored file waits for the next start otherwise";
  // With its only font deactivated, the catalog file must be back to an empty object.
  EXPECT_EQ(content("ativas.json"), "{}");
}

TEST_F(HeldCatalogFiles, ACatalogFileHeldTooLongFailsTheActivationWithinTheBound) {
  auto c = open();
  put("ativas.json", "{}");
  heldFile held(path("ativas.json"), 10000ms);
  ASSERT_TRUE(held);
  const auto bytes = minimalFont("Travada");
  bytesReader body(bytes);
  const auto started = steady_clock::now();
  const auto v = c->activate(body, "");
  const double took = secondsSince(started);
  ASSERT_FALSE(v);
  // The lower limit shows that the activation kept trying for about two seconds before it gave up,
  // and the upper one that it didn't wait out the 10 s hold.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0) << "one bound for the whole call, not one per file";
  EXPECT_EQ(content("ativas.json"), "{}");
  // Either the font driver was never called or its last call took a font away, so a failed
  // activation leaves no font added in the session.
  EXPECT_TRUE(os.calls().empty() || os.calls().back().starts_with("remove"));
}

class HeldKeyFile : public serviceTest {};

TEST_F(HeldKeyFile, PairingWaitsForAHeldKeyFile) {
  // The starting content gives the holder a file to open and the last check something to compare
  // with: after pairing, the file must no longer be an empty list.
  writeKeysFile("[]");
  heldFile held(keysPath(), 300ms);
  ASSERT_TRUE(held);
  const std::string token = pairToken(transport::direct);
  EXPECT_FALSE(token.empty());
  EXPECT_NE(keysFile().value_or(""), "[]");
}

}  // namespace
}  // namespace velunara::testing
