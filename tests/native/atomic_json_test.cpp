/*
 * Checks that writing a text to a file either replaces the target completely or leaves what was
 * there, with no `.write-` temporary behind in both cases. The tests work in a temporary directory
 * of their own, call atomicJSON and then look at the target and at the directory listing. The
 * texts come from the catalog and string list encoders or are given literally. Failures are
 * provoked through the file system: a directory in the way, a missing directory and, on Unix, a
 * limit on file size.
 */
#include "core/catalog/atomic_json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/catalog/records.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

#if defined(__unix__)
#include <sys/resource.h>

#include <csignal>
#endif

namespace velunara {
namespace {

using testing::tempDir;

// Names in `dir` that an interrupted or failed atomicJSON would leave.
std::vector<std::string> writeLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : platform::listDir(dir)) {
    if (e.name.starts_with(".write-")) out.push_back(e.name);
  }
  return out;
}

// A failed read is recorded without ending the test; the empty text it returns then also fails the
// caller's comparison, as no caller expects an empty file.
std::string readOrDie(const std::string& path) {
  auto got = platform::readFile(path);
  EXPECT_TRUE(got) << path << ": " << (got ? "" : got.error().text());
  return got ? *got : std::string();
}

TEST(AtomicJSON, WritesTheEncodingExactly) {
  tempDir dir;
  const std::string path = dir.join("ativas.json");
  const std::string id(64, 'c');
  std::map<std::string, font> fonts{{id, {id, "A&B", ".ttf", ""}}};

  std::string text;
  encodeCatalog({}, text);
  ASSERT_FALSE(atomicJSON(path, text));
  EXPECT_EQ(readOrDie(path), "{}");

  // Replaces the existing file; no trailing newline.
  encodeCatalog(fonts, text);
  ASSERT_FALSE(atomicJSON(path, text));
  EXPECT_EQ(readOrDie(path),
            R"({")" + id + R"(":{"id":")" + id + R"(","family":"A\u0026B","ext":".ttf"}})");

  encodeStringList({"k1", "k2"}, text);
  ASSERT_FALSE(atomicJSON(path, text));
  EXPECT_EQ(readOrDie(path), R"(["k1","k2"])");

  EXPECT_TRUE(writeLeftovers(dir.path()).empty());
  // Only the target remains in the directory.
  EXPECT_EQ(platform::listDir(dir.path()).size(), 1u);
}

TEST(AtomicJSON, RelativeToTheDirectoryOfThePath) {
  tempDir dir;
  ASSERT_FALSE(platform::makeDirs(dir.join("sub")));
  const std::string path = platform::joinPath(dir.join("sub"), "navegadores.json");
  ASSERT_FALSE(atomicJSON(path, "[]"));
  EXPECT_EQ(readOrDie(path), "[]");
  EXPECT_TRUE(writeLeftovers(dir.join("sub")).empty());
  EXPECT_EQ(platform::listDir(dir.path()).size(), 1u);  // nothing beside sub
}

TEST(AtomicJSON, RenameFailureLeavesWhatWasThereAndNoTemporary) {
  // A directory standing where the file should go: the rename cannot
  // replace it, whoever runs the test.
  tempDir dir;
  const std::string path = dir.join("ativas.json");
  ASSERT_FALSE(platform::makeDirs(path));
  // The inner file keeps the directory from being empty and gives the test something whose
  // survival it can check.
  ASSERT_FALSE(atomicJSON(platform::joinPath(path, "inner.json"), "\"kept\""));

  const error err = atomicJSON(path, "\"new\"");
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.text().empty());
  EXPECT_EQ(readOrDie(platform::joinPath(path, "inner.json")), "\"kept\"");
  EXPECT_TRUE(writeLeftovers(dir.path()).empty());
  EXPECT_TRUE(writeLeftovers(path).empty());
}

TEST(AtomicJSON, MissingDirectoryFails) {
  tempDir dir;
  const std::string path = platform::joinPath(dir.join("absent"), "ativas.json");
  EXPECT_TRUE(atomicJSON(path, "\"x\""));
  // An empty listing shows that the missing directory was not created on the way to the failure.
  EXPECT_TRUE(platform::listDir(dir.path()).empty());
}

#if defined(__unix__)
// A file size limit makes the write itself fail, even for root.
TEST(AtomicJSON, WriteFailureKeepsTheOldFile) {
  tempDir dir;
  const std::string path = dir.join("ativas.json");
  ASSERT_FALSE(atomicJSON(path, "\"old\""));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write that passes the limit return
  // an error instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // The old text has 5 bytes and the new one 102, so 16 stops the new one. Only the soft limit is
  // lowered, because an unprivileged process could not raise the hard one again.
  tight.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const error err = atomicJSON(path, "\"" + std::string(100, 'x') + "\"");
  // Limit and handler belong to the whole process, so both are put back before the checks, which
  // may themselves write output.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(err);
  EXPECT_EQ(readOrDie(path), "\"old\"");
  EXPECT_TRUE(writeLeftovers(dir.path()).empty());
}
#endif

}  // namespace
}  // namespace velunara
