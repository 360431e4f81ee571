// The agent against an independent ICE implementation (aioice in the
// controlled role) on loopback: checks with nomination, the data path, and
// the peer's consent requests answered.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/sys_os.h"
#include "tests/unit/common/test_util.h"
#include "tests/unit/webrtc/ice_test_net.h"
#include "tests/unit/webrtc/ice_test_driver.h"
#include "webrtc/ice_agent.h"

namespace {

// The peer script lies beside this source, so its path is taken from __FILE__. That needs a path
// with a slash in it which still resolves from the directory the test runs in.
std::string source_dir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

// Tries the import with the very interpreter that later runs the peer, so a module installed for
// another Python does not count.
bool have_aioice() {
  return access("/usr/bin/python3", X_OK) == 0 && ice_test_sh("/usr/bin/python3 -c 'import aioice' 2>/dev/null") == 0;
}

// Looks every 20 ms, so 10000 ms means up to 500 tries. A file counts as soon as it opens,
// whatever it holds, so the writer has to put it in place complete. An empty result stands for a
// timeout.
std::string wait_for_file(const std::string& path, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    std::ifstream in(path);
    if (in) {
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }
    sys_os_sleep_ms(20);
  }
  return "";
}

TEST(IceInterop, ChecksDataAndConsentWithAioice) {
  if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  if (!have_aioice()) GTEST_SKIP() << "python3-aioice is not installed";
  ScopedTempDir dir;
  std::string peer_file = dir.path() + "/peer.sdp";
  std::string agent_file = dir.path() + "/agent.sdp";
  IceTestChild peer({"/usr/bin/python3", source_dir() + "/ice_test_aioice_peer.py", peer_file, agent_file});
  ASSERT_TRUE(peer.started());
  std::string peer_text = wait_for_file(peer_file, 10000);
  ASSERT_NE(std::string::npos, peer_text.find("a=candidate:")) << peer_text;

  std::unique_ptr<ICE_AGENT> agent(new ICE_AGENT);
  memset(agent.get(), 0, sizeof(ICE_AGENT));
  ice_agent_reset(agent.get());
  char text[ICE_TEXT_SIZE];
  ice_test_gather(agent.get(), nullptr, 0, text, sizeof(text));
  // The peer's text is read before the agent's own is handed over, so the remote credentials are
  // in place before the peer can start its checks.
  ASSERT_EQ(1, ice_test_answer(agent.get(), peer_text.c_str()));
  // Written under another name and then renamed, so the waiting peer sees either no file or the
  // whole text.
  write_file(agent_file + ".tmp", text);
  ASSERT_EQ(0, rename((agent_file + ".tmp").c_str(), agent_file.c_str()));

  IceCheckResult rc = IceCheckResult::Running;
  for (int i = 0; i < 15 && rc == IceCheckResult::Running; i++) rc = ice_test_step(agent.get());
  ASSERT_EQ(IceCheckResult::Connected, rc);
  EXPECT_NE(0u, agent->last_consent_ms);  // aioice's own checks were answered

  // aioice echoes only once its side is through: proof that it accepted our
  // responses and the nomination.
  const std::string hello = "\x17hello";
  std::string echo;
  for (int i = 0; i < 10 && echo.empty(); i++) {
    // Sent again in each round, as a datagram that arrives before the peer is ready brings no
    // echo.
    ice_send(agent.get(), (const uint8_t*)hello.data(), (int)hello.size());
    uint8_t buf[1500];
    int n = ice_test_recv(agent.get(), buf, sizeof(buf));
    if (n > 0) echo.assign((const char*)buf, n);
  }
  EXPECT_EQ("echo:" + hello, echo);

  // Consent requests come every 4 to 6 seconds.
  agent->last_consent_ms = 0;
  for (int i = 0; i < 10 && agent->last_consent_ms == 0; i++) {
    uint8_t buf[1500];
    ice_test_recv(agent.get(), buf, sizeof(buf));
  }
  EXPECT_NE(0u, agent->last_consent_ms);
  // Asked right after a request was seen, so consent has to count as fresh.
  EXPECT_EQ(0, ice_consent_expired(agent.get(), ice_test_now()));
  ice_agent_close(agent.get());
}

}  // namespace
