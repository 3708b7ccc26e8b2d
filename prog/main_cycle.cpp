// The processing cycle: an inbound pass and send passes that repeat while
// newly arrived mail brings more to send, and the end of a resident
// iteration.
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "prog/cli.h"
#include "core/log.h"
#include "prog/main_run.h"
#include "core/net.h"
#include "core/sys_state.h"
#include "prog/task_run.h"
#include "fido/dupe.h"
#include "fido/inb.h"
#include "fido/mft.h"
#include "fido/mif_sem.h"
#include "fido/ptl.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"
#include "fido/rcpt.h"
#include "fido/route.h"
#include "services/gate_cfg.h"

namespace {

// GeneralConfig.spool_flags
constexpr uint8_t kSendSpoolOn = 0x01;
constexpr uint8_t kPickupSpoolOn = 0x02;
// GeneralConfig.session_flags
constexpr uint8_t kAlwaysRepeat = 0x40;
constexpr uint8_t kSpoolsOff = 0x80;
// A forced crash-only run (g_new_outbound).
constexpr uint8_t kCrashOnly = 2;
// MailAccount.pop_flags (byte 400) bit 4: a run mark of POP3 accounts.
constexpr uint8_t kAccountRunMark = 0x10;

void set_text(uint32_t n) { g_rc_text.store(sys_status_text(n)); }

bool spools_on() { return !(g_cfg.session_flags & kSpoolsOff); }

// RUN_POLL is enough on its own, while RUN_PICKUP counts only when the configuration also turns
// the pickup spool on.
bool inbound_wanted() {
  return (g_run_flags & RUN_POLL) || ((g_run_flags & RUN_PICKUP) && (g_cfg.spool_flags & kPickupSpoolOn));
}

bool outbound_wanted() {
  return (g_run_flags & RUN_SEND) || ((g_run_flags & RUN_SEND_SPOOL) && (g_cfg.spool_flags & kSendSpoolOn));
}

void inbound_pass(const CyclePasses& p) {
  set_text(456);
  log_msg(LOG_DETAIL, 457);
  mif_session_enter();
  p.fetch(g_rc_poll_accounts);
  ptl_age();
  mif_session_leave();
  rcpt_flush_pending();
  mft_purge();
  dupe_purge();
  // The shift turns bytes into whole KiB, rounded down: 5000 bytes are logged as 4.
  log_msg(LOG_FILE, 458, g_files_received, g_bytes_received >> 10);
  if (spools_on() && (g_cfg.spool_flags & kPickupSpoolOn)) log_msg(LOG_FILE, 459, g_spool_written_count);
  if (g_news_count != 0) {
    log_msg(LOG_FILE, 605, g_news_count);
    // Zeroed once logged, so that send_part, which tests the same counter, reports only what was
    // added after this point.
    g_news_count = 0;
  }
}

void send_part(const CyclePasses& p) {
  // Read once before the pass: a crash-only run skips the rescan and passes TASK_SEND_CRASH_ONLY
  // to the send pass.
  bool crash_only = g_new_outbound == kCrashOnly;
  if (!crash_only) {
    set_text(461);
    p.rescan();
  }
  unsigned mode = 0;
  if ((g_run_flags & RUN_SEND_SPOOL) && (g_cfg.spool_flags & kSendSpoolOn) && spools_on())
    mode |= TASK_SEND_SPOOL;
  if (crash_only) mode |= TASK_SEND_CRASH_ONLY;
  mif_session_enter();
  set_text(462);
  // The global is emptied before the send starts, because evt_reset_run_state frees whatever it
  // still points to and must not free a list that was already handed over.
  char** scripts = g_script_list;
  // The send pass consumes the list: FTP scripts run in the first pass only.
  g_script_list = nullptr;
  p.send(mode, scripts);
  mif_session_leave();
  if (g_files_sent != 0) mif_rescan_sem_touch();
  if (g_files_received != 0) log_msg(LOG_FILE, 458, g_files_received, g_bytes_received >> 10);
  log_msg(LOG_FILE, 463, g_files_sent, g_bytes_sent >> 10);
  if (spools_on() && (g_cfg.spool_flags & kSendSpoolOn)) log_msg(LOG_FILE, 464, g_spool_sent_count);
  if (g_news_count != 0) {
    log_msg(LOG_FILE, 633, g_news_count);
    g_news_count = 0;
  }
  // send_loop can come back here within one cycle, so the totals start from zero again and each
  // pass logs its own figures.
  g_spool_sent_count = 0;
  g_bytes_sent = 0;
  g_files_sent = 0;
}

// A repeatable pass is followed by another only if g_mail_arrived is set when it ends. The spool
// count and kAlwaysRepeat merely permit a repeat; they do not cause one.
void send_loop(const CyclePasses& p) {
  for (;;) {
    // Whether this pass may be followed by another is decided before it
    // runs: mail that arrives during a pass that was not repeatable waits
    // for the next cycle.
    bool repeatable = g_mail_arrived.load() != 0 || g_spool_written_count != 0 ||
                      (g_cfg.session_flags & kAlwaysRepeat) != 0;
    if (repeatable) set_text(460);
    p.after_session(1);
    // inbound_pass has already logged these totals; from zero, send_part reports just the files
    // that came in during its own sessions.
    g_files_received = 0;
    g_bytes_received = 0;
    if (outbound_wanted()) send_part(p);
    if (repeatable && g_mail_arrived.load() != 0 && g_new_outbound != kCrashOnly &&
        g_stop_requested.load() == 0) {
      p.compact();
      continue;
    }
    // Mail left over from a pass that may not repeat is still processed here, but no send follows
    // it in this cycle.
    if (g_mail_arrived.load() != 0) p.after_session(1);
    return;
  }
}

}  // namespace

