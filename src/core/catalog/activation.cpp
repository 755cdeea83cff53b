// Activation: one uploaded font file becomes an active font.
#include <memory>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/catalog/inspect.h"
#include "base/text/unicode.h"
#include "core/text/hex.h"
#include "platform/platform.h"

namespace velunara {

namespace {

// Large enough that the disk and the digest, not our loop, set the pace.
constexpr std::size_t copyChunk = 256 * 1024;

// The SHA-256 of a whole file, in lower-case hexadecimal.
std::expected<std::string, error> fileDigest(const std::string& path) {
  auto f = platform::openRead(path);
  if (!f) return std::unexpected(f.error());
  platform::sha256 h;
  std::vector<std::uint8_t> buf(copyChunk);
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.update(std::span(buf.data(), *n));
  }
  return hexLower(h.finish());
}

}  // namespace

std::expected<view, error> catalog::activate(reader& body, std::string_view name) {
  // Deletes itself however activation ends. Made before the catalog's lock
  // is taken, so that its clean-up runs after the lock is released and may
  // wait for a program that holds the file without holding anyone up.
  auto temp = platform::tempFile::create(dir, fontTempPrefix);
  if (!temp) return std::unexpected(temp.error());

  // One pass: each chunk goes to the file, then into the digest. One byte
  // past the limit is enough to refuse the upload.
  platform::sha256 digest;
  std::vector<std::uint8_t> buf(copyChunk);
  std::uint64_t copied = 0;
  while (copied <= sizeLimit) {
    const std::uint64_t room = sizeLimit + 1 - copied;
    const std::size_t want = room < buf.size() ? static_cast<std::size_t>(room) : buf.size();
    auto n = body.read(std::span(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const auto chunk = std::span<const std::uint8_t>(buf.data(), *n);
    if (error err = temp->handle.write(chunk)) return std::unexpected(err);
    digest.update(chunk);
    copied += *n;
  }
  if (copied > sizeLimit) return std::unexpected(sizeLimitError());

  auto found = inspect(temp->handle, static_cast<std::int64_t>(copied));
  if (!found) return std::unexpected(found.error());

  std::string family = found->family;
  if (family.empty()) family = unicode::trimWhiteSpace(name);
  if (family.empty()) family = defaultFamily;

  if (error err = temp->handle.flush()) return std::unexpected(err);
  if (error err = temp->handle.close()) return std::unexpected(err);

  font record{hexLower(digest.finish()), family, found->ext, found->menu};

  std::lock_guard lock(mu);
  if (closed) return std::unexpected(closedError());
  // One bound for every wait on held files while the lock is ours, so that
  // other requests never wait much longer than it for the catalog.
  const platform::deadline patientUntil = platform::patienceFromNow();
  const auto oldIt = wanted.find(record.ID);
  const bool wasWanted = oldIt != wanted.end();
  const font old = wasWanted ? oldIt->second : font{};
  if (wasWanted && live.contains(record.ID)) {
    return toView(old, true);
  }

  const std::string target = fontPath(record);
  if (temp->commit(target)) {
    // Windows refuses to replace a file it has registered; the same bytes
    // in place are as good as ours. Otherwise another program may be
    // holding one of the two files for a moment: wait for it.
    auto there = fileDigest(target);
    if (!there || *there != record.ID) {
      if (error renameErr = temp->commit(target, patientUntil)) {
        return std::unexpected(renameErr);
      }
    }
  }

  if (os.add(target)) {
    if (!wasWanted) (void)platform::removeFile(target, patientUntil);
    return std::unexpected(error::make("O Windows recusou a ativação desta fonte."));
  }

  wanted.insert_or_assign(record.ID, record);
  if (error err = persist(patientUntil)) {
    (void)os.remove(target);
    if (wasWanted) {
      wanted.insert_or_assign(record.ID, old);
    } else {
      wanted.erase(record.ID);
      (void)platform::removeFile(target, patientUntil);
    }
    return std::unexpected(err);
  }

  live.insert(record.ID);
  changed();
  os.notify();
  return toView(record, true);
}

}  // namespace velunara
