// The agent against headless Chromium on loopback: the browser takes an offer
// carrying the agent's ICE text, answers, and the checks connect both sides;
// afterwards the browser's DTLS flight arrives and its Binding requests keep
// consent fresh.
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

std::string source_dir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string wait_for_file(const std::string& path, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    std::string text = read_all(path);
    if (!text.empty()) return text;
    sys_os_sleep_ms(20);
  }
  return "";
}

bool have_browser() {
  return access("/usr/bin/chromium", X_OK) == 0 &&
         access((source_dir() + "/../../node_modules/playwright-core").c_str(), F_OK) == 0 &&
         ice_test_sh("command -v node >/dev/null") == 0;
}

// An offer with only a data channel section: enough for the browser to run
// ICE. The fingerprint is a placeholder; DTLS is not the subject here.
std::string offer_with(const char* ice_text) {
  std::string fp;
  for (int i = 0; i < 32; i++) fp += std::string(i ? ":" : "") + "AB";
  return std::string("v=0\r\no=- 1495799811084970 1495799811084970 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") +
         "a=msid-semantic: iot\r\na=group:BUNDLE datachannel\r\n" +
         "m=application 50712 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:datachannel\r\n" +
         "a=sctp-port:5000\r\nc=IN IP4 0.0.0.0\r\na=max-message-size:262144\r\n" +
         "a=fingerprint:sha-256 " + fp + "\r\na=setup:passive\r\n" + ice_text;
}

TEST(IceChromium, ChecksConnectWithTheBrowser) {
  if (ice_test_enter_netns() < 0) GTEST_SKIP() << "needs a private network namespace";
  if (!have_browser()) GTEST_SKIP() << "chromium, node or playwright-core missing";
  ScopedTempDir dir;
  std::string offer_file = dir.path() + "/offer.sdp";
  std::string answer_file = dir.path() + "/answer.sdp";
  std::string state_file = dir.path() + "/state.txt";
  IceTestChild browser({"node", source_dir() + "/ice_test_chromium_peer.js", offer_file, answer_file, state_file});
  ASSERT_TRUE(browser.started());

  std::unique_ptr<ICE_AGENT> agent(new ICE_AGENT);
  memset(agent.get(), 0, sizeof(ICE_AGENT));
  ice_agent_reset(agent.get());
  char text[ICE_TEXT_SIZE];
  ice_test_gather(agent.get(), nullptr, 0, text, sizeof(text));
  write_file(offer_file + ".tmp", offer_with(text));
  ASSERT_EQ(0, rename((offer_file + ".tmp").c_str(), offer_file.c_str()));

  std::string answer = wait_for_file(answer_file, 60000);
  ASSERT_FALSE(answer.empty()) << "no answer from the browser";
  ASSERT_GE(ice_test_answer(agent.get(), answer.c_str()), 1) << answer;

  IceCheckResult rc = IceCheckResult::Running;
  for (int i = 0; i < 20 && rc == IceCheckResult::Running; i++) rc = ice_test_step(agent.get());
  ASSERT_EQ(IceCheckResult::Connected, rc);

  // The browser starts DTLS (as client) once its side of the pair works.
  bool dtls_seen = false;
  for (int i = 0; i < 15 && !dtls_seen; i++) {
    uint8_t buf[1500];
    int n = ice_test_recv(agent.get(), buf, sizeof(buf));
    dtls_seen = n > 13 && buf[0] == 22;  // handshake record
  }
  EXPECT_TRUE(dtls_seen);

  agent->last_consent_ms = 0;
  for (int i = 0; i < 10 && agent->last_consent_ms == 0; i++) {
    uint8_t buf[1500];
    ice_test_recv(agent.get(), buf, sizeof(buf));
  }
  EXPECT_NE(0u, agent->last_consent_ms);
  // The page's own view (reported through node, so read it last).
  EXPECT_NE(std::string::npos, read_all(state_file).find("connected")) << read_all(state_file);
  ice_agent_close(agent.get());
}

}  // namespace
