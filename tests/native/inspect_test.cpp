/*
 * Checks which font files inspect accepts, and the extension, family and menu names it reports for
 * them. Most fonts are built in memory as a list of tables, then damaged or given a false size,
 * and handed to inspect through a reader. A rejection must be the one shared error value, so the
 * helper that recognises it is used throughout. A counting reader that can also fail shows which
 * bytes are read and what a read error turns into. The last part runs the same function over font
 * files installed on the host, and skips those it cannot find.
 */
#include "core/catalog/inspect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/host_files.h"
#include "support/sfnt.h"

namespace velunara {
namespace {

using testing::buildFont;
using testing::memoryReaderAt;
using testing::minimalFont;
using testing::nameRecord;
using testing::nameTable;
using testing::sfntTable;

using bytes = std::vector<std::uint8_t>;

// Passes the true length as the size. Tests that need the size and the data to disagree call
// inspect directly.
std::expected<inspection, error> inspectBytes(const bytes& file) {
  return inspect(memoryReaderAt(file), static_cast<std::int64_t>(file.size()));
}

// The rejection must be the shared value itself, not a wrapper or a copy.
bool isTheNotAFontError(const std::expected<inspection, error>& r) {
  // The test for failure comes first because error() may not be called on a result that holds a
  // value.
  return !r && is(r.error(), notAFontError()) && !r.error().cause();
}

// Font files store numbers with the high byte first, so 0xFFFFFFF0 is written as FF FF FF F0.
// There is no bounds check: the four bytes from `at` must already exist.
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

void put16(bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Positions of the directory fields of table record i.
std::size_t recordOffsetField(std::size_t i) { return 12 + 16 * i + 8; }
// The directory follows a 12-byte header and has 16 bytes a record: tag, checksum, offset, length.
// The length of record 1 is thus at 12 + 16 + 12 = 40.
std::size_t recordLengthField(std::size_t i) { return 12 + 16 * i + 12; }

const std::vector<nameRecord> serra = {{.nameID = 1, .text = u"Serra"}};

// The cmap and head sizes are the smallest accepted: 3 and 53 bytes are refused below. The name
// table stays last, since some tests find it by counting back from the end of the file.
std::vector<sfntTable> basicTables(bytes name = nameTable(serra)) {
  return {{"cmap", bytes(4)}, {"head", bytes(54)}, {"name", std::move(name)}};
}

// The two names come from different records: the family is the full name, the menu is the family
// name.
TEST(Inspect, AcceptsAMinimalFont) {
  const auto r = inspectBytes(minimalFont("Serra", "Serra Negrito"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ext, ".ttf");
  EXPECT_EQ(r->family, "Serra Negrito");
  EXPECT_EQ(r->menu, "Serra");
}

TEST(Inspect, HeaderVersion) {
  // The version is four raw bytes. Those with a NUL are built with an explicit length, because a
  // plain literal would end at the first NUL.
  struct row { std::string version; const char* ext; };  // ext null: rejected
  const row rows[] = {
      {std::string("\x00\x01\x00\x00", 4), ".ttf"},
      {"true", ".ttf"},
      {"OTTO", ".otf"},
      {"ttcf", nullptr},  // collection
      {"wOFF", nullptr},
      {"wOF2", nullptr},
      {"typ1", nullptr},
      {"otto", nullptr},
      {std::string("\x00\x02\x00\x00", 4), nullptr},
  };
  for (const auto& r : rows) {
    const auto got = inspectBytes(minimalFont(serra, r.version));
    if (r.ext) {
      ASSERT_TRUE(got) << r.version;
      EXPECT_EQ(got->ext, r.ext) << r.version;
      EXPECT_EQ(got->family, "Serra") << r.version;
    } else {
      EXPECT_TRUE(isTheNotAFontError(got)) << r.version;
    }
  }
}

TEST(Inspect, StructuralRejections) {
  // Each rejection row starts from this accepted font and changes one thing, so a failure points
  // at the rule it names.
  const bytes good = minimalFont(serra);
  // The true length, for rows that cut the data but still claim the full size, so that the read
  // itself comes up short.
  const auto size = static_cast<std::int64_t>(good.size());
  // In the minimal font the tables are cmap, head, name; name ends the file.
  auto patched = [&](auto change) {
    // Works on a copy, which keeps `good` intact for the other rows.
    bytes b = good;
    change(b);
    return b;
  };
  auto withTables = [](std::vector<sfntTable> tables) { return buildFont(tables); };
  std::vector<sfntTable> extra = basicTables();
  // With the unknown table at the end, a size one byte short cuts into that table alone. This
  // shows that tables inspection has no use for are bounds-checked too.
  extra.push_back({"zzzz", bytes(8)});  // last in the file

  struct row {
    const char* what;
    bytes file;
    std::int64_t size;  // -2: the file's own length
    bool accepted;
  };
  // The marker has to differ from the sizes under test, and -1 is one of them.
  const std::int64_t own = -2;
  // Among repeated cmap records the last one counts, for better or worse. A name table that is too
  // short is refused even when a good one follows it.
  const row rows[] = {
      {"empty file", {}, own, false},
      {"11 bytes", bytes(good.begin(), good.begin() + 11), own, false},
      {"header only", bytes(good.begin(), good.begin() + 12), own, false},
      {"directory cut short", bytes(good.begin(), good.begin() + 12 + 16 * 3 - 1), size, false},
      {"numTables 0", buildFont(std::vector<sfntTable>{}), own, false},
      {"size one short of the last table", good, size - 1, false},
      {"size larger than the data", good, size + 1000, true},
      {"negative size", good, -1, false},
      {"most negative size", good, std::numeric_limits<std::int64_t>::min(), false},
      {"zero size", good, 0, false},
      {"unknown tag one byte past size", withTables(extra),
       static_cast<std::int64_t>(withTables(extra).size()) - 1, false},
      {"unknown tag ending at size", withTables(extra), own, true},
      {"offset and length of 2^32 - 1 each, size 2^32 - 1",
       patched([](bytes& b) { put32(b, recordOffsetField(0), 0xFFFFFFFF);
                              // The table would end at 0x1FFFFFFFE, far past the claimed size of
                              // 0xFFFFFFFF.
                              put32(b, recordLengthField(0), 0xFFFFFFFF); }),
       0xFFFFFFFF, false},
      {"offset and length of 2^32 - 1 each, size 2^33 - 2",
       patched([](bytes& b) { put32(b, recordOffsetField(0), 0xFFFFFFFF);
                              // The same end now equals the size, and a table may end exactly
                              // there.
                              put32(b, recordLengthField(0), 0xFFFFFFFF); }),
       0x1FFFFFFFE, true},  // never read: only the name table is
      {"offset + length wraps in 32 bits",
       patched([](bytes& b) { put32(b, recordOffsetField(0), 0xFFFFFFF0);
                              // The true end is 0x100000010. Added in 32 bits it would be 0x10,
                              // which looks as if it were inside the file, so the sum needs a
                              // wider type.
                              put32(b, recordLengthField(0), 0x20); }),
       own, false},
      {"cmap of 3 bytes", patched([](bytes& b) { put32(b, recordLengthField(0), 3); }), own, false},
      {"head of 53 bytes", patched([](bytes& b) { put32(b, recordLengthField(1), 53); }), own, false},
      {"without cmap", withTables({{"head", bytes(54)}, {"name", nameTable(serra)}}), own, false},
      {"without head", withTables({{"cmap", bytes(4)}, {"name", nameTable(serra)}}), own, false},
      {"without name", withTables({{"cmap", bytes(4)}, {"head", bytes(54)}}), own, false},
      {"tags compared byte for byte", withTables({{"CMAP", bytes(4)}, {"head", bytes(54)},
                                                  {"name", nameTable(serra)}}), own, false},
      {"later cmap of 2 bytes replaces a good one",
       withTables({{"cmap", bytes(4)}, {"head", bytes(54)}, {"name", nameTable(serra)},
                   {"cmap", bytes(2)}}), own, false},
      {"later cmap of 4 bytes replaces a short one",
       withTables({{"cmap", bytes(2)}, {"head", bytes(54)}, {"name", nameTable(serra)},
                   {"cmap", bytes(4)}}), own, true},
      {"name table of 5 bytes", withTables(basicTables(bytes(5))), own, false},
      {"short name table before a good one",
       withTables({{"name", bytes(5)}, {"cmap", bytes(4)}, {"head", bytes(54)},
                   {"name", nameTable(serra)}}), own, false},
      {"name table too short for its count",
       patched([](bytes& b) { put16(b, b.size() - nameTable(serra).size() + 2, 3); }), own, false},
      {"name table lies beyond the data, within size",
       bytes(good.begin(), good.end() - 1), size, false},
  };
  for (const auto& r : rows) {
    const std::int64_t s = r.size == own ? static_cast<std::int64_t>(r.file.size()) : r.size;
    // The reader knows only the bytes present, while the size is a separate claim. That lets a row
    // test either limit by itself.
    const auto got = inspect(memoryReaderAt(r.file), s);
    if (r.accepted) {
      EXPECT_TRUE(got) << r.what;
    } else {
      EXPECT_TRUE(isTheNotAFontError(got)) << r.what;
    }
  }
}

TEST(Inspect, TableCountLimit) {
  for (const std::size_t count : {4096u, 4097u}) {
    // Three real tables come first, so the font stays valid and the fillers only lengthen the
    // directory: 4093 of them for the accepted count of 4096.
    std::vector<sfntTable> tables = basicTables();
    while (tables.size() < count) tables.push_back({"zzzz", {}});
    const auto got = inspectBytes(buildFont(tables));
    if (count <= 4096) {
      ASSERT_TRUE(got) << count;
      EXPECT_EQ(got->family, "Serra");
    } else {
      EXPECT_TRUE(isTheNotAFontError(got)) << count;
    }
  }
}

TEST(Inspect, NameTableLengthLimits) {
  // 6 bytes with count 0: accepted without names.
  const auto empty = inspectBytes(buildFont(basicTables(nameTable({}))));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->family, "");
  EXPECT_EQ(empty->menu, "");

  // The limit is 4 MiB, 4194304 bytes; one byte more is refused.
  for (const std::size_t length : {std::size_t{4194304}, std::size_t{4194305}}) {
    bytes name = nameTable(serra);
    // The zeros added at the end leave the records and their strings where they were, so nothing
    // but the table's length changes.
    name.resize(length);
    const auto got = inspectBytes(buildFont(basicTables(name)));
    if (length == 4194304) {
      ASSERT_TRUE(got) << length;
      EXPECT_EQ(got->family, "Serra");
    } else {
      EXPECT_TRUE(isTheNotAFontError(got)) << length;
    }
  }
}

// Both names must come from the later table; nothing of the earlier one is kept or merged.
TEST(Inspect, LaterNameTableReplacesEarlier) {
  const std::vector<nameRecord> other = {{.nameID = 1, .text = u"Outra"}};
  const auto got = inspectBytes(buildFont(std::vector<sfntTable>{
      {"name", nameTable(serra)}, {"cmap", bytes(4)}, {"head", bytes(54)},
      {"name", nameTable(other)}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->family, "Outra");
  EXPECT_EQ(got->menu, "Outra");
}

// The rows pin down a score: 6 for a full name (ID 4), 4 for a typographic family (ID 16), 2 for a
// family (ID 1), plus 1 for English United States. The family takes the best of all three kinds,
// the menu only of IDs 16 and 1. A later record must score higher to win, so the first of two
// equals stays. Rows that set no language count as English United States.
TEST(Inspect, NameChoice) {
  // 512 UTF-16 units are 1024 bytes, the longest string that is used.
  const std::u16string n512(512, u'n');
  struct row {
    const char* what;
    // A record's `length` replaces the length its text would give, which is how rows declare odd
    // or overlong strings. Where a record should be skipped, the other one often scores lower: the
    // 1-byte "A" would win by 3 to 2 if it counted. "Longe" takes 10 bytes, so a length of 12 runs
    // past the table's end.
    std::vector<nameRecord> records;
    std::string family, menu;
  };
  // Text is decoded before control characters are removed and the ends trimmed. Were controls
  // removed first, the split surrogate pair would join into one character instead of giving two
  // U+FFFD. A blank record must not raise the best score either: at 7 it would shut out "Tarde",
  // which has 6.
  const row rows[] = {
      {"full name for the family, family name for the menu",
       {{.nameID = 1, .text = u"Serra"}, {.nameID = 4, .text = u"Serra Negrito"}},
       "Serra Negrito", "Serra"},
      {"typographic family (4) beats an English family (3)",
       {{.nameID = 16, .text = u"Serra", .languageID = 0x0416},
        {.nameID = 1, .text = u"Serra Text"}},
       "Serra", "Serra"},
      {"equal scores: the first wins",
       {{.nameID = 1, .text = u"Primeira"}, {.nameID = 1, .text = u"Segunda"}},
       "Primeira", "Primeira"},
      {"English United States adds one",
       {{.nameID = 1, .text = u"Fam\u00EDlia", .languageID = 0x0416},
        {.nameID = 1, .text = u"Family"}},
       "Family", "Family"},
      {"full name in another language (6) beats typographic in English (5)",
       {{.nameID = 16, .text = u"Typo"}, {.nameID = 4, .text = u"Completo", .languageID = 0x0416}},
       "Completo", "Typo"},
      {"family and menu chosen independently",
       {{.nameID = 4, .text = u"Full"}, {.nameID = 1, .text = u"Fam"}, {.nameID = 16, .text = u"Typo"}},
       "Full", "Typo"},
      {"full name alone gives no menu", {{.nameID = 4, .text = u"Full"}}, "Full", ""},
      {"blank records leave the scores alone",
       {{.nameID = 4, .text = u"   "}, {.nameID = 4, .text = u"\t\x01\x7F\u3000"},
        {.nameID = 1, .text = u"Fam", .languageID = 0x0416},
        {.nameID = 4, .text = u"Tarde", .languageID = 0x0416}},
       "Tarde", "Fam"},
      {"Macintosh platform only",
       {{.nameID = 1, .text = u"Mac", .platformID = 1, .encodingID = 0}}, "", ""},
      {"platform 0 is used, platform 2 is not",
       {{.nameID = 4, .text = u"ISO", .platformID = 2}, {.nameID = 1, .text = u"Uni", .platformID = 0}},
       "Uni", "Uni"},
      {"other name IDs are skipped",
       {{.nameID = 2, .text = u"Regular"}, {.nameID = 6, .text = u"PS-Name"}, {.nameID = 17, .text = u"Sub"}},
       "", ""},
      {"control characters removed wherever they stand",
       {{.nameID = 1, .text = u"Serra\tNeg\x7Fra\x1F"}}, "SerraNegra", "SerraNegra"},
      {"white space trimmed at the ends only",
       {{.nameID = 1, .text = u"\u3000\u00A0 Serra \u2003 Negra\u2029\u0085"}}, "Serra \u2003 Negra", "Serra \u2003 Negra"},
      {"trimmed after filtering",
       {{.nameID = 1, .text = u"\x01 Serra \x02"}}, "Serra", "Serra"},
      {"a lone surrogate becomes U+FFFD",
       {{.nameID = 1, .text = u"Ab\xD800" u"c"}}, "Ab\uFFFD" "c", "Ab\uFFFD" "c"},
      {"a surrogate pair is one character",
       {{.nameID = 1, .text = u"X\xD83D\xDE00"}}, "X\U0001F600", "X\U0001F600"},
      {"a control between surrogates breaks the pair",
       {{.nameID = 1, .text = u"\xD83D\x0009\xDE00"}}, "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"non-ASCII text", {{.nameID = 1, .text = u"Ca\u00E7\u00E3o \u65E5\u672C"}}, "Ca\u00E7\u00E3o \u65E5\u672C",
       "Ca\u00E7\u00E3o \u65E5\u672C"},
      {"1024 bytes are used",
       {{.nameID = 1, .text = n512}}, std::string(512, 'n'), std::string(512, 'n')},
      {"1025 bytes are skipped",
       {{.nameID = 1, .text = n512 + u"x", .length = 1025}, {.nameID = 1, .text = u"Curto", .languageID = 0}},
       "Curto", "Curto"},
      {"a 1-byte string decodes to nothing and is skipped",
       {{.nameID = 1, .text = u"A", .length = 1}, {.nameID = 1, .text = u"B", .languageID = 0}},
       "B", "B"},
      {"an odd last byte is ignored",
       {{.nameID = 1, .text = u"AB", .length = 3}}, "A", "A"},
      {"a zero length string is skipped",
       {{.nameID = 4, .text = u"", .length = 0}, {.nameID = 1, .text = u"Depois"}}, "Depois", "Depois"},
      {"a string past the table's end is skipped",
       {{.nameID = 1, .text = u"Antes", .languageID = 0},
        {.nameID = 4, .text = u"Longe", .length = 12}},
       "Antes", "Antes"},
  };
  for (const auto& r : rows) {
    const auto got = inspectBytes(minimalFont(r.records));
    // A font without a usable name is still accepted, with both names empty.
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(got->family, r.family) << r.what;
    EXPECT_EQ(got->menu, r.menu) << r.what;
  }
}

// Counts what inspection reads, and fails reads at or beyond `failFrom`.
class watchedReader : public readerAt {
 public:
  // The default limit is so high that ordinary reads do not fail, which leaves a pure counter.
  explicit watchedReader(bytes b, std::uint64_t failFrom = UINT64_MAX)
      : inner_(std::move(b)), failFrom_(failFrom) {}
  std::expected<std::size_t, error> readAt(std::uint64_t offset,
                                           std::span<std::uint8_t> out) const override {
    // The end of the read decides: one that stops exactly at the limit succeeds, and one that
    // crosses it fails whole, without a partial result.
    if (offset + out.size() > failFrom_) return std::unexpected(error::make("falha de leitura"));
    const auto n = inner_.readAt(offset, out);
    // Failed reads add nothing to the count.
    if (n) bytesRead += *n;
    return n;
  }
  // Mutable because readAt is const in the interface, yet has to count.
  mutable std::uint64_t bytesRead = 0;

 private:
  memoryReaderAt inner_;
  std::uint64_t failFrom_;
};

TEST(Inspect, ReadsOnlyHeaderDirectoryAndNameTable) {
  const bytes name = nameTable(serra);
  const bytes file = buildFont(std::vector<sfntTable>{
      {"glyf", bytes(1 << 20)}, {"cmap", bytes(4)}, {"head", bytes(54)}, {"name", name}});
  const watchedReader reader(file);
  const auto got = inspect(reader, static_cast<std::int64_t>(file.size()));
  ASSERT_TRUE(got);
  // The header, four directory records and the name table make 76 bytes plus the names. The
  // megabyte of glyf data must not show up, nor may a part be read twice.
  EXPECT_EQ(reader.bytesRead, 12 + 4 * 16 + name.size());
}

TEST(Inspect, FailedReadIsARejection) {
  const bytes file = minimalFont(serra);
  // The name table ends the file, so its start is found from the end.
  const std::uint64_t nameStart = file.size() - nameTable(serra).size();
  // The limits hit the header, the directory, which begins at byte 12, and the name table after
  // its first byte. Each must give the shared error, with the reader's own error not attached as a
  // cause.
  for (const std::uint64_t failFrom : {std::uint64_t{0}, std::uint64_t{20}, nameStart + 1}) {
    const auto got = inspect(watchedReader(file, failFrom), static_cast<std::int64_t>(file.size()));
    EXPECT_TRUE(isTheNotAFontError(got)) << "reads fail from " << failFrom;
  }
}

// Real fonts from Debian packages, read through the platform's files.
struct realFont {
  const char* path;
  const char* ext;  // null: rejected
  const char* family;
  const char* menu;
};

class RealFontFile : public ::testing::TestWithParam<realFont> {};

TEST_P(RealFontFile, Inspects) {
  const realFont& r = GetParam();
  const std::string path = testing::hostFile(r.path);
  // An absent font skips the test instead of failing it, so the suite also runs on hosts without
  // these packages.
  if (path.empty()) GTEST_SKIP() << r.path << " not found (Debian font packages missing)";
  auto f = platform::openRead(path);
  ASSERT_TRUE(f) << f.error().text();
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
  const auto got = inspect(*f, size);
  if (!r.ext) {
    EXPECT_TRUE(isTheNotAFontError(got));
    return;
  }
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ext, r.ext);
  EXPECT_EQ(got->family, r.family);
  EXPECT_EQ(got->menu, r.menu);
  // Positioned reads leave the file's own position at the start.
  std::uint8_t first[4];
  const auto n = f->read(first);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 4u);
  // A version of "true" also gives ".ttf" but would fail this check, so a font added to the list
  // must start with OTTO or 00 01 00 00.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first), 4),
            got->ext == ".otf" ? std::string("OTTO") : std::string("\0\1\0\0", 4));
}

INSTANTIATE_TEST_SUITE_P(
    Debian, RealFontFile,
    ::testing::Values(
        realFont{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", ".ttf", "DejaVu Sans",
                 "DejaVu Sans"},
        realFont{"/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf", ".otf",
                 "Cantarell Regular", "Cantarell"},
        realFont{"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", nullptr, "", ""}),
    [](const ::testing::TestParamInfo<realFont>& info) {
      // Test names may hold only letters, digits and underscores and must be unique.
      // "DejaVuSans.ttf" becomes "DejaVuSansttf"; two paths with the same file name would clash.
      const std::string p = info.param.path;
      std::string name;
      for (const char c : p.substr(p.rfind('/') + 1)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

}  // namespace
}  // namespace velunara
