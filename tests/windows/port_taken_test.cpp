// Who holds the connector's address when its bind fails, and which
// sentence that gives: the decision as a table, then the finding with real
// listeners of this process and of another program of the prefix.

#include "windows/port_taken.h"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <iostream>
#include <string>

#include "loopback_support.h"
#include "windows/process.h"
#include "windows_test_support.h"

namespace velunara::app {
namespace {

using open = platform::peerFacts::openResult;
using cause = portTakenCause;
using testing::childTimeLimit;

// The rows hand made-up facts straight to decidePortTaken, so answers that need a second account
// or a driver are covered without either. In this table otherUser takes a found listener plus
// either sameUser false or a denied open, whichever of the two error codes came. reserved takes
// WSAEACCES, a table that was read and no listener in it; without the table the same code stays
// unexplained.
TEST(portTakenTest, DecisionByTheFacts) {
  struct decisionCase {
    const char* what;
    portHolderFacts facts;
    cause expected;
  };
  // bindError, tableRead, listenerFound, pid, process, sameUser
  const decisionCase cases[] = {
      {"another account's listener",
       {WSAEADDRINUSE, true, true, 812, open::opened, false}, cause::otherUser},
      {"a listener that may not be opened",
       {WSAEADDRINUSE, true, true, 812, open::denied, std::nullopt}, cause::otherUser},
      {"a listener of this user",
       {WSAEADDRINUSE, true, true, 812, open::opened, true}, cause::unexplained},
      {"a listener whose token could not be read",
       {WSAEADDRINUSE, true, true, 812, open::failed, std::nullopt}, cause::unexplained},
      {"a listener that ended meanwhile",
       {WSAEADDRINUSE, true, true, 812, open::gone, std::nullopt}, cause::unexplained},
      {"a listener of the system process (a driver)",
       {WSAEADDRINUSE, true, true, 4, open::notTried, std::nullopt}, cause::unexplained},
      {"a listener of no process (outside a Wine prefix)",
       {WSAEADDRINUSE, true, true, 0, open::notTried, std::nullopt}, cause::unexplained},
      {"another account's listener, access denied",
       {WSAEACCES, true, true, 812, open::denied, std::nullopt}, cause::otherUser},
      {"a listener of this user, access denied",
       {WSAEACCES, true, true, 812, open::opened, true}, cause::unexplained},
      {"no listener, access denied", {WSAEACCES, true, false}, cause::reserved},
      {"no listener, address in use", {WSAEADDRINUSE, true, false}, cause::unexplained},
      {"no listener, no error code", {0, true, false}, cause::unexplained},
      {"no table, access denied", {WSAEACCES, false, false}, cause::unexplained},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decidePortTaken(c.facts), c.expected);
  }
}

// winsock is a member, so Winsock is started before the test body and cleaned up only after the
// body's sockets have been closed.
class portHolderTest : public ::testing::Test {
 protected:
  // Runs also when an ASSERT left the test early, so a helper program still holding a port does
  // not disturb the next test.
  void TearDown() override { testing::endChildren(); }
  testing::winsockUser winsock;
};

TEST_F(portHolderTest, ListenerOfThisProcessIsThisUsers) {
  for (const std::uint32_t address : {std::uint32_t{INADDR_LOOPBACK}, std::uint32_t{INADDR_ANY}}) {
    SCOPED_TRACE(address == INADDR_ANY ? "every address" : "127.0.0.1");
    const auto listener = testing::listenOn(address);
    ASSERT_TRUE(listener);
    const std::uint16_t port = testing::localEndpoint(listener.get()).port;
    const int code = exclusiveBindError(port);
    // Only a failure is demanded, not a certain code: the facts and the sentence below must hold
    // for whichever error the bind gave.
    EXPECT_NE(code, 0);
    const portHolderFacts f = findPortHolder(port, code);
    EXPECT_TRUE(f.tableRead);
    EXPECT_TRUE(f.listenerFound);
    EXPECT_EQ(f.pid, GetCurrentProcessId());
    EXPECT_EQ(f.process, open::opened);
    EXPECT_EQ(f.sameUser, std::optional<bool>(true));
    // The holder is this same user, so the cause is unexplained and the general sentence is
    // expected.
    EXPECT_EQ(bindFailureText(port, code), portTakenText);
  }
}

// Another program of the prefix holds the port exclusively, as a second
// connector of the same user would: the sentence stays today's.
TEST_F(portHolderTest, ListenerOfAnotherProgramOfThisUser) {
  // freePort closes its own listener before it returns, which leaves the port for the child to
  // bind.
  const std::uint16_t port = testing::freePort();
  const std::string args[] = {std::to_string(port), "60"};
  auto holder = startProcess(testing::besideTests("hold_port.exe"), args);
  ASSERT_TRUE(holder) << holder.error().text();
  // A started process need not be listening yet. Without this wait the bind below could succeed
  // and the lookup find nobody.
  ASSERT_TRUE(testing::whileChildRuns(*holder, "hold_port.exe listens",
                                      [&] { return testing::acceptsConnections(port); }));
  const int code = exclusiveBindError(port);
  const portHolderFacts f = findPortHolder(port, code);
  std::cout << "bind while another program of the prefix holds the port: Winsock error " << code
            << "\n";
  // Fatal, because pid, process and sameUser say nothing when no row was found.
  ASSERT_TRUE(f.listenerFound);
  EXPECT_EQ(code, WSAEADDRINUSE);
  EXPECT_EQ(f.pid, holder->id());
  EXPECT_EQ(f.process, open::opened);
  EXPECT_EQ(f.sameUser, std::optional<bool>(true));
  EXPECT_EQ(decidePortTaken(f), cause::unexplained);
  // bindFailureText gets only the port and the code, not the facts in f, so this checks the whole
  // way from the error to the sentence.
  EXPECT_EQ(bindFailureText(port, code), portTakenText);
}

TEST_F(portHolderTest, NobodyListening) {
  const std::uint16_t port = testing::freePort();
  // The test bind leaves the port free.
  EXPECT_EQ(exclusiveBindError(port), 0);
  // The second success is the proof: had the first call kept its exclusive socket open, this bind
  // would fail.
  EXPECT_EQ(exclusiveBindError(port), 0);
  // Nothing failed here, so the codes are supplied by hand. They must not change what the lookup
  // finds, only which sentence is chosen below.
  for (const int code : {WSAEACCES, WSAEADDRINUSE}) {
    SCOPED_TRACE(code);
    const portHolderFacts f = findPortHolder(port, code);
    EXPECT_TRUE(f.tableRead);
    EXPECT_FALSE(f.listenerFound);
    // Without a row there is no process id, so no process may have been opened.
    EXPECT_EQ(f.process, open::notTried);
  }
  // The same empty table gives two sentences: WSAEACCES without a listener means a reserved port,
  // while WSAEADDRINUSE without one stays unexplained and gets the general text.
  EXPECT_EQ(bindFailureText(port, WSAEACCES), portReservedText);
  EXPECT_EQ(bindFailureText(port, WSAEADDRINUSE), portTakenText);
}

// A client socket whose own port it is holds no listener: the table of
// listeners does not list it.
TEST_F(portHolderTest, ConnectionOnThePortIsNoListener) {
  const auto listener = testing::listenOn();
  ASSERT_TRUE(listener);
  const auto client = testing::connectTo(testing::localEndpoint(listener.get()));
  ASSERT_TRUE(client);
  // Accepting completes the pair, so the client's port belongs to an established connection while
  // it is looked up.
  const auto accepted = testing::acceptWithin(listener.get(), childTimeLimit);
  ASSERT_TRUE(accepted);
  // The port the system gave the client during connect, not the listener's port, which would
  // rightly be found.
  const std::uint16_t clientPort = testing::localEndpoint(client.get()).port;
  const portHolderFacts f = findPortHolder(clientPort, WSAEADDRINUSE);
  EXPECT_TRUE(f.tableRead);
  EXPECT_FALSE(f.listenerFound);
}

}  // namespace
}  // namespace velunara::app
