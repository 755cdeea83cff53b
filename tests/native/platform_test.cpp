/*
 * Exercises the platform layer's path, file, directory, hashing and random-byte calls, with each
 * test that touches files working in a tempDir of its own. Results come in two shapes whose truth
 * values run opposite ways: an `error` is true on failure, so success is ASSERT_FALSE, while a
 * std::expected is true when it holds a value. writeFile sets up the files and readFile or
 * readOrDie fetches them back, so a fault in those shows up in many tests at once. What differs by
 * system, such as separators, permission bits and error codes, is chosen by the preprocessor or
 * kept in paired columns.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text/hex.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include "platform/windows/base_windows.h"
#else
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/base_posix.h"
#endif
#if defined(__unix__)
#include <sys/resource.h>

#include <csignal>
#endif

namespace velunara::platform {
namespace {

using testing::tempDir;

// The span borrows the string's memory, so the string must live until the call that takes the span
// has returned. Its length is that of the view, so NUL bytes inside a std::string are passed on
// too.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns the first failure of create, write or close, and a false `error` when all three succeed.
// An existing file is already cut to nothing by the time the write can fail, so its old content is
// lost then.
error writeFile(const std::string& path, std::string_view content) {
  auto f = createTruncate(path);
  if (!f) return f.error();
  if (error err = f->write(bytesOf(content))) return err;
  return f->close();
}

TEST(JoinPath, UsesThePlatformSeparator) {
#if defined(_WIN32)
  EXPECT_EQ(joinPath("C:\\a", "b"), "C:\\a\\b");
  // A root already ends in its separator, so no second one is added.
  EXPECT_EQ(joinPath("C:\\", "b"), "C:\\b");
#else
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/", "b"), "/b");
#endif
  // An empty directory adds no separator: "b" stays a relative name and does not become "/b", a
  // name in the root.
  EXPECT_EQ(joinPath("", "b"), "b");
}

// Keeps all fifty owners alive in `open`, so that the names have to differ while the files exist
// side by side; the directory then goes from 50 entries to 0 when the owners are destroyed.
TEST(TempFile, ExclusiveDistinctFilesUnderThePrefixGoneWithTheirOwner) {
  tempDir dir;
  std::set<std::string> paths;
  std::vector<tempFile> open;
  for (int i = 0; i < 50; ++i) {
    auto t = tempFile::create(dir.path(), ".write-");
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_TRUE(t->handle);
    // The extra 1 skips the separator between the directory and the name.
    const std::string name = t->path().substr(dir.path().size() + 1);
    ASSERT_TRUE(name.starts_with(".write-")) << name;
    // ".write-" is 7 characters long, so ".write-123" leaves "123".
    const std::string digits = name.substr(7);
    EXPECT_FALSE(digits.empty());
    EXPECT_LE(digits.size(), 10u) << name;
    EXPECT_TRUE(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << name;
    EXPECT_TRUE(paths.insert(t->path()).second) << "name given twice: " << name;
    ASSERT_FALSE(t->handle.write(bytesOf("x")));
#if !defined(_WIN32)
    struct stat st{};
    ASSERT_EQ(::stat(t->path().c_str(), &st), 0);
    // The mask 0777 drops the file type bits from st_mode; 0600 means that only the owner may read
    // and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
#endif
    // The move must hand over the duty to delete. `t` is destroyed at the end of each pass and the
    // vector moves its elements when it grows, so a moved-from tempFile that still deleted its
    // file would spoil the count of 50 below.
    open.push_back(std::move(*t));  // still open: deleted all the same
  }
  EXPECT_EQ(listDir(dir.path()).size(), 50u);
  open.clear();
  EXPECT_EQ(listDir(dir.path()).size(), 0u);
  // A missing directory is not created on the way; the call fails.
  EXPECT_FALSE(tempFile::create(dir.join("absent"), ".font-"));
}

// The inner block ends the tempFile's life before the last checks, so they also show that its
// destructor leaves a committed file alone.
TEST(TempFile, CommittedFileStaysInPlace) {
  tempDir dir;
  const std::string target = dir.join("alvo");
  ASSERT_FALSE(writeFile(target, "old"));
  {
    auto t = tempFile::create(dir.path(), ".write-");
    ASSERT_TRUE(t);
    ASSERT_FALSE(t->handle.write(bytesOf("new")));
    // Windows does not let a file be renamed while it is open without delete sharing, so the
    // handle is closed before the commit.
    ASSERT_FALSE(t->handle.close());
    ASSERT_FALSE(t->commit(target));
    // A second commit reports an error, and the checks below show that it does no harm to the
    // target.
    EXPECT_TRUE(t->commit(target)) << "nothing is left to commit";
  }
  EXPECT_EQ(readFile(target).value_or(""), "new");
  // One entry means that the temporary name is gone and the old target was replaced, not kept
  // beside the new one.
  EXPECT_EQ(listDir(dir.path()).size(), 1u);
}

// The table has no branch by system, so both separators count everywhere, even mixed in one path.
// A root keeps its separator: "C:\\ativas.json" gives "C:\\", since plain "C:" means the drive's
// current directory on Windows. A bare name gives ".".
TEST(DirOf, Table) {
  struct row { const char* path; const char* want; };
  const row rows[] = {
      {"a/b/ativas.json", "a/b"},
      {"ativas.json", "."},
      {"/ativas.json", "/"},
      {"C:\\Users\\x\\ativas.json", "C:\\Users\\x"},
      {"C:\\ativas.json", "C:\\"},
      {"C:/dir\\mixed/f", "C:/dir\\mixed"},
      {"\\\\server\\share\\f", "\\\\server\\share"},
  };
  for (const auto& r : rows) EXPECT_EQ(dirOf(r.path), r.want) << r.path;
}

TEST(File, ReadAtLeavesThePositionAlone) {
  tempDir dir;
  const std::string path = dir.join("data");
  ASSERT_FALSE(writeFile(path, "0123456789"));
  auto f = openRead(path);
  ASSERT_TRUE(f) << f.error().text();

  std::uint8_t buf[4];
  ASSERT_EQ(f->read(std::span(buf, 2)).value(), 2u);  // position 2
  EXPECT_EQ(std::string(buf, buf + 2), "01");

  // `want` is the number of bytes expected. The file has 10 and the buffer takes 4, so offset 8
  // yields 10 - 8 = 2 bytes, and offsets at or past the end yield 0 bytes without an error.
  struct row { std::uint64_t offset; std::size_t want; const char* bytes; };
  const row rows[] = {
      {6, 4, "6789"},
      {8, 2, "89"},   // fewer only at the end
      {10, 0, ""},
      {1000, 0, ""},
      {0, 4, "0123"},
  };
  for (const auto& r : rows) {
    auto n = f->readAt(r.offset, buf);
    ASSERT_TRUE(n) << r.offset;
    EXPECT_EQ(*n, r.want) << r.offset;
    // Only the first *n bytes are compared, because the rest of buf may still hold what an earlier
    // row read.
    EXPECT_EQ(std::string(buf, buf + *n), r.bytes) << r.offset;
  }
  // The sequential read goes on where it stood.
  ASSERT_EQ(f->read(std::span(buf, 3)).value(), 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "234");
}

// Guards the write position against readAt. Had the two-byte read at offset 1 left the position at
// 3, "gh" would land on "de" and the file would read "abcghf".
TEST(File, WritesGoOnWhereTheyStoppedWhateverReadAtRead) {
  tempDir dir;
  auto t = tempFile::create(dir.path(), ".font-");
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->handle.write(bytesOf("abcdef")));
  std::uint8_t buf[16];
  ASSERT_EQ(t->handle.readAt(1, std::span(buf, 2)).value(), 2u);
  EXPECT_EQ(std::string(buf, buf + 2), "bc");
  ASSERT_FALSE(t->handle.write(bytesOf("gh")));
  // Reading at the end is a success with 0 bytes, not an error.
  EXPECT_EQ(t->handle.read(buf).value(), 0u) << "the position is at the end";
  // The buffer is larger than the 8 bytes in the file, so *n has to bound the comparison.
  const auto n = t->handle.readAt(0, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, buf + *n), "abcdefgh");
}

// Four threads share one open file and read it only by offset. Each has its own buffer and
// generator; `content` is only read, and `wrong` is atomic. The fixed seeds make the offsets the
// same on every run.
TEST(File, ReadAtFromSeveralThreadsAtOnce) {
  tempDir dir;
  const std::string path = dir.join("data");
  std::string content(64 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // i * 131 alone would repeat every 256 bytes; adding i / 256 shifts each block by one, so
    // content[0] is 0 but content[256] is 1, and a read from the wrong block can be noticed.
    content[i] = static_cast<char>(i * 131 + i / 256);
  }
  ASSERT_FALSE(writeFile(path, content));
  auto f = openRead(path);
  ASSERT_TRUE(f) << f.error().text();

  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    // `seed` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them, thanks to the join below.
    readers.emplace_back([&, seed] {
      std::minstd_rand next(seed);
      std::uint8_t buf[97];
      for (int i = 0; i < 400; ++i) {
        const std::size_t at = next() % content.size();
        // The length is 1 to 97, capped at what is left: at offset 65530 only 6 of the 65536 bytes
        // remain. A shorter read than `want` is therefore always wrong.
        const std::size_t want =
            std::min<std::size_t>(1 + next() % sizeof buf, content.size() - at);
        const auto n = f->readAt(at, std::span(buf, want));
        // A failed read gives an empty view, so the missing value is never dereferenced.
        const std::string_view got(reinterpret_cast<char*>(buf), n ? *n : 0);
        // Mismatches are counted here and checked once after the join, so the worker threads make
        // no test assertions themselves.
        if (!n || got != std::string_view(content).substr(at, want)) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  // The sequential position was never moved.
  std::uint8_t first[3];
  ASSERT_EQ(f->read(first).value(), 3u);
  EXPECT_EQ(std::string(first, first + 3), content.substr(0, 3));
}

// One write call and one readAt call must each carry all 307200 bytes; a call that stopped after
// part of them would fail the size or content check.
TEST(File, WriteThenReadBackThroughTheSameHandle) {
  tempDir dir;
  auto t = tempFile::create(dir.path(), ".font-");
  ASSERT_TRUE(t);
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(t->handle.write(bytesOf(big)));
  ASSERT_FALSE(t->handle.flush());
  std::string back(big.size(), '\0');
  auto n = t->handle.readAt(0, {reinterpret_cast<std::uint8_t*>(back.data()), back.size()});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(back, big);
  EXPECT_FALSE(t->handle.close());
  EXPECT_FALSE(t->handle.close());  // a second close does nothing
  // Closing the handle does not delete the file: it can still be read by its path while `t` lives.
  EXPECT_EQ(readFile(t->path()).value(), big);
}

// The second content is the shorter one on purpose: without the cut, "new" written over "long
// content" would leave "newg content".
TEST(File, CreateTruncateCutsAnExistingFile) {
  tempDir dir;
  const std::string path = dir.join("f");
  ASSERT_FALSE(writeFile(path, "long content"));
  ASSERT_FALSE(writeFile(path, "new"));
  EXPECT_EQ(readFile(path).value(), "new");
}

// readFileIfExists answers on two levels: the outer expected is false on an error, the inner
// optional is empty when there is no file. readFile has no such middle case, so the same absence
// is an error there.
TEST(ReadFile, MissingFiles) {
  tempDir dir;
  const std::string missing = dir.join("absent.json");
  auto maybe = readFileIfExists(missing);
  ASSERT_TRUE(maybe) << maybe.error().text();
  EXPECT_FALSE(maybe->has_value());
  // A missing parent directory counts as a missing file too.
  maybe = readFileIfExists(platform::joinPath(dir.join("nodir"), "x"));
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(maybe->has_value());

  auto whole = readFile(missing);
  ASSERT_FALSE(whole);
  EXPECT_FALSE(whole.error().text().empty());
  EXPECT_FALSE(openRead(missing));

  // Puts an empty file at the path that was missing. It must now count as present with the text
  // "", so the first * opens the expected and the second the optional.
  ASSERT_FALSE(writeFile(missing, ""));
  maybe = readFileIfExists(missing);
  ASSERT_TRUE(maybe && maybe->has_value());
  EXPECT_EQ(**maybe, "");

  // A path with a NUL byte is refused, never cut short to another file.
  const std::string withNul = missing + std::string(1, '\0') + "x";
  // `missing` exists by now, so a path cut at the NUL would name a real file and both calls would
  // succeed.
  EXPECT_FALSE(readFileIfExists(withNul));
  EXPECT_FALSE(createTruncate(withNul));
}

// The system's own description of a failure: of an errno on POSIX, of a
// system error code on Windows.
std::string systemText([[maybe_unused]] int posixCode, [[maybe_unused]] unsigned long windowsCode) {
#if defined(_WIN32)
  return win::systemError(windowsCode).text();
#else
  return posix::systemError(posixCode).text();
#endif
}

// Windows' codes as <winerror.h> names them; this file is also built where
// that header does not exist.
constexpr unsigned long fileNotFound = 2, pathNotFound = 3, accessDenied = 5,
                        invalidName = 123, alreadyExists = 183;

// Adds the quotes but escapes nothing; the row with a NUL byte passes its escaped spelling itself.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// Drops the value, so that calls with different result types fit one std::function<error()>. A
// success becomes a false `error`, which the loop's ASSERT_TRUE then catches.
template <class T>
error errorOf(const std::expected<T, error>& e) {
  return e ? error() : e.error();
}

// Every error of the file system says what was being done and to which
// path, then gives the system's description, which it wraps.
TEST(FileErrors, NameTheOperationAndThePath) {
  tempDir dir;
  const std::string missing = dir.join("absent.ttf"), noDir = dir.join("nodir"),
                    inNoDir = joinPath(noDir, "f"), other = dir.join("other"),
                    plain = dir.join("plain");
  ASSERT_FALSE(writeFile(plain, "x"));
  // Stays open for the last row, which writes through it; the rows capture it and the paths by
  // reference, so these must outlive the table.
  auto readOnly = openRead(plain);
  ASSERT_TRUE(readOnly) << readOnly.error().text();

  // Each row carries the codes of both systems and systemText picks one. They do not map one to
  // one: Windows tells a missing file from a missing directory on the way, where POSIX gives
  // ENOENT for both.
  struct row {
    const char* what;
    std::function<error()> run;
    std::string doing;  // the operation and its path(s)
    int posixCode;
    unsigned long windowsCode;
  };
  const row rows[] = {
      {"open a missing file", [&] { return errorOf(openRead(missing)); },
       "open " + quoted(missing), ENOENT, fileNotFound},
      {"read a missing file whole", [&] { return errorOf(readFile(missing)); },
       "open " + quoted(missing), ENOENT, fileNotFound},
      {"create in a missing directory", [&] { return errorOf(createTruncate(inNoDir)); },
       "create " + quoted(inNoDir), ENOENT, pathNotFound},
      {"delete a missing file", [&] { return removeFile(missing); },
       "delete " + quoted(missing), ENOENT, fileNotFound},
      {"rename a missing file", [&] { return renameReplace(missing, other); },
       "rename " + quoted(missing) + " to " + quoted(other), ENOENT, fileNotFound},
      {"list a missing directory", [&] { return listDir(noDir).err; },
       "list directory " + quoted(noDir), ENOENT, pathNotFound},
      {"make a directory where a file is", [&] { return makeDirs(plain); },
       "create directory " + quoted(plain), ENOTDIR, alreadyExists},
      // Shown as \0, so that the text reaches a message box whole.
      {"create with a NUL byte in the path",
       [&] { return errorOf(createTruncate(missing + std::string(1, '\0') + "x")); },
       "create " + quoted(missing + "\\0x"), EINVAL, invalidName},
      {"write to a file opened for reading",
       [&] { return readOnly->write(bytesOf("y")); }, "write " + quoted(plain), EBADF,
       accessDenied},
  };
  for (const auto& r : rows) {
    const error err = r.run();
    ASSERT_TRUE(err) << r.what;
    const std::string system = systemText(r.posixCode, r.windowsCode);
    // For the first row this is open, the quoted path of absent.ttf, a colon and a space, then the
    // system's text. cause() below must give that last part alone.
    EXPECT_EQ(err.text(), r.doing + ": " + system) << r.what;
    EXPECT_EQ(err.cause().text(), system) << r.what;
  }

  // A temporary file's error names the file it tried to create.
  const auto temp = tempFile::create(noDir, ".font-");
  ASSERT_FALSE(temp);
  const std::string& text = temp.error().text();
  // The quote is left open because the generated part of the name follows the prefix; `end` starts
  // with the closing quote.
  const std::string start = "create \"" + joinPath(noDir, ".font-");
  const std::string end = "\": " + systemText(ENOENT, pathNotFound);
  // The strict size comparison requires at least one character between the two parts, so an error
  // naming just the prefix would not pass.
  EXPECT_TRUE(text.starts_with(start) && text.ends_with(end) &&
              text.size() > start.size() + end.size())
      << text;
}

// A directory must not be taken for a missing file: the outer expected is false, where absence
// would give an empty optional.
TEST(ReadFile, ADirectoryIsAnError) {
  tempDir dir;
  EXPECT_FALSE(readFileIfExists(dir.path()));
}

TEST(RenameReplace, ReplacesAnExistingFile) {
  tempDir dir;
  const std::string from = dir.join("from"), to = dir.join("to");
  ASSERT_FALSE(writeFile(from, "new"));
  ASSERT_FALSE(writeFile(to, "old"));
  ASSERT_FALSE(renameReplace(from, to));
  EXPECT_EQ(readFile(to).value(), "new");
  // value() throws if the lookup itself failed, so only a real absence passes.
  EXPECT_FALSE(readFileIfExists(from).value().has_value());
  EXPECT_TRUE(renameReplace(from, to));  // the source is gone now
}

// Names in `dir` that an interrupted or failed replaceFile would leave.
std::vector<std::string> writeLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be listed yields no names here, so an empty result says something only
  // about a directory that exists.
  for (const auto& e : listDir(dir)) {
    // The prefix has to match the one that the tests pass to replaceFile.
    if (e.name.starts_with(".write-")) out.push_back(e.name);
  }
  return out;
}

// A failed read is recorded as a test failure, but the test goes on with an empty string.
std::string readOrDie(const std::string& path) {
  auto got = readFile(path);
  EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error().text());
  return got ? *got : std::string();
}

TEST(ReplaceFile, WritesTheBytesExactly) {
  tempDir dir;
  const std::string path = dir.join("ativas.json");
  const std::string id(64, 'c');

  // There is no target yet, so this first call covers creation; the later ones cover replacement.
  ASSERT_FALSE(replaceFile(path, bytesOf("{}"), ".write-"));
  EXPECT_EQ(readOrDie(path), "{}");

  // Replaces the existing file; nothing is added, not even a newline.
  const std::string catalogText =
      R"({")" + id + R"(":{"id":")" + id + R"(","family":"A\u0026B","ext":".ttf"}})";
  ASSERT_FALSE(replaceFile(path, bytesOf(catalogText), ".write-"));
  EXPECT_EQ(readOrDie(path), catalogText);

  // Shorter than the text before it, so any tail left from the old content would show.
  ASSERT_FALSE(replaceFile(path, bytesOf(R"(["k1","k2"])"), ".write-"));
  EXPECT_EQ(readOrDie(path), R"(["k1","k2"])");

  EXPECT_TRUE(writeLeftovers(dir.path()).empty());
  // Only the target remains in the directory.
  EXPECT_EQ(listDir(dir.path()).size(), 1u);
}

TEST(ReplaceFile, RelativeToTheDirectoryOfThePath) {
  tempDir dir;
  ASSERT_FALSE(makeDirs(dir.join("sub")));
  const std::string path = joinPath(dir.join("sub"), "navegadores.json");
  ASSERT_FALSE(replaceFile(path, bytesOf("[]"), ".write-"));
  EXPECT_EQ(readOrDie(path), "[]");
  // Both directories are checked: sub for temporaries, and its parent for anything but sub.
  EXPECT_TRUE(writeLeftovers(dir.join("sub")).empty());
  EXPECT_EQ(listDir(dir.path()).size(), 1u);  // nothing beside sub
}

TEST(ReplaceFile, RenameFailureLeavesWhatWasThereAndNoTemporary) {
  // A directory standing where the file should go: the rename cannot
  // replace it, whoever runs the test.
  tempDir dir;
  const std::string path = dir.join("ativas.json");
  ASSERT_FALSE(makeDirs(path));
  // Gives the directory some content, so the checks below can tell that the failed call left it
  // untouched.
  ASSERT_FALSE(replaceFile(joinPath(path, "inner.json"), bytesOf("\"kept\""), ".write-"));

  const error err = replaceFile(path, bytesOf("\"new\""), ".write-");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.text().empty());
  EXPECT_EQ(readOrDie(joinPath(path, "inner.json")), "\"kept\"");
  EXPECT_TRUE(writeLeftovers(dir.path()).empty());
  // A temporary could be left beside the target or inside it, so both places are searched.
  EXPECT_TRUE(writeLeftovers(path).empty());
}

TEST(ReplaceFile, MissingDirectoryFails) {
  tempDir dir;
  const std::string path = joinPath(dir.join("absent"), "ativas.json");
  EXPECT_TRUE(replaceFile(path, bytesOf("\"x\""), ".write-"));
  // An empty listing also shows that the missing parent was not created.
  EXPECT_TRUE(listDir(dir.path()).empty());
}

#if defined(__unix__)
// A file size limit makes the write itself fail, even for root.
TEST(ReplaceFile, WriteFailureKeepsTheOldFile) {
  tempDir dir;
  const std::string path = dir.join("ativas.json");
  // Written before the limit is set, so there is an old file to lose.
  ASSERT_FALSE(replaceFile(path, bytesOf("\"old\""), ".write-"));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
  // an error that replaceFile can report.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  tight.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  // 102 bytes with the quotes, well over the limit of 16.
  const std::string big = "\"" + std::string(100, 'x') + "\"";
  const error err = replaceFile(path, bytesOf(big), ".write-");
  // The limit and the signal handler belong to the whole process, so both are put back before the
  // checks and before any later test writes a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(err);
  EXPECT_EQ(readOrDie(path), "\"old\"");
  EXPECT_TRUE(writeLeftovers(dir.path()).empty());
}
#endif

TEST(RemoveFile, RemovesAndReportsAbsence) {
  tempDir dir;
  const std::string path = dir.join("f");
  ASSERT_FALSE(writeFile(path, "x"));
  EXPECT_FALSE(removeFile(path));
  EXPECT_FALSE(readFileIfExists(path).value().has_value());
  // Unlike readFileIfExists, removeFile treats an absent file as an error.
  EXPECT_TRUE(removeFile(path));
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  tempDir dir;
  const std::string deep = joinPath(joinPath(dir.join("a"), "b"), "c");
  ASSERT_FALSE(makeDirs(deep));
  ASSERT_FALSE(makeDirs(deep));  // existing is fine
  ASSERT_FALSE(writeFile(joinPath(deep, "f"), "x"));
#if !defined(_WIN32)
  struct stat st{};
  ASSERT_EQ(::stat(dir.join("a").c_str(), &st), 0);
  // Looks at `a`, which was made only as a parent of the path asked for, so the owner-only mode
  // must hold for parents too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // A file in the way is an error, as is a directory below it.
  ASSERT_FALSE(writeFile(dir.join("file"), "x"));
  // Only an existing directory is accepted; a file of that name is not.
  EXPECT_TRUE(makeDirs(dir.join("file")));
  EXPECT_TRUE(makeDirs(joinPath(dir.join("file"), "sub")));
}

TEST(ListDir, NamesAndKinds) {
  tempDir dir;
  ASSERT_FALSE(makeDirs(dir.join(".font-x")));
  ASSERT_FALSE(writeFile(dir.join("ativas.json"), "{}"));
  ASSERT_FALSE(writeFile(dir.join("não.txt"), ""));
  auto listed = listDir(dir.path());
  EXPECT_FALSE(listed.err);
  auto entries = listed.entries;
  // The order of a listing is not relied on. Sorted by bytes, '.' comes before 'a' and 'a' before
  // 'n', which fixes the indexes used below.
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, ".font-x");
  EXPECT_TRUE(entries[0].isDir);
  EXPECT_EQ(entries[1].name, "ativas.json");
  EXPECT_FALSE(entries[1].isDir);
  EXPECT_EQ(entries[2].name, "não.txt");

  const auto missing = listDir(dir.join("empty-not-there"));
  EXPECT_TRUE(missing.empty());
  // A missing directory and an empty one both list no entries; only `err` tells them apart.
  EXPECT_TRUE(missing.err);
  ASSERT_FALSE(makeDirs(dir.join("empty")));
  const auto empty = listDir(dir.join("empty"));
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.err);
}

TEST(SHA256, KnownVectors) {
  struct row { std::string in; const char* want; };
  const row rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& r : rows) {
    sha256 whole;
    whole.update(bytesOf(r.in));
    EXPECT_EQ(hexLower(whole.finish()), r.want) << r.in.size() << " bytes";

    // The same in uneven pieces, empty ones included.
    sha256 pieces;
    std::size_t at = 0, step = 0;
    while (at < r.in.size()) {
      // The sizes start with 0, 3822 and 3547, as 7919 % 4097 is 3822 and 15838 % 4097 is 3547,
      // each capped at what is left. "abc" is thus fed as 0 and then 3 bytes, and the empty input
      // reaches finish() without any update.
      const std::size_t n = std::min(r.in.size() - at, (step++ * 7919) % 4097);
      pieces.update(bytesOf(std::string_view(r.in).substr(at, n)));
      at += n;
    }
    EXPECT_EQ(hexLower(pieces.finish()), r.want) << r.in.size() << " bytes in pieces";
  }
}

TEST(RandomBytes, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_FALSE(randomBytes(a));
  ASSERT_FALSE(randomBytes(b));
  // Both arrays start as zeros, so a call that reported success without filling them would leave
  // them equal. Two honest 32-byte draws practically never match.
  EXPECT_NE(a, b);
  // Asking for no bytes is a success.
  EXPECT_FALSE(randomBytes({}));
}

}  // namespace
}  // namespace velunara::platform
