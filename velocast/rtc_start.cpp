// The start and stop sequences of the program.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/video_encoder.h"
#include "media/waudio_capture.h"
#include "media/wvideo_capture.h"
#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "velocast/rtc_banner.h"
#include "velocast/rtc_config.h"
#include "velocast/rtc_config_check.h"
#include "velocast/rtc_ctx.h"
#include "velocast/rtc_pools.h"
#include "velocast/rtc_proxy.h"
#include "velocast/rtc_proxy_store.h"
#include "velocast/rtc_reload.h"
#include "velocast/rtc_srtp.h"
#include "velocast/rtc_media.h"
#include "velocast/rtc_pacer.h"
#include "velocast/rtc_sua.h"
#include "velocast/rtc_sua_internal.h"
#include "velocast/rtc_ticket.h"
#include "velocast/rtc_web.h"
#include "velocast/signal_failover.h"
#include "velocast/rtc_whip_session.h"
#include "webrtc/peer_connection.h"

namespace {

constexpr const char* RTC_DEFAULT_CONFIG = "velocast.cfg";
constexpr const char* RTC_LOG_NAME = "velocast.log";

volatile int g_stopped;  // the stop sequence ran (it runs once)
// Set once rtc_srtp_init has run, so that a stop after a start that ended earlier does not shut
// down what was never brought up.
volatile int g_srtp_up;

// The network thread that receives for every session: on one shared UDP
// port when rtc_udp_port is set.
int start_network() {
  PC_NET_OPTIONS o = {};
  o.udp_port = (uint16_t)g_rtc_cfg.rtc_udp_port;
  if (pc_net_start(&o) == 0) return 1;
  log_print(HT_LOG_ERR, "%s, network thread failed (rtc_udp_port %d)\r\n", "rtc_start1", g_rtc_cfg.rtc_udp_port);
  return 0;
}

// Reads the whole file into a NUL-terminated heap buffer; null on failure.
char* read_whole_file(const char* path, int* len) {
  FILE* fp = fopen(path, "rb");
  if (!fp) return nullptr;
  char* buf = nullptr;
  long size = -1;
  if (fseek(fp, 0, SEEK_END) == 0) size = ftell(fp);
  // The upper limit keeps size + 1 and the int casts below within range; the extra byte is for the
  // terminator. An empty file, or a failed seek or tell, leaves buf null and so counts as a read
  // failure.
  if (size > 0 && size < 0x7FFFFFFF && fseek(fp, 0, SEEK_SET) == 0) buf = (char*)malloc((size_t)size + 1);
  if (buf) {
    size_t got = fread(buf, 1, (size_t)size, fp);
    if (got == 0 || got != (size_t)size) {
      log_print(HT_LOG_ERR, "%s, rlen = %d, len=%d\r\n", "rtc_read_config", (int)got, (int)size);
    }
    // Reading nothing is a failure, while a short read is logged and kept: 60 bytes of a 100-byte
    // file are terminated at buf[60] and *len becomes 60.
    if (got == 0) {
      free(buf);
      buf = nullptr;
    } else {
      buf[got] = '\0';
      *len = (int)got;
    }
  }
  fclose(fp);
  return buf;
}

// Reads the configuration; *text keeps the file's text (free it).
int load_config(const char* path, char** text, int* len) {
  *text = read_whole_file(path, len);
  return *text && rtc_read_config(*text, *len);
}

// Start step 11: the register result carries the device id.
int wait_registered(SIGNAL_CLN* cln) {
  // Bounded by the clock, not by a count of sleeps: a loaded machine
  // oversleeps each one.
  uint32_t start = sys_os_get_ms();
  while (sys_os_get_ms() - start < RTC_REGISTER_WAIT_MS) {
    if (signal_reg_state(cln) == SIGNAL_REG_DONE) return 1;
    sys_os_sleep_ms(1);
  }
  if (signal_reg_state(cln) == SIGNAL_REG_DONE) return 1;
  log_print(HT_LOG_ERR, "%s, no register result from signal server (%s) in %u ms\r\n", "rtc_start1", rtc_signal_url(),
            RTC_REGISTER_WAIT_MS);
  return 0;
}

int connect_signaling() {
  SIGNAL_CLN* cln = &g_rtc_ctx.sig_cln;
  const char* url = rtc_signal_url();
  if (!signal_connect_first(cln, url)) {
    log_print(HT_LOG_ERR, "connect to signal server (%s) failed.\r\n", url);
    return 0;
  }
  if (!rtc_start_rx_task()) return 0;
  if (!signal_register(cln)) {
    log_print(HT_LOG_ERR, "register failed\r\n");
    return 0;
  }
  return wait_registered(cln);
}

}  // namespace

