// File operations built on the platform's primitives alone, the same on
// every platform.
#include "platform/platform.h"

#include <utility>
#include <vector>

namespace velunara::platform {

namespace {

// `path` in double quotes. A NUL byte, which no file name holds but a
// caller's text may, is written as \0: the text may go on to interfaces
// that would end it there.
void appendQuoted(std::string& out, std::string_view path) {
  out += '"';
  for (const char c : path) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  out += '"';
}

error describe(std::string text, const error& system) {
  text += ": ";
  text += system.text();
  return error::wrap(std::move(text), system);
}

}  // namespace

error fileError(std::string_view operation, std::string_view path, const error& system) {
  std::string text(operation);
  text += ' ';
  appendQuoted(text, path);
  return describe(std::move(text), system);
}

error renameError(std::string_view from, std::string_view to, const error& system) {
  std::string text = "rename ";
  appendQuoted(text, from);
  text += " to ";
  appendQuoted(text, to);
  return describe(std::move(text), system);
}

std::expected<std::string, error> readAll(file& f) {
  std::string out;
  // On the heap: MinGW threads have small stacks.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = f.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::expected<std::string, error> readFile(const std::string& path) {
  auto f = openRead(path);
  if (!f) return std::unexpected(f.error());
  return readAll(*f);
}

std::expected<tempFile, error> tempFile::create(std::string_view dir, std::string_view prefix) {
  // Give up after many collisions rather than loop for ever on a directory
  // that refuses every name.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t r = 0;
    if (error err = randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r})) {
      return std::unexpected(err);
    }
    std::string path = joinPath(dir, std::string(prefix) + std::to_string(r));
    auto made = createNew(path);
    if (!made) return std::unexpected(made.error());
    if (*made) return tempFile(std::move(**made), std::move(path));
  }
  return std::unexpected(error::make("Não foi possível criar um arquivo temporário."));
}

tempFile::tempFile(tempFile&& o) noexcept
    : handle(std::move(o.handle)),
      path_(std::exchange(o.path_, std::string())),
      cleanUpBy_(o.cleanUpBy_) {}

tempFile::~tempFile() {
  (void)handle.close();
  if (!path_.empty()) (void)removeFile(path_, cleanUpBy_.value_or(patienceFromNow()));
}

error tempFile::commit(const std::string& target, deadline patientUntil) {
  error err = renameReplace(path_, target, patientUntil);
  if (!err) path_.clear();
  return err;
}

error replaceFile(const std::string& path, std::span<const std::uint8_t> bytes,
                  std::string_view tempPrefix, deadline patientUntil) {
  auto temp = tempFile::create(dirOf(path), tempPrefix);
  if (!temp) return temp.error();
  temp->cleanUpBy(patientUntil);
  error err = temp->handle.write(bytes);
  if (!err) err = temp->handle.flush();
  // Closed whatever happened; the first failure is the one reported.
  const error closeErr = temp->handle.close();
  if (err) return err;
  if (closeErr) return closeErr;
  return temp->commit(path, patientUntil);
}

std::string dirOf(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return ".";
  // Keep the separator of a root: "/" or a drive's "C:\".
  if (sep == 0) return std::string(path.substr(0, 1));
  if (sep == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, sep));
}

}  // namespace velunara::platform
