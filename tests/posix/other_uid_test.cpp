// The real lookup of a connection's client, end to end on Linux: a client
// run as another user is refused with 421, one of our own user is served.
// Switching users needs root (as in CI); elsewhere the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/service/service.h"
#include "support/service_fixture.h"

namespace velunara {
namespace {

// Runs `command` through the shell and returns what it printed.
std::string output(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class OtherUid : public testing::serviceTest {
 protected:
  void SetUp() override {
    serviceTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (output("command -v setpriv && command -v curl").find("curl") == std::string::npos) {
      GTEST_SKIP() << "needs setpriv and curl";
    }
    serveLoopback({}, lookUpClients);  // as the connector serves
  }

  // curl's whole answer (status line, headers, body) to `method` /v1/fontes,
  // run as `uid` when given.
  std::string ask(const char* method, const char* asUser) {
    std::string cmd;
    if (asUser) cmd += std::string("setpriv --reuid=") + asUser + " --regid=" + asUser +
                       " --clear-groups -- ";
    cmd += "curl -s -i --max-time 10 -X " + std::string(method) +
           " -H 'Host: 127.0.0.1:47736' -H 'Origin: " + testing::firstOrigin +
           "' -H 'X-Letravento: 1' http://127.0.0.1:" + std::to_string(port()) +
           "/v1/fontes 2>&1";
    return output(cmd);
  }
};

TEST_F(OtherUid, AnotherUsersClientIsRefusedAndOursIsServed) {
  const std::string other = ask("GET", "65534");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 421 ")) << other;
  EXPECT_NE(other.find(testing::errorText(otherAccountText)), std::string::npos) << other;
  EXPECT_NE(other.find("Access-Control-Allow-Origin: " + testing::firstOrigin), std::string::npos)
      << other;

  // Its preflight is answered, or its page could not read the refusal.
  const std::string preflight = ask("OPTIONS", "65534");
  EXPECT_TRUE(preflight.starts_with("HTTP/1.1 204 ")) << preflight;

  // Our own user's client is served as before: no token, so 401.
  const std::string own = ask("GET", nullptr);
  EXPECT_TRUE(own.starts_with("HTTP/1.1 401 ")) << own;
  EXPECT_NE(own.find(testing::errorText("Conecte este navegador ao Windows.")), std::string::npos)
      << own;
}

}  // namespace
}  // namespace velunara
