// The session font driver against the real font table (GDI under Wine).
//
// Visibility is judged by a process started afterwards, as the connector's
// probe does. Under Wine such a process sees a font that another process
// added with an empty face name and the right full name, so the tests look
// for the full name.
#include "windows/windows_fonts.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"
#include "windows_test_support.h"

namespace velunara::app {
namespace {

using testing::fontsSeenByNewProcess;
using testing::seenAsFace;
using testing::seenAsFull;

void writeText(const std::string& path, std::string_view text) {
  auto f = platform::createTruncate(path);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_FALSE(f->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  ASSERT_FALSE(f->close());
}

class windowsFontsTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::endChildren(); }

  windowsFonts fonts;
  testing::tempDir tmp;
};

TEST_F(windowsFontsTest, AddShowsTheFontToNewProcessesAndRemoveHidesIt) {
  for (const char* role : {"driver", "driverCFF"}) {
    SCOPED_TRACE(role);
    const auto font = testing::testFontFor(role);
    ASSERT_FALSE(font.path.empty());
    ASSERT_FALSE(seenAsFull(fontsSeenByNewProcess(), font.full)) << "already registered";

    bool registered = false;
    scopeExit undo([&] {
      if (registered) EXPECT_FALSE(fonts.remove(font.path)) << font.path;
    });
    ASSERT_FALSE(fonts.add(font.path));
    registered = true;
    fonts.notify();
    EXPECT_TRUE(seenAsFull(fontsSeenByNewProcess(), font.full));

    ASSERT_FALSE(fonts.remove(font.path));
    registered = false;
    fonts.notify();
    const auto after = fontsSeenByNewProcess();
    EXPECT_FALSE(seenAsFull(after, font.full));
    EXPECT_FALSE(seenAsFace(after, font.family));
  }
}

TEST_F(windowsFontsTest, AddOfWhatIsNoFontFails) {
  const std::string text = tmp.join("texto.ttf");
  ASSERT_NO_FATAL_FAILURE(writeText(text, "isto não é uma fonte\n"));
  for (const std::string& path : {text, tmp.join("nada.ttf"), tmp.path(), std::string()}) {
    const error err = fonts.add(path);
    ASSERT_TRUE(err) << "[" << path << "]";
    EXPECT_EQ(err.text(), "Falha no registro temporário.") << "[" << path << "]";
  }
}

TEST_F(windowsFontsTest, RemoveOfWhatIsNotRegisteredFails) {
  // A copy of a real font, never registered.
  const auto font = testing::testFontFor("driver");
  ASSERT_FALSE(font.path.empty());
  const std::string copy = tmp.join("copia.ttf");
  ASSERT_TRUE(CopyFileW(win::wide(font.path).get(), win::wide(copy).get(), TRUE));
  for (const std::string& path : {copy, tmp.join("nada.ttf")}) {
    const error err = fonts.remove(path);
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.text(), "Falha na remoção.") << path;
  }
}

// A path with a NUL byte reaches Windows as no string at all, never as the
// path before the NUL: here that part names a real font, which must stay
// unregistered.
TEST_F(windowsFontsTest, PathWithANulByteFailsWithoutEffect) {
  const auto font = testing::testFontFor("driver");
  ASSERT_FALSE(font.path.empty());
  const std::string cut = tmp.join("fonte.ttf");
  ASSERT_TRUE(CopyFileW(win::wide(font.path).get(), win::wide(cut).get(), TRUE));
  const std::string withNul = cut + std::string("\0.txt", 5);

  const error added = fonts.add(withNul);
  ASSERT_TRUE(added);
  EXPECT_EQ(added.text(), "Falha no registro temporário.");
  const error removed = fonts.remove(withNul);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed.text(), "Falha na remoção.");

  const error probe = fonts.remove(cut);  // succeeds only if the add reached it
  EXPECT_TRUE(probe) << "the path before the NUL was registered";
}

// The broadcast gives up on a window that does not answer: a top-level
// window whose thread never reads its messages does not hold notify up.
TEST_F(windowsFontsTest, NotifyReturnsPastAWindowThatDoesNotAnswer) {
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(release, nullptr);
  std::atomic<bool> created{false};
  std::promise<void> ready;
  std::thread stuck([&] {
    HWND w = CreateWindowExW(0, L"STATIC", L"sem resposta", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                             nullptr, nullptr, nullptr, nullptr);
    created = w != nullptr;
    ready.set_value();
    WaitForSingleObject(release, 60000);  // never reads its messages
    if (w != nullptr) DestroyWindow(w);
  });
  ready.get_future().wait();

  auto done = std::async(std::launch::async, [&] { fonts.notify(); });
  const bool returned = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  SetEvent(release);
  stuck.join();
  done.wait();
  CloseHandle(release);
  EXPECT_TRUE(returned) << "notify did not return";
  if (!created) GTEST_LOG_(INFO) << "no window could be made; notify was called without one";
}

}  // namespace
}  // namespace velunara::app
