// Files on Windows. Paths arrive as UTF-8 and are converted to UTF-16 here;
// handles are opened without inheritance (no SECURITY_ATTRIBUTES) and share
// read, write and delete access, so that renaming or deleting a file that
// another handle holds behaves as on POSIX.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/windows/base_windows.h"

namespace velunara::platform {

namespace {

using win::lastError;
using win::systemError;

HANDLE native(const fileHandle& h) { return reinterpret_cast<HANDLE>(h.get()); }

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Caps one system call's transfer to what a DWORD holds comfortably.
constexpr std::size_t maxTransfer = 1 << 30;

// A new handle, or the system error code of the failure.
std::expected<fileHandle, DWORD> openRaw(const std::string& path, DWORD access,
                                         DWORD disposition) {
  const auto w = win::wide(path);
  if (!w) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_NAME));
  const HANDLE h = CreateFileW(w.get(), access, shareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
  return fileHandle(reinterpret_cast<std::intptr_t>(h));
}

std::expected<file, error> openPath(std::string_view operation, const std::string& path,
                                    DWORD access, DWORD disposition) {
  auto h = openRaw(path, access, disposition);
  if (!h) return std::unexpected(fileError(operation, path, systemError(h.error())));
  return file(std::move(*h), path);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Every transfer names its offset in an OVERLAPPED. On a handle opened for
// synchronous access, as all of ours are, ReadFile and WriteFile then still
// wait until they are done, and work at that offset whatever the handle's
// file pointer says. They move the pointer too, but nothing reads it:
// `file` keeps its position itself, so readAt needs neither a lock nor a
// saved and restored pointer.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// One read of at most maxTransfer bytes at `offset`: the count, 0 at the
// end of the file, or the failure's code.
std::expected<DWORD, DWORD> readOnce(HANDLE h, std::uint64_t offset,
                                     std::span<std::uint8_t> out) {
  OVERLAPPED ov = at(offset);
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min(out.size(), maxTransfer));
  if (ReadFile(h, out.data(), want, &n, &ov)) return n;
  const DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF) return 0;
  return std::unexpected(code);
}

}  // namespace

void fileHandleTraits::close(type h) {
  win::keepingLastError([h] { CloseHandle(reinterpret_cast<HANDLE>(h)); });
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

error file::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    OVERLAPPED ov = at(position_);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(data.size(), maxTransfer));
    if (!WriteFile(native(h_), data.data(), want, &n, &ov)) {
      return fileError("write", path_, lastError());
    }
    position_ += n;
    data = data.subspan(n);
  }
  return {};
}

std::expected<std::size_t, error> file::read(std::span<std::uint8_t> out) {
  const auto n = readOnce(native(h_), position_, out);
  if (!n) return std::unexpected(fileError("read", path_, systemError(n.error())));
  position_ += *n;
  return *n;
}

std::expected<std::size_t, error> file::readAt(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = readOnce(native(h_), offset + done, out.subspan(done));
    if (!n) return std::unexpected(fileError("read", path_, systemError(n.error())));
    if (*n == 0) break;  // end of file
    done += *n;
  }
  return done;
}

error file::flush() {
  if (!FlushFileBuffers(native(h_))) return fileError("flush", path_, lastError());
  return {};
}

error file::close() {
  if (!h_) return {};
  if (!CloseHandle(reinterpret_cast<HANDLE>(h_.release()))) {
    return fileError("close", path_, lastError());
  }
  return {};
}

