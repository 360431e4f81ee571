/*
 * Applies a changed configuration file to the running process. signal_reload has the file checked
 * first, then reads it into a copy, and hands that to apply, which compares it with g_sig_cfg
 * setting by setting under the core lock. Just the settings that differ are copied and logged.
 * Those used at start are compared and warned about but not copied, so the same warning comes
 * again at later reloads while file and process differ.
 */
#include "signaling/meetpoint/sig_reload.h"

#include <cstdio>
#include <cstring>

#include "runtime/sys_log.h"
#include "runtime/sys_os.h"
#include "signaling/meetpoint/sig_config.h"
#include "signaling/meetpoint/sig_config_check.h"
#include "signaling/meetpoint/sig_types.h"

namespace {

constexpr const char* FN = "signal_reload";

void log_restart_only(const SIG_CONFIG& cur, const SIG_CONFIG& next) {
  const uint32_t start_flags = SIG_CFG_HTTP | SIG_CFG_HTTPS | SIG_CFG_IPV6 | SIG_CFG_LOG;
  // Ports outside 1..65535 became 80 and 443 at start: compare as the start did.
  uint32_t http_port = next.http_port >= 1 && next.http_port <= 65535 ? next.http_port : 80;
  uint32_t https_port = next.https_port >= 1 && next.https_port <= 65535 ? next.https_port : 443;
  bool differs = (cur.flags & start_flags) != (next.flags & start_flags) || cur.http_port != http_port ||
                 cur.https_port != https_port || strcmp(cur.http_server_ip, next.http_server_ip) != 0 ||
                 strcmp(cur.https_server_ip, next.https_server_ip) != 0 || strcmp(cur.cert_file, next.cert_file) != 0 ||
                 strcmp(cur.key_file, next.key_file) != 0;
  if (differs) log_print(HT_LOG_WARN, "%s, listener or log file settings changed: applied at the next start\r\n", FN);
}

// Compares in order, so the same servers listed in another order count as a change.
bool same_ice(const SIG_CONFIG& a, const SIG_CONFIG& b) {
  if (a.ice_server_nums != b.ice_server_nums) return false;
  for (uint64_t i = 0; i < a.ice_server_nums; i++) {
    const ICE_SERVER &x = a.ice_server[i], &y = b.ice_server[i];
    if (strcmp(x.url, y.url) || strcmp(x.username, y.username) || strcmp(x.credential, y.credential)) return false;
  }
  return true;
}

void set_connection_limit(uint32_t limit) {
  // The listeners read it for every new connection.
  __atomic_store_n(&g_sig_srv.http.max_cln_per_addr, limit, __ATOMIC_RELAXED);
  __atomic_store_n(&g_sig_srv.https.max_cln_per_addr, limit, __ATOMIC_RELAXED);
}

// Under the core lock, which every handler that reads the settings holds.
void apply(const SIG_CONFIG& next) {
  SysLock core(g_sig_srv.core_mutex);
  SIG_CONFIG& cur = g_sig_cfg;
  // Comes first, while cur still holds the running values.
  log_restart_only(cur, next);
  if (!same_ice(cur, next)) {
    memcpy(cur.ice_server, next.ice_server, sizeof(cur.ice_server));
    cur.ice_server_nums = next.ice_server_nums;
    log_print(HT_LOG_INFO, "%s, ICE servers changed: %d handed out to new sessions\r\n", FN,
              (int)cur.ice_server_nums);
  }
  if (strcmp(cur.register_token, next.register_token) != 0) {
    memcpy(cur.register_token, next.register_token, sizeof(cur.register_token));
    // Names the setting but not its value, which keeps the token out of the log.
    log_print(HT_LOG_INFO, "%s, register_token changed (new registrations)\r\n", FN);
  }
  if (cur.max_sessions_per_connection != next.max_sessions_per_connection) {
    cur.max_sessions_per_connection = next.max_sessions_per_connection;
    log_print(HT_LOG_INFO, "%s, max_sessions_per_connection changed to %u\r\n", FN, next.max_sessions_per_connection);
  }
  if (cur.max_connections_per_address != next.max_connections_per_address) {
    cur.max_connections_per_address = next.max_connections_per_address;
    // The listeners have their own copies of the limit, so changing g_sig_cfg alone would not
    // reach them.
    set_connection_limit(next.max_connections_per_address);
    log_print(HT_LOG_INFO, "%s, max_connections_per_address changed to %u\r\n", FN, next.max_connections_per_address);
  }
  if (cur.log_level != next.log_level) {
    cur.log_level = next.log_level;
    // Tests the running flags, not the file's: SIG_CFG_LOG changes at the next start, so a level
    // is set when the log file or standard error is in use now.
    if ((cur.flags & SIG_CFG_LOG) || log_get_stderr()) log_set_level(cur.log_level);
    log_print(HT_LOG_INFO, "%s, log_level changed to %d\r\n", FN, next.log_level);
  }
  if ((cur.flags & SIG_CFG_LOG_STDERR) != (next.flags & SIG_CFG_LOG_STDERR)) {
    // Swaps this one bit. Copying next.flags whole would also take over the start flags, and
    // log_restart_only would then see no difference at the next reload.
    cur.flags = (cur.flags & ~SIG_CFG_LOG_STDERR) | (next.flags & SIG_CFG_LOG_STDERR);
    if (cur.flags & SIG_CFG_LOG_STDERR) log_set_stderr(1);
    log_print(HT_LOG_INFO, "%s, log_stderr changed\r\n", FN);
  }
}

}  // namespace

int signal_reload(const char* path) {
  log_print(HT_LOG_INFO, "%s, SIGHUP: reading %s\r\n", FN, path);
  if (signal_test_config_file(path, stderr) != 0) {
    fflush(stderr);
    signal_log_config_findings(path);
    log_print(HT_LOG_ERR, "%s, %s refused: the running configuration stays\r\n", FN, path);
    return 0;
  }
  // A separate copy, so a failed read leaves g_sig_cfg untouched.
  SIG_CONFIG next;
  if (!signal_read_config(path, &next)) {
    log_print(HT_LOG_ERR, "%s, %s cannot be read: the running configuration stays\r\n", FN, path);
    return 0;
  }
  // A file that passed the check can still have findings; they are logged ahead of the changes.
  signal_log_config_findings(path);
  apply(next);
  log_print(HT_LOG_INFO, "%s, %s applied\r\n", FN, path);
  return 1;
}
