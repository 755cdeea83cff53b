#include "windows/process.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/rules/command_line.h"
#include "platform/windows/base_windows.h"

namespace velunara::app {

namespace {

// How long a terminated process is given to be gone. Termination is
// asynchronous, and callers rely on the child having ended.
constexpr DWORD terminationWaitMilliseconds = 5000;

// A process/thread attribute list holding one entry, deleted on the way out.
class attributeList {
 public:
  attributeList() = default;
  attributeList(const attributeList&) = delete;
  attributeList& operator=(const attributeList&) = delete;
  ~attributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }

  error init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size
    buffer_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), 1, 0, &size)) return win::lastError();
    ready_ = true;
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<std::byte> buffer_;  // operator new's alignment is enough
  bool ready_ = false;
};

}  // namespace

std::expected<process, error> startProcess(const std::string& program,
                                           std::span<const std::string> args,
                                           const processOptions& options) {
  std::vector<std::string> entries;
  entries.reserve(args.size() + 1);
  entries.push_back(program);
  entries.insert(entries.end(), args.begin(), args.end());

  // CreateProcessW may write into the command line, so it gets a buffer of
  // its own. A NUL byte would cut an entry short (or, in the program's path,
  // let the command line choose the program), so it is refused here.
  const auto application = win::wide(program);
  const auto commandLine = win::wide(buildCommandLine(entries));
  std::unique_ptr<wchar_t[]> directory;
  if (options.workingDirectory) directory = win::wide(*options.workingDirectory);
  if (!application || !commandLine || (options.workingDirectory && !directory)) {
    return std::unexpected(win::systemError(ERROR_INVALID_PARAMETER));
  }

  // One handle on the null device serves as standard input, output and
  // error. It must be inheritable to be passed on, and the handle list
  // makes it the only handle the child inherits.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(win::lastError());
  HANDLE inherited[] = {nul.get()};  // must outlive CreateProcessW

  attributeList attributes;
  if (error err = attributes.init()) return std::unexpected(err);
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited, sizeof(inherited), nullptr, nullptr)) {
    return std::unexpected(win::lastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.get();
  startup.StartupInfo.hStdOutput = nul.get();
  startup.StartupInfo.hStdError = nul.get();
  if (options.hiddenWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = attributes.get();

  PROCESS_INFORMATION info{};
  // EXTENDED_STARTUPINFO_PRESENT only says that the attribute list is there.
  if (!CreateProcessW(application.get(), commandLine.get(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.get(),
                      &startup.StartupInfo, &info)) {
    return std::unexpected(win::lastError());
  }
  win::handle(info.hThread).reset();
  return process(win::handle(info.hProcess), info.dwProcessId);
}

std::expected<std::uint32_t, error> process::wait() {
  if (!h_) return std::unexpected(win::systemError(ERROR_INVALID_HANDLE));
  if (WaitForSingleObject(h_.get(), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win::lastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(h_.get(), &code)) return std::unexpected(win::lastError());
  return code;
}

std::expected<exitStatus, error> process::waitFor(std::chrono::milliseconds limit) {
  if (!h_) return std::unexpected(win::systemError(ERROR_INVALID_HANDLE));
  // INFINITE is one more than the longest finite wait.
  const auto ms = static_cast<DWORD>(
      std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1));
  exitStatus status;
  switch (WaitForSingleObject(h_.get(), ms)) {
    case WAIT_OBJECT_0:
      break;
    case WAIT_TIMEOUT:
      status.terminated = true;
      // Fails only when the process has just ended by itself; either way
      // it is waited for below.
      TerminateProcess(h_.get(), 1);
      WaitForSingleObject(h_.get(), terminationWaitMilliseconds);
      break;
    default:
      return std::unexpected(win::lastError());
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(h_.get(), &code)) return std::unexpected(win::lastError());
  status.code = code;
  return status;
}

std::expected<std::string, error> ownExecutablePath() {
  // The longest path Windows handles is 32767 units; a buffer that the
  // result fills completely may have cut it, so it grows until it does not.
  for (DWORD size = MAX_PATH; size <= 65536; size *= 2) {
    std::wstring buffer(size, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return std::unexpected(win::lastError());
    if (n < size) return win::narrow(std::wstring_view(buffer.data(), n));
  }
  return std::unexpected(win::systemError(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace velunara::app
