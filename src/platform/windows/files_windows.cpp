// Files on Windows. Paths arrive as UTF-8 and are converted to UTF-16 here;
// handles are opened without inheritance (no SECURITY_ATTRIBUTES) and share
// read, write and delete access, so that renaming or deleting a file that
// another handle holds behaves as on POSIX.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace velunara::platform {

namespace {

std::string narrow(const wchar_t* s, int length) {
  if (length <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, length, out.data(), n, nullptr, nullptr);
  return out;
}

// UTF-16 for the system; invalid UTF-8 becomes U+FFFD. A NUL byte has no
// place in a path and gives nullopt, so that the call fails instead of
// reaching a shorter path.
std::optional<std::wstring> widePath(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The system's own description of `code`, without its trailing line break.
error systemError(DWORD code) {
  wchar_t buf[1024];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buf, static_cast<DWORD>(std::size(buf)),
                                 nullptr);
  std::string text = narrow(buf, static_cast<int>(n));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return error::make(std::move(text));
}

error lastError() { return systemError(GetLastError()); }

HANDLE toHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Caps one system call's transfer to what a DWORD holds comfortably.
constexpr std::size_t maxTransfer = 1 << 30;

// A new handle, or the system error code of the failure.
std::expected<HANDLE, DWORD> openRaw(const std::string& path, DWORD access, DWORD disposition) {
  const auto w = widePath(path);
  if (!w) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_NAME));
  const HANDLE h = CreateFileW(w->c_str(), access, shareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(GetLastError());
  return h;
}

std::expected<file, error> openPath(const std::string& path, DWORD access, DWORD disposition) {
  const auto h = openRaw(path, access, disposition);
  if (!h) return std::unexpected(systemError(h.error()));
  return file(reinterpret_cast<std::intptr_t>(*h));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A positioned ReadFile on a handle opened for synchronous access moves the
// file position. readAt saves and restores it, and this lock keeps two
// readAt calls (which may run at once: they are const) from saving each
// other's intermediate positions.
std::mutex positionLock;

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out += '\\';
  out += name;
  return out;
}

error file::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(data.size(), maxTransfer));
    if (!WriteFile(toHandle(h_), data.data(), want, &n, nullptr)) return lastError();
    data = data.subspan(n);
  }
  return {};
}

std::expected<std::size_t, error> file::read(std::span<std::uint8_t> out) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min(out.size(), maxTransfer));
  if (!ReadFile(toHandle(h_), out.data(), want, &n, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(lastError());
  }
  return n;
}

std::expected<std::size_t, error> file::readAt(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const {
  const HANDLE h = toHandle(h_);
  const std::lock_guard lock(positionLock);
  LARGE_INTEGER saved{};
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &saved, FILE_CURRENT)) {
    return std::unexpected(lastError());
  }
  std::size_t done = 0;
  error err;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min(out.size() - done, maxTransfer));
    if (!ReadFile(h, out.data() + done, want, &n, &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_HANDLE_EOF) err = systemError(code);
      break;
    }
    if (n == 0) break;  // end of file
    done += n;
  }
  if (!SetFilePointerEx(h, saved, nullptr, FILE_BEGIN) && !err) err = lastError();
  if (err) return std::unexpected(err);
  return done;
}

error file::flush() {
  if (!FlushFileBuffers(toHandle(h_))) return lastError();
  return {};
}

error file::close() {
  if (h_ == invalid) return {};
  const HANDLE h = toHandle(h_);
  h_ = invalid;
  if (!CloseHandle(h)) return lastError();
  return {};
}

std::expected<tempFile, error> createTemp(std::string_view dir, std::string_view prefix) {
  // Give up after many collisions rather than loop for ever.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint32_t r = 0;
    if (error err = randomBytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r})) {
      return std::unexpected(err);
    }
    std::string path = joinPath(dir, std::string(prefix) + std::to_string(r));
    const auto h = openRaw(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (h) return tempFile{file(reinterpret_cast<std::intptr_t>(*h)), std::move(path)};
    if (h.error() != ERROR_FILE_EXISTS && h.error() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(systemError(h.error()));
    }
  }
  return std::unexpected(systemError(ERROR_FILE_EXISTS));
}

std::expected<file, error> openRead(const std::string& path) {
  return openPath(path, GENERIC_READ, OPEN_EXISTING);
}

std::expected<file, error> createTruncate(const std::string& path) {
  return openPath(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}

std::expected<std::optional<std::string>, error> readFileIfExists(const std::string& path) {
  const auto h = openRaw(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) {
    // A missing directory on the way means a missing file too.
    if (h.error() == ERROR_FILE_NOT_FOUND || h.error() == ERROR_PATH_NOT_FOUND) {
      return std::nullopt;
    }
    return std::unexpected(systemError(h.error()));
  }
  file f(reinterpret_cast<std::intptr_t>(*h));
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
  const auto wf = widePath(from), wt = widePath(to);
  if (!wf || !wt) return systemError(ERROR_INVALID_NAME);
  return patiently(patientUntil, [&] {
    return MoveFileExW(wf->c_str(), wt->c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  });
}

error removeFile(const std::string& path, deadline patientUntil) {
  const auto w = widePath(path);
  if (!w) return systemError(ERROR_INVALID_NAME);
  return patiently(patientUntil, [&] { return DeleteFileW(w->c_str()) != 0; });
}

namespace {

// 0 when `path` is a directory; ERROR_ALREADY_EXISTS when something else
// stands there; otherwise the lookup's error.
DWORD dirState(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return GetLastError();
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? 0 : ERROR_ALREADY_EXISTS;
}

}  // namespace

error makeDirs(const std::string& path) {
  const auto w = widePath(path);
  if (!w) return systemError(ERROR_INVALID_NAME);
  const DWORD state = dirState(*w);
  if (state == 0) return {};
  if (state == ERROR_ALREADY_EXISTS) return systemError(state);

  std::string trimmed = path;
  while (trimmed.size() > 1 && isSeparator(trimmed.back())) trimmed.pop_back();
  const std::size_t sep = trimmed.find_last_of("\\/");
  // Stop at the top: no parent, a root separator, or a drive ("C:").
  if (sep != std::string::npos && sep != 0 && !(sep == 2 && trimmed[1] == ':')) {
    if (error err = makeDirs(trimmed.substr(0, sep))) return err;
  }
  const auto wt = widePath(trimmed);
  if (!CreateDirectoryW(wt->c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Someone else may have made it meanwhile.
    if (dirState(*wt) == 0) return {};
    return systemError(code);
  }
  return {};
}

std::vector<dirEntry> listDir(const std::string& dir, error* err) {
  std::vector<dirEntry> out;
  if (err != nullptr) *err = {};
  const auto w = widePath(joinPath(dir, "*"));
  if (!w) {
    if (err != nullptr) *err = systemError(ERROR_INVALID_NAME);
    return out;
  }
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW(w->c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                       nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // An empty directory (a drive's root has no "." or "..").
    if (code != ERROR_FILE_NOT_FOUND && err != nullptr) *err = systemError(code);
    return out;
  }
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      out.push_back({narrow(data.cFileName, static_cast<int>(name.size())),
                     (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    }
    if (!FindNextFileW(find, &data)) {
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES && err != nullptr) *err = systemError(code);
      break;
    }
  }
  FindClose(find);
  return out;
}

}  // namespace velunara::platform
