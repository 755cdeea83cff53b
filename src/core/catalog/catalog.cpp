#include "core/catalog/catalog.h"

#include <algorithm>
#include <cstdint>

#include "core/catalog/records.h"
#include "platform/platform.h"

namespace velunara {

namespace {

// Splits an entry name at its last '.', which starts the extension.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

bool fontExtension(std::string_view ext) { return ext == ".ttf" || ext == ".otf"; }

// Generations come from one counter for the whole process, so that a list
// stored for one catalog is never taken for another's.
std::uint64_t nextGeneration() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

catalog::catalog(std::string dir, driver& fontTable)
    : dir(std::move(dir)), os(fontTable), gen(nextGeneration()) {}

void catalog::changed() { gen.store(nextGeneration(), std::memory_order_release); }

error catalog::closedError() {
  return error::make("O conector está encerrando.");
}

bool isFontFileName(std::string_view name) {
  const auto [base, ext] = splitExtension(name);
  return fontExtension(ext) && validID(base);
}

std::string catalog::fontPath(const font& f) const {
  return platform::joinPath(dir, f.ID + f.Ext);
}

std::expected<std::unique_ptr<catalog>, error> openCatalog(const std::string& dir,
                                                           driver& fontTable) {
  if (error err = platform::makeDirs(dir)) return std::unexpected(err);
  auto c = std::make_unique<catalog>(dir, fontTable);

  auto text = platform::readFileIfExists(platform::joinPath(dir, catalogFileName));
  if (!text) return std::unexpected(text.error());
  if (*text) {
    auto decoded = decodeCatalog(**text);
    if (!decoded || !*decoded) {
      return std::unexpected(error::make("A lista local de fontes está danificada."));
    }
    c->wanted = std::move(**decoded);
  }

  // Every entry is checked before any font is registered, so a bad file
  // leaves the session untouched.
  for (const auto& [id, f] : c->wanted) {
    if (!validID(id) || f.ID != id || !fontExtension(f.Ext)) {
      return std::unexpected(error::make("Entrada inválida na lista de fontes."));
    }
  }

  // Remove first: a registration left over from an earlier run of this
  // session would otherwise be counted twice and outlive our stop. Every
  // remove comes before the first add: Wine's font table searches all its
  // fonts on each call, and at start the removes find nothing, so made while
  // the table is still empty they cost little, where made font by font each
  // would search every font added before it (a large catalog's start was
  // quadratic). Windows makes the same calls either way.
  std::vector<std::string> paths;
  paths.reserve(c->wanted.size());
  for (const auto& [id, f] : c->wanted) paths.push_back(c->fontPath(f));
  for (const auto& path : paths) (void)fontTable.remove(path);
  auto path = paths.begin();
  for (const auto& [id, f] : c->wanted) {
    if (!fontTable.add(*path++)) c->live.insert(id);
  }
  if (!c->live.empty()) fontTable.notify();

  // Sweep what earlier runs left behind: fonts no longer wanted and the
  // temporary files of interrupted uploads and writes. A tidy-up, like the
  // removals in it, so a listing that fails (its err) is ignored: what it
  // did list is swept, the rest waits for the next start, and refusing to
  // open over it would keep every wanted font out of the session.
  const platform::dirListing listed = platform::listDir(dir);
  for (const auto& entry : listed.entries) {
    if (entry.isDir) continue;
    const auto [base, ext] = splitExtension(entry.name);
    const bool strayFont =
        validID(base) && fontExtension(ext) && !c->wanted.contains(std::string(base));
    if (!strayFont && !entry.name.starts_with(fontTempPrefix) && !entry.name.starts_with(writeTempPrefix)) {
      continue;
    }
    const std::string path = platform::joinPath(dir, entry.name);
    if (validID(base)) (void)fontTable.remove(path);
    (void)platform::removeFile(path);
  }
  return c;
}

error catalog::persist(platform::deadline patientUntil) {
  encodeCatalog(wanted, persistBuffer);
  return platform::replaceFile(
      platform::joinPath(dir, catalogFileName),
      {reinterpret_cast<const std::uint8_t*>(persistBuffer.data()), persistBuffer.size()},
      writeTempPrefix, patientUntil);
}

std::vector<view> catalog::list() { return snapshot().views; }

catalog::listing catalog::snapshot() {
  std::lock_guard lock(mu);
  listing out;
  out.generation = gen.load(std::memory_order_relaxed);
  out.views.reserve(wanted.size());
  for (const auto& [id, f] : wanted) {
    out.views.push_back(toView(f, live.contains(id)));
  }
  // std::string compares bytes as unsigned values: no locale, no folding.
  std::sort(out.views.begin(), out.views.end(),
            [](const view& a, const view& b) { return a.Family < b.Family; });
  return out;
}

void catalog::close() {
  std::lock_guard lock(mu);
  closed = true;
  for (const auto& id : live) {
    if (auto it = wanted.find(id); it != wanted.end()) (void)os.remove(fontPath(it->second));
  }
  if (!live.empty()) {
    os.notify();
    live.clear();
    changed();
  }
}

}  // namespace velunara
