// Whether the connector's logon session counts as in use, by the state
// Windows reports for it.

#include "windows/session.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

namespace velunara::app {
namespace {

TEST(sessionTest, OnlyAnActiveOrShadowedSessionOrAnUnknownOneIsInUse) {
  struct stateCase {
    std::optional<WTS_CONNECTSTATE_CLASS> state;
    bool inUse;
  };
  const stateCase cases[] = {
      {WTSActive, true},       {WTSShadow, true},   {std::nullopt, true},
      {WTSConnected, false},   {WTSConnectQuery, false}, {WTSDisconnected, false},
      {WTSIdle, false},        {WTSListen, false},  {WTSReset, false},
      {WTSDown, false},        {WTSInit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? static_cast<int>(*c.state) : -1);
    EXPECT_EQ(sessionStateInUse(c.state), c.inUse);
  }
}

// Pairing must keep working wherever the tests run: the session that runs
// them is the one in use. (Wine 8 has no answer for WTSConnectState: the
// call fails, with no error code, and a failed call counts as in use.)
TEST(sessionTest, TheSessionRunningTheTestsIsInUse) {
  const auto state = ownSessionState();
  std::cout << "WTSConnectState of this session: "
            << (state ? std::to_string(static_cast<int>(*state)) : std::string("not read")) << "\n";
  EXPECT_TRUE(sessionInUse());
}

}  // namespace
}  // namespace velunara::app
