// Helpers of the Windows tests (header only: tests/support is also built
// natively). Programs beside the tests, the fonts CTest generated for this
// run, an independent observer of the session's font table, and the
// clean-up of child processes.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_layout.h"
#include "base/scope_exit.h"
#include "base/text/unicode.h"
#include "platform/platform.h"
#include "platform/windows/base_windows.h"
#include "support/host_files.h"
#include "support/temp_dir.h"
#include "windows/process.h"

namespace velunara::testing {

// The build names the exe as it is installed.
inline constexpr std::string_view connectorFileName = installedFileName;

// Every wait for a child in these tests has this bound: far above what a
// start under Wine takes, and still an end.
inline constexpr std::chrono::milliseconds childTimeLimit{30000};

// What became of a child, for a failure message: "is still running" or
// "ended with exit code N".
inline std::string childState(const app::process& child) {
  if (WaitForSingleObject(child.native(), 0) == WAIT_TIMEOUT) return "is still running";
  DWORD code = 0;
  if (!GetExitCodeProcess(child.native(), &code)) return "ended, with an exit code unknown";
  return "ended with exit code " + std::to_string(code);
}

// Polls `done` while `child` runs, at most `limit`. When it gives up, the
// failure says what was awaited, after how long, and what became of the
// child: still running (slow to start, or stuck) or ended, with its code.
template <class P>
::testing::AssertionResult whileChildRuns(const app::process& child, std::string_view awaited,
                                          P done,
                                          std::chrono::milliseconds limit = childTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return ::testing::AssertionSuccess();
    const bool ended = WaitForSingleObject(child.native(), 0) != WAIT_TIMEOUT;
    // Done just before it ended counts.
    if (ended && done()) return ::testing::AssertionSuccess();
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    if (ended || waited >= limit) {
      return ::testing::AssertionFailure() << awaited << ": not after " << waited.count()
                                           << " s, and the child " << childState(child);
    }
    Sleep(2);
  }
}

// A program built into the same directory as the test executables: the
// tools of tests/tools and the connector itself.
inline std::string besideTests(std::string_view fileName) {
  const auto self = app::ownExecutablePath();
  if (!self) return std::string(fileName);
  return self->substr(0, self->find_last_of("\\/") + 1) + std::string(fileName);
}

inline bool fileExists(const std::string& path) {
  const auto w = win::wide(path);
  return w && GetFileAttributesW(w.get()) != INVALID_FILE_ATTRIBUTES;
}

// One font of the set that CTest writes for each run (make_font.py
// --test-set, fixture test_fonts), named afresh every run.
struct testFont {
  std::string path;  // as this process opens it
  std::string family;
  std::string full;
};

// The font of `role`; an empty path, and a failure of the test, when the
// set is not there (the tests must run through CTest).
inline testFont testFontFor(std::string_view role) {
  const char* dir = std::getenv("VELUNARA_TEST_FONTS");
  if (dir == nullptr) {
    ADD_FAILURE() << "VELUNARA_TEST_FONTS is not set: run the test through CTest";
    return {};
  }
  const std::string manifest = hostFile(std::string(dir) + "/fonts.json");
  const auto text = platform::readFile(manifest);
  if (manifest.empty() || !text) {
    ADD_FAILURE() << "no font set in " << dir;
    return {};
  }
  const auto all = nlohmann::json::parse(*text, nullptr, false);
  if (!all.is_object() || !all.contains(role)) {
    ADD_FAILURE() << "no font " << role << " in " << manifest;
    return {};
  }
  const auto& entry = all[std::string(role)];
  std::string file = entry.value("file", "");
  std::replace(file.begin(), file.end(), '/', '\\');
  return {manifest.substr(0, manifest.find_last_of("\\/") + 1) + file, entry.value("family", ""),
          entry.value("full", "")};
}

// The whole content of a file as bytes.
inline std::vector<std::uint8_t> fileBytes(const std::string& path) {
  const auto text = platform::readFile(path);
  if (!text) return {};
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

struct fontName {
  std::string face;
  std::string full;
};

// The font families that a process started now sees, through the
// font_names tool, which shares no code with the probe. Empty, and a failure
// of the test, when the tool fails.
inline std::vector<fontName> fontsSeenByNewProcess() {
  tempDir tmp;
  const std::string out = tmp.join("names.json");
  const std::string args[] = {out};
  auto child = app::startProcess(besideTests("font_names.exe"), args);
  if (!child) {
    ADD_FAILURE() << "font_names.exe: " << child.error().text();
    return {};
  }
  const auto status = child->waitFor(childTimeLimit);
  if (!status) {
    ADD_FAILURE() << "font_names.exe could not be waited for: " << status.error().text();
    return {};
  }
  if (status->terminated || status->code != 0) {
    ADD_FAILURE() << "font_names.exe did not list the fonts: "
                  << (status->terminated ? "still running after the time limit, ended by the test"
                                         : "it ended with exit code " + std::to_string(status->code));
    return {};
  }
  const auto text = platform::readFile(out);
  const auto list = nlohmann::json::parse(text ? *text : std::string(), nullptr, false);
  std::vector<fontName> names;
  if (!list.is_array()) return names;
  for (const auto& item : list) names.push_back({item.value("face", ""), item.value("full", "")});
  return names;
}

// Whether `name` is among the face names or among the full names, exactly.
inline bool seenAsFace(const std::vector<fontName>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n.face == name) return true;
  }
  return false;
}
inline bool seenAsFull(const std::vector<fontName>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n.full == name) return true;
  }
  return false;
}

// Ids of this process's children that still run and whose program has one
// of `names` (compared without regard to case).
inline std::vector<DWORD> liveChildren(const std::vector<std::string>& names) {
  std::vector<DWORD> ids;
  win::handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return ids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
    const std::string exe = win::narrow(entry.szExeFile);
    for (const auto& name : names) {
      if (!unicode::equalFold(exe, name)) continue;
      win::handle h(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
      if (h && WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT) ids.push_back(entry.th32ProcessID);
    }
  }
  return ids;
}

// The programs the tests start; a test's tear-down ends any of them that it
// left running.
inline const std::vector<std::string>& childPrograms() {
  static const std::vector<std::string> names = {
      "sleeper.exe",         "exit_with.exe", "show_args.exe", "font_names.exe",
      "loopback_client.exe", "hold_port.exe", std::string(connectorFileName)};
  return names;
}

// Terminates the children that `liveChildren` finds and waits (bounded) for
// them to end.
inline void endChildren() {
  for (const DWORD id : liveChildren(childPrograms())) {
    win::handle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (!h) continue;
    TerminateProcess(h.get(), 1);
    WaitForSingleObject(h.get(), 5000);
  }
}

// Sets an environment variable of this process (and so of the children it
// starts) for the life of the object.
class scopedEnvironment {
 public:
  scopedEnvironment(const wchar_t* name, const std::string& value) : name_(name) {
    SetEnvironmentVariableW(name_, win::wide(value).get());
  }
  ~scopedEnvironment() { SetEnvironmentVariableW(name_, nullptr); }
  scopedEnvironment(const scopedEnvironment&) = delete;
  scopedEnvironment& operator=(const scopedEnvironment&) = delete;

 private:
  const wchar_t* name_;
};


}  // namespace velunara::testing