int rtc_start(const char* config_path) {
  rtc_config_clear();
  const char* path = (config_path && config_path[0]) ? config_path : RTC_DEFAULT_CONFIG;
  char* text = nullptr;
  int len = 0;
  // The log opens once the file says it is wanted (every open moves the
  // earlier files up one index), or to record why the file failed.
  if (!load_config(path, &text, &len)) {
    log_init(RTC_LOG_NAME);
    free(text);
    printf("Read config file %s failed!!!\r\n", path);
    fflush(stdout);
    log_print(HT_LOG_ERR, "%s, read config file %s failed\r\n", "rtc_start", path);
    return 0;
  }
  if (g_rtc_cfg.log_stderr) log_set_stderr(1);
  if (g_rtc_cfg.flags & RTC_CFG_LOG_ENABLE) {
    log_init(RTC_LOG_NAME);
    log_set_level(g_rtc_cfg.log_level);
  } else {
    log_close();
    if (log_get_stderr()) log_set_level(g_rtc_cfg.log_level);
  }
  rtc_config_log_findings(path, text, len);
  free(text);
  rtc_reload_set_path(path);
  rtc_proxy_store_init(path);
  return rtc_start1();
}

int rtc_start1() {
  memset(&g_rtc_ctx, 0, sizeof(g_rtc_ctx));
  g_stopped = 0;
  // Device counts of kind 1 are the cameras.
  CWAudioCapture::setVideoDeviceCounter(CWVideoCapture::getDeviceNums);
  if (g_rtc_cfg.http_max_user <= 0) g_rtc_cfg.http_max_user = RTC_DEFAULT_MAX_USER;
  // Before any encoder exists (proxies open theirs at once).
  CVideoEncoder::setFollowEstimates(g_rtc_cfg.rtcp_feedback != 0);
  // Room for the proxies the stream API may add while running.
  rtc_pools_init(rtc_web_connection_table(), RTC_MAX_PROXIES);
  rtc_proxy_init_all();
  rtc_proxy_store_load();
  if (!rtc_ticket_init()) {
    log_print(HT_LOG_ERR, "%s, no key for stream tickets\r\n", __func__);
    return 0;
  }
  rtc_web_init();
  if (!rtc_web_listen()) return 0;
  g_rtc_ctx.msg_queue = hqCreate(RTC_MAIN_QUEUE_SIZE + RTC_MAIN_QUEUE_PER_SESSION * rtc_sua_configured_capacity(),
                                 sizeof(RTC_MSG), HQ_GET_WAIT);
  if (!g_rtc_ctx.msg_queue) {
    log_print(HT_LOG_ERR, "%s, create task queue failed!!!\r\n", "rtc_start1");
    return 0;
  }
  // Sessions, SRTP and the key stock are ready before the signaling link
  // is: a browser's connect may arrive as soon as we are registered.
  rtc_apply_ice_options();
  if (!start_network()) return 0;
  rtc_sua_pool_init();
  // Threads that serve every session; their number does not follow the
  // viewers'.
  if (!rtc_sua_workers_start() || !rtc_media_readers_start() || !rtc_pacer_start(0)) {
    log_print(HT_LOG_ERR, "%s, session threads could not start\r\n", "rtc_start1");
    return 0;
  }
  rtc_srtp_init();
  g_srtp_up = 1;
  if (!connect_signaling()) return 0;
  __atomic_store_n(&g_rtc_ctx.main_tid, 1, __ATOMIC_SEQ_CST);
  if (!sys_os_create_thread(rtc_main_task, nullptr)) {
    __atomic_store_n(&g_rtc_ctx.main_tid, 0, __ATOMIC_SEQ_CST);
    log_print(HT_LOG_ERR, "%s, create main task failed\r\n", "rtc_start1");
  }
  rtc_proxy_wake_sessions(true);
  rtc_timer_start();
  rtc_print_start_banner();
  rtc_clear_flag(0x0Eu);
  rtc_set_flag(RTC_FLAG_STARTED);
  return 1;
}

void rtc_stop() {
  if (__atomic_exchange_n(&g_stopped, 1, __ATOMIC_SEQ_CST)) return;
  rtc_set_flag(RTC_FLAG_STOPPING);
  rtc_timer_stop();
  rtc_sig_reconn_stop();
  rtc_stop_rx_task();
  rtc_web_stop_listeners();
  rtc_proxy_wake_sessions(false);
  if (__atomic_load_n(&g_rtc_ctx.main_tid, __ATOMIC_SEQ_CST)) {
    // The queue may be full for a moment: keep offering the exit message.
    while (!rtc_post_msg(RTC_MSG_EXIT, PPS_INVALID_INDEX, 0)) sys_os_sleep_ms(10);
    sys_os_wait_thread_exit(&g_rtc_ctx.main_tid);
  }
  hqDelete(g_rtc_ctx.msg_queue);
  g_rtc_ctx.msg_queue = nullptr;
  rtc_sua_release_all();
  rtc_whip_publish_stop_all();
  rtc_media_readers_stop();
  rtc_pacer_stop();
  signal_send_close(&g_rtc_ctx.sig_cln);
  rtc_sua_pool_deinit();
  pc_net_stop();  // after the last peer connection
  rtc_proxy_free_all();
  rtc_config_clear();
  rtc_pools_deinit();
  if (g_srtp_up) rtc_srtp_deinit();
  g_srtp_up = 0;
  rtc_web_deinit();
  log_print(HT_LOG_INFO, "%s, exit\r\n", "rtc_stop");
  log_close();
}
