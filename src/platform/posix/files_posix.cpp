// Files on POSIX systems. Every descriptor is opened close-on-exec.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "platform/posix/base_posix.h"

namespace velunara::platform {

namespace {

using posix::lastError;
using posix::systemError;

// Paths reach open() as C strings; an embedded NUL would silently cut them.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

int fd(const fileHandle& h) { return static_cast<int>(h.get()); }

// A new descriptor, or the errno of the failure.
std::expected<fileHandle, int> openRaw(const std::string& path, int flags, mode_t mode) {
  if (hasNul(path)) return std::unexpected(EINVAL);
  for (;;) {
    const int d = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (d >= 0) return fileHandle(d);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<file, error> openPath(std::string_view operation, const std::string& path,
                                    int flags, mode_t mode) {
  auto d = openRaw(path, flags, mode);
  if (!d) return std::unexpected(fileError(operation, path, systemError(d.error())));
  return file(std::move(*d), path);
}

// Caps one system call's transfer so that the result fits ssize_t.
constexpr std::size_t maxTransfer = 1 << 30;

// Whether `offset` can be passed as an off_t; past that lies no file's end.
bool fitsOffset(std::uint64_t offset) {
  return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
}

// One read of at most maxTransfer bytes at `offset`, tried again when a
// signal interrupts it: the count, 0 at the end of the file, or the errno.
// Positioned, as every transfer here is: `file` keeps its position itself.
std::expected<std::size_t, int> readOnce(int d, std::uint64_t offset,
                                         std::span<std::uint8_t> out) {
  if (!fitsOffset(offset)) return 0;
  for (;;) {
    const ssize_t n = ::pread(d, out.data(), std::min(out.size(), maxTransfer),
                              static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

}  // namespace

void fileHandleTraits::close(type h) { ::close(static_cast<int>(h)); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

error file::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (!fitsOffset(position_ + data.size())) {
      return fileError("write", path_, systemError(EFBIG));
    }
    const ssize_t n = ::pwrite(fd(h_), data.data(), std::min(data.size(), maxTransfer),
                               static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path_, lastError());
    }
    position_ += static_cast<std::size_t>(n);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, error> file::read(std::span<std::uint8_t> out) {
  const auto n = readOnce(fd(h_), position_, out);
  if (!n) return std::unexpected(fileError("read", path_, systemError(n.error())));
  position_ += *n;
  return *n;
}

std::expected<std::size_t, error> file::readAt(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = readOnce(fd(h_), offset + done, out.subspan(done));
    if (!n) return std::unexpected(fileError("read", path_, systemError(n.error())));
    if (*n == 0) break;  // end of file
    done += *n;
  }
  return done;
}

error file::flush() {
  if (::fsync(fd(h_)) != 0) return fileError("flush", path_, lastError());
  return {};
}

error file::close() {
  if (!h_) return {};
  const int d = static_cast<int>(h_.release());
  // On Linux the descriptor is gone even when close reports EINTR, so it
  // is never retried.
  if (::close(d) != 0) return fileError("close", path_, lastError());
  return {};
}

std::expected<std::optional<file>, error> createNew(const std::string& path) {
  auto d = openRaw(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (d) return std::optional<file>(file(std::move(*d), path));
  if (d.error() == EEXIST) return std::nullopt;
  return std::unexpected(fileError("create", path, systemError(d.error())));
}

std::expected<file, error> openRead(const std::string& path) {
  return openPath("open", path, O_RDONLY, 0);
}

std::expected<file, error> createTruncate(const std::string& path) {
  return openPath("create", path, O_RDWR | O_CREAT | O_TRUNC, 0600);
}

std::expected<std::optional<std::string>, error> readFileIfExists(const std::string& path) {
  auto d = openRaw(path, O_RDONLY, 0);
  if (!d) {
    if (d.error() == ENOENT) return std::nullopt;
    return std::unexpected(fileError("open", path, systemError(d.error())));
  }
  file f(std::move(*d), path);
  auto content = readAll(f);
  if (!content) return std::unexpected(content.error());
  return std::optional<std::string>(std::move(*content));
}

// POSIX lets a file be renamed or deleted whoever holds it open: nothing to
// wait for.
error renameReplace(const std::string& from, const std::string& to, deadline) {
  if (hasNul(from) || hasNul(to)) return renameError(from, to, systemError(EINVAL));
  if (::rename(from.c_str(), to.c_str()) != 0) return renameError(from, to, lastError());
  return {};
}

error removeFile(const std::string& path, deadline) {
  if (hasNul(path)) return fileError("delete", path, systemError(EINVAL));
  if (::unlink(path.c_str()) != 0) return fileError("delete", path, lastError());
  return {};
}

namespace {

// 0 when `path` is a directory, else the errno that says why not (ENOTDIR
// for something else standing there).
int dirState(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

error makeDirs(const std::string& path) {
  if (hasNul(path)) return fileError("create directory", path, systemError(EINVAL));
  const int state = dirState(path);
  if (state == 0) return {};
  if (state == ENOTDIR) return fileError("create directory", path, systemError(ENOTDIR));

  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t sep = trimmed.find_last_of('/');
  if (sep != std::string::npos && sep != 0) {
    if (error err = makeDirs(trimmed.substr(0, sep))) return err;
  }
  if (::mkdir(trimmed.c_str(), 0700) != 0) {
    const int saved = errno;
    // Someone else may have made it meanwhile.
    if (dirState(trimmed) == 0) return {};
    return fileError("create directory", trimmed, systemError(saved));
  }
  return {};
}

dirListing listDir(const std::string& dir) {
  dirListing out;
  const auto fail = [&](int errnum) {
    out.err = fileError("list directory", dir, systemError(errnum));
    return out;
  };
  if (hasNul(dir)) return fail(EINVAL);
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return fail(errno);
  DIR* stream = ::fdopendir(d);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(d);
    return fail(saved);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) {
      const int saved = errno;
      ::closedir(stream);
      if (saved != 0) return fail(saved);
      return out;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // A symbolic link counts as what it is, not as its target.
      struct stat st;
      isDir = ::fstatat(d, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.entries.push_back({std::string(name), isDir});
  }
}

}  // namespace velunara::platform
