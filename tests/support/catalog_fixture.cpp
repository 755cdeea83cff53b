/*
 * Lets tests prepare a catalog directory by hand, open a real catalog over it and inspect what is
 * left on disk. Every file helper resolves names through path(), so put(), open() and content()
 * work on the same directory. A test that needs existing files calls put() or putDir() before
 * open(), while names() and exists() look at the directory afresh on each call.
 */
#include "support/catalog_fixture.h"

#include <algorithm>
#include <cstring>

#include "core/text/hex.h"
#include "platform/platform.h"

namespace velunara::testing {

std::expected<std::size_t, error> zerosReader::read(std::span<std::uint8_t> out) {
  // The minimum is taken in 64 bits, so a remainder larger than size_t is not cut before
  // comparing. Once nothing is left this returns 0.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  std::memset(out.data(), 0, n);
  left_ -= n;
  consumed += n;
  return n;
}

std::string catalogTest::path(std::string_view name) const {
  return platform::joinPath(dir(), name);
}

std::unique_ptr<catalog> catalogTest::open() {
  auto c = openCatalog(dir(), os);
  if (!c) {
    // Records a failure without ending the test, so the caller has to check for null before using
    // the catalog.
    ADD_FAILURE() << "openCatalog: " << c.error().text();
    return nullptr;
  }
  return std::move(*c);
}

void catalogTest::put(std::string_view name, std::string_view content) {
  // A fatal assertion leaves only this function; the calling test goes on.
  ASSERT_FALSE(platform::makeDirs(dir()));
  auto f = platform::createTruncate(path(name));
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_FALSE(f->write(std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size())));
  ASSERT_FALSE(f->close());
}

void catalogTest::putDir(std::string_view name) { ASSERT_FALSE(platform::makeDirs(path(name))); }

std::string catalogTest::content(std::string_view name) const {
  auto text = platform::readFileIfExists(path(name));
  // Missing, unreadable and empty files all give "", so use exists() to tell absence apart.
  return (text && *text) ? **text : std::string();
}

bool catalogTest::exists(std::string_view name) const {
  const auto all = names();
  return std::find(all.begin(), all.end(), name) != all.end();
}

std::vector<std::string> catalogTest::names() const {
  std::vector<std::string> out;
  // A listing that failed would pass every check of what is absent.
  const platform::dirListing listed = platform::listDir(dir());
  EXPECT_FALSE(listed.err) << "cannot list the catalog directory: " << listed.err.text();
  for (const auto& e : listed.entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// 64 characters is the length of a SHA-256 in hexadecimal.
std::string idOf(char digit) { return std::string(64, digit); }

std::string digestOf(const std::vector<std::uint8_t>& bytes) {
  platform::sha256 h;
  h.update(bytes);
  return hexLower(h.finish());
}

}  // namespace velunara::testing