std::expected<std::optional<file>, error> createNew(const std::string& path) {
  auto h = openRaw(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  if (h) return std::optional<file>(file(std::move(*h), path));
  if (h.error() == ERROR_FILE_EXISTS || h.error() == ERROR_ALREADY_EXISTS) return std::nullopt;
  return std::unexpected(fileError("create", path, systemError(h.error())));
}

std::expected<file, error> openRead(const std::string& path) {
  return openPath("open", path, GENERIC_READ, OPEN_EXISTING);
}

std::expected<file, error> createTruncate(const std::string& path) {
  return openPath("create", path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}

std::expected<std::optional<std::string>, error> readFileIfExists(const std::string& path) {
  auto h = openRaw(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) {
    // A missing directory on the way means a missing file too.
    if (h.error() == ERROR_FILE_NOT_FOUND || h.error() == ERROR_PATH_NOT_FOUND) {
      return std::nullopt;
    }
    return std::unexpected(fileError("open", path, systemError(h.error())));
  }
  file f(std::move(*h), path);
  auto content = readAll(f);
  if (!content) return std::unexpected(content.error());
  return std::optional<std::string>(std::move(*content));
}

namespace {

// Windows' answers while another program holds the file (or the file to be
// replaced) without sharing its deletion, or while a deleted file is still
// held open by someone.
bool heldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (a Windows call that returns FALSE and sets the last error
// on failure) until it succeeds, fails for another reason, or `until` has
// passed. The pauses grow from 10 ms to 200 ms: a scanner is usually done
// within a few milliseconds, a backup tool may take longer.
template <class Attempt>
error patiently(deadline until, Attempt attempt) {
  using namespace std::chrono;
  milliseconds pause{10};
  for (;;) {
    if (attempt()) return {};
    const DWORD code = GetLastError();
    const auto now = steady_clock::now();
    if (!heldByAnother(code) || now >= until) return systemError(code);
    const auto left = duration_cast<milliseconds>(until - now) + milliseconds(1);
    Sleep(static_cast<DWORD>(std::min(pause, left).count()));
    pause = std::min(pause * 2, milliseconds(200));
  }
}

}  // namespace

error renameReplace(const std::string& from, const std::string& to, deadline patientUntil) {
  const auto wf = win::wide(from), wt = win::wide(to);
  if (!wf || !wt) return renameError(from, to, systemError(ERROR_INVALID_NAME));
  if (error err = patiently(patientUntil, [&] {
        return MoveFileExW(wf.get(), wt.get(), MOVEFILE_REPLACE_EXISTING) != 0;
      })) {
    return renameError(from, to, err);
  }
  return {};
}

error removeFile(const std::string& path, deadline patientUntil) {
  const auto w = win::wide(path);
  if (!w) return fileError("delete", path, systemError(ERROR_INVALID_NAME));
  if (error err = patiently(patientUntil, [&] { return DeleteFileW(w.get()) != 0; })) {
    return fileError("delete", path, err);
  }
  return {};
}

namespace {

// 0 when `path` is a directory; ERROR_ALREADY_EXISTS when something else
// stands there; otherwise the lookup's error.
DWORD dirState(const wchar_t* path) {
  const DWORD attrs = GetFileAttributesW(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) return GetLastError();
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
}

}  // namespace

error makeDirs(const std::string& path) {
  const auto w = win::wide(path);
  if (!w) return fileError("create directory", path, systemError(ERROR_INVALID_NAME));
  const DWORD state = dirState(w.get());
  if (state == 0) return {};
  if (state == ERROR_ALREADY_EXISTS) {
    return fileError("create directory", path, systemError(state));
  }

  std::string trimmed = path;
  while (trimmed.size() > 1 && isSeparator(trimmed.back())) trimmed.pop_back();
  const std::size_t sep = trimmed.find_last_of("\\/");
  // Stop at the top: no parent, a root separator, or a drive ("C:").
  if (sep != std::string::npos && sep != 0 && !(sep == 2 && trimmed[1] == ':')) {
    if (error err = makeDirs(trimmed.substr(0, sep))) return err;
  }
  const auto wt = win::wide(trimmed);
  if (!CreateDirectoryW(wt.get(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have made it meanwhile.
    if (dirState(wt.get()) == 0) return {};
    return fileError("create directory", trimmed, systemError(code));
  }
  return {};
}

dirListing listDir(const std::string& dir) {
  dirListing out;
  const auto fail = [&](DWORD code) {
    out.err = fileError("list directory", dir, systemError(code));
  };
  const auto w = win::wide(joinPath(dir, "*"));
  if (!w) {
    fail(ERROR_INVALID_NAME);
    return out;
  }
  WIN32_FIND_DATAW data;
  const win::findHandle find(
      FindFirstFileExW(w.get(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find) {
    const DWORD code = GetLastError();
    // An empty directory (a drive's root has no "." or "..").
    if (code != ERROR_FILE_NOT_FOUND) fail(code);
    return out;
  }
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      out.entries.push_back({win::narrow(name),
                     (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    }
    if (!FindNextFileW(find.get(), &data)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) fail(code);
      break;
    }
  }
  return out;
}

}  // namespace velunara::platform