// Filled by position, so the order must follow the member order of CyclePasses.
const CyclePasses g_cycle_passes = {task_run_fetch_cycle, task_run_send_cycle, q_shutdown_compact,
                                    q_rescan_outbound, inb_after_session};

bool sys_servers_all_stopped() {
  return g_ftpd_stopped.load() == 1 && g_identd_stopped.load() == 1 && g_bink_srv_stopped.load() == 1 &&
         g_smtpd_state.load() == SRV_STATE_STOPPED && g_pop3d_state.load() == SRV_STATE_STOPPED &&
         g_finger_state.load() == SRV_STATE_STOPPED && g_mta_state.load() == SRV_STATE_STOPPED;
}

// Stores exactly the values sys_servers_all_stopped tests for; a server added to one function
// belongs in the other too.
void sys_servers_set_not_running() {
  g_bink_srv_stopped = 1;
  g_identd_stopped = 1;
  g_ftpd_stopped = 1;
  g_mta_state = SRV_STATE_STOPPED;
  g_finger_state = SRV_STATE_STOPPED;
  g_pop3d_state = SRV_STATE_STOPPED;
  g_smtpd_state = SRV_STATE_STOPPED;
}

void sys_processing_cycle(const CyclePasses& p) {
  // The first pass gets its compaction here, while send_loop compacts before each further one.
  if ((g_run_flags & RUN_SEND) && g_new_outbound != kCrashOnly) p.compact();
  if (inbound_wanted()) inbound_pass(p);
  // A stop asked for during the inbound pass: no send pass starts.
  if (g_stop_requested.load() == 0) send_loop(p);
  gate_cfg_release();
  // The line is given up only when no server is still running, since a running one may need it.
  if (sys_servers_all_stopped()) net_go_offline(g_cfg.dial_on_demand ? 1 : 0, net_hangup_hook);
}

void sys_resident_iteration_end() {
  // Takes back the event letter that sched_start set for this run.
  route_set_current_event(0);
  cfg_nodes_flush();
  cfg_queue_no_save();
  log_close();
  log_trim_main();
  if (g_cfg.nodes != nullptr) {
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      NodeRecord& n = g_cfg.nodes[i];
      // The complement is computed as int, so the cast brings the mask back to eight bits; the
      // other bits of the field stay as they are.
      n.state &= uint8_t(~NODE_QUEUE_DONE);
      n.flags &= uint8_t(~(NODE_SELECTED_SEND | NODE_SELECTED_POLL));
    }
  }
  if (g_cfg.accounts != nullptr) {
    for (unsigned i = 0; i < g_cfg.account_count; ++i) {
      MailAccount& a = g_cfg.accounts[i];
      if (cfg_account_type(a) == MAT_POP3) a.pop_flags &= uint8_t(~kAccountRunMark);
    }
  }
  q_list_clear_node_marks();
  // Ends the crash-only mark of sched_forced_run with this iteration; left at 2, it would make the
  // next cycle skip its rescan and send crash mail only.
  g_new_outbound = 0;
  g_cfg.queue_flags &= uint8_t(~(QF_INET_TO_FIDO | QF_FIDO_TO_INET | QF_ALL_SELECTED));
  g_cfg.cycle_flags &= uint8_t(~(CF_NEWS_POLL | CF_NEWS_SEND));
}
