// Start-up in its fixed order, the main loop, restart, shutdown and the
// exit clean-up.
#include "prog/main_run.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "prog/cli.h"
#include "core/con.h"
#include "prog/con_screen.h"
#include "core/crc32.h"
#include "prog/evt.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/net.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_run.h"
#include "core/sys_state.h"
#include "fido/freq.h"
#include "fido/mif_sem.h"
#include "fido/q_scan.h"
#include "mailxport/menc_send.h"
#include "mailxport/mfetch.h"
#include "mailxport/smtp_spool.h"
#include "fido/q_store.h"
#include "services/gate_cfg.h"
#include "services/gate_ftn.h"
#include "services/gate_inet.h"
#include "services/news_import.h"
#include "services/gate_lists.h"
#include "services/mcfg.h"
#include "services/mserv.h"
#include "services/news_export.h"
#include "sessions/bink.h"
#include "sessions/ftpc_task.h"
#include "sessions/ftpd.h"
#include "sessions/dlink.h"
#include "sessions/identd.h"

std::atomic<uint32_t> g_rc_flags{0};
std::atomic<uint8_t> g_rc_state{RC_IDLE};
uint32_t g_rc_poll_accounts = 0;
std::atomic<const char*> g_rc_text{nullptr};

std::atomic<uint8_t> g_startup_phase{0};
std::atomic<uint8_t> g_main_parked{0};
std::atomic<uint8_t> g_exit_started{0};

namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;
constexpr int32_t kExitWaitTicks = 1000;  // 10 seconds in hundredths

// The clean-up runs once; a second caller waits for the first. A restart
// holds the lock while it frees and reloads, so that a clean-up never runs
// on half-freed configuration.
std::mutex g_cleanup_mutex;

pthread_t g_main_thread;
std::atomic<bool> g_main_known{false};
// Only main touches it: while a restart stops the servers, the stop flag is
// main's own request, not a reason to stop.
bool g_restarting = false;
// The clean-up found every thread ended; otherwise the end skips the
// destructors and exit handlers that would free what those threads use.
std::atomic<bool> g_all_threads_ended{true};

bool on_main_thread() { return g_main_known.load() && pthread_equal(pthread_self(), g_main_thread); }

[[noreturn]] void park_forever() {
  g_main_parked.store(1);
  for (;;) os_sleep_ms(1000, 0);
}

void exit_handler() { sys_exit_cleanup(); }

// The configured run-as account for the calling thread. Staying root
// because the switch failed would run everything with root's rights: that
// is a fatal start-up error.
void switch_to_run_as() {
  if (g_cfg.run_as_user[0] == '\0') return;
  if (os_set_user(g_cfg.run_as_user) == OS_USER_OK) return;
  if (geteuid() != 0) return;  // not root: nothing to give up
  std::fprintf(stderr, "kovaline: cannot switch to the account %s; not going on as root.\n", g_cfg.run_as_user);
  std::fflush(stderr);
  g_nodes_dirty = 0;
  std::exit(255);
}

void log_banner() {
  time_t now = time(nullptr);
  char when[32] = "";
  if (ctime_r(&now, when) != nullptr) {
    char* nl = std::strchr(when, '\n');
    if (nl != nullptr) *nl = '\0';
  }
  char banner[96];
  std::snprintf(banner, sizeof banner, "----------  Kovaline 2.24 (Linux 32-bit), %s.", when);
  log_write_banner(banner);
}

// Waits until the server threads, the answering binkp sessions (they
// outlive their listener) and the scheduler have ended; false when
// the deadline (a tick value, or 0 for none) passed first.
bool wait_for_threads(int32_t deadline, bool include_main, uint32_t sleep_ms) {
  for (;;) {
    bool main_done = !include_main || !g_main_known.load() || on_main_thread() || g_main_parked.load() != 0;
    if (g_server_threads.load() == 0 && g_scheduler_stopped.load() != 0 && main_done && g_identd_stopped.load() != 0 &&
        g_ftpd_stopped.load() != 0 && g_bink_srv_stopped.load() != 0 && g_bink_srv_active.load() == 0)
      return true;
    if (deadline != 0 && os_ticks_expired(deadline)) return false;
    os_sleep_ms(sleep_ms, 0);
  }
}

// Bit 7 of byte 524 of the FTP server's configuration: watch the outbound.
bool ftpd_watches_outbound() {
  std::string path = g_cfg_dir + "/ftpserv.kov";
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (f == nullptr) return false;
  uint8_t raw[FTPD_CONFIG_SIZE] = {};
  size_t got = fio_read(raw, 1, sizeof raw, f);
  fio_close(f);
  return got > FTPD_WATCH_OUTBOUND_AT && (raw[FTPD_WATCH_OUTBOUND_AT] & FTPD_WATCH_OUTBOUND) != 0;
}

void start_servers(const ServerSwitches& sw) {
  if (sw.flags & SRV_IDENT) {
    char* name = strdup(sw.ident_user);
    if (name == nullptr || !sys_server_start(identd_thread, name)) {
      std::free(name);
      g_identd_stopped = 1;
    }
  } else {
    g_identd_stopped = 1;
  }
  if (sw.flags & SRV_FTP) {
    if (ftpd_watches_outbound()) g_rc_flags.fetch_or(RC_WATCH_OUTBOUND);
    if (!sys_server_start(ftpd_listener_thread, nullptr)) g_ftpd_stopped = 1;
  } else {
    g_ftpd_stopped = 1;
  }
  uintptr_t which = 0;
  if (sw.flags & SRV_POP3) which |= MCFG_RUN_POP3;
  if (sw.flags & SRV_SMTP) which |= MCFG_RUN_SMTP;
  if (sw.flags & SRV_FINGER) which |= MCFG_RUN_FINGER;
  if (!sys_server_start(mcfg_servers_thread, reinterpret_cast<void*>(which))) {
    g_smtpd_state = SRV_STATE_STOPPED;
    g_pop3d_state = SRV_STATE_STOPPED;
    g_finger_state = SRV_STATE_STOPPED;
    g_mta_state = SRV_STATE_STOPPED;
  }
  if (sw.flags & SRV_BINKP) {
    if (sys_server_start(bink_listener_thread, nullptr))
      g_rc_flags.fetch_or(RC_WATCH_OUTBOUND);
    else
      g_bink_srv_stopped = 1;
  } else {
    g_bink_srv_stopped = 1;
  }
}

void gate_lists_daily_cb(const char* arg) {
  (void)arg;
  gate_lists_periodic();
}

// Starts the scheduler and waits until it is ready, or until it has ended
// without becoming ready (then nothing would ever wake main here).
void start_scheduler() {
  // Cleared before the start: a thread that ends at once must not have its
  // "stopped" overwritten afterwards.
  g_scheduler_stopped = 0;
  auto* rc = new (std::nothrow) RunControl{&g_rc_flags, &g_rc_state, &g_rc_poll_accounts, &g_rc_text};
  if (rc == nullptr || !os_thread_start(evt_scheduler_thread, 0, rc)) {
    delete rc;
    g_scheduler_stopped = 1;
    return;
  }
  // Looked at every millisecond: the scheduler is ready within one or two,
  // and a one-cycle run must not wait longer for it.
  while ((g_rc_flags.load() & RC_SCHED_READY) == 0 && g_scheduler_stopped.load() == 0) {
    os_sleep_ms(1, 0);
    sys_main_check_stop();
  }
}

void shutdown_program() {
  q_shutdown();
  qidx_compact();
  sys_exit_cleanup();
}

// State 2: the servers and the scheduler are stopped and joined before the
// configuration they read is freed; then everything is loaded again.
void restart_program() {
  log_msg(LOG_SESSION, 454);
  g_restarting = true;
  g_stop_requested = 1;
  evt_scheduler_wake();
  mcfg_stop_all();
  while (!wait_for_threads(os_ticks_now(100), false, 10)) sys_main_check_stop();
  sys_main_check_stop();
  {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    if (g_cleanup_done) park_forever();
    g_startup_phase = 0;
    q_shutdown();
    cfg_nodes_free();
    cfg_general_free();
    cfg_events_free();
    sys_runtime_init();
  }
  g_stop_requested = 0;
  g_restarting = false;
}

enum LoopEnd { LOOP_EXIT, LOOP_RESTART };

// Resident: waits for the scheduler to ask for something. False when the
// loop is over (restart or exit), with the reason in *end.
bool wait_for_work(LoopEnd* end) {
  for (;;) {
    os_sleep_ms(200, 0);
    sys_main_check_stop();
    uint8_t state = g_rc_state.load();
    switch (state) {
      case RC_RESTART:
        restart_program();
        *end = LOOP_RESTART;
        return false;
      case RC_EXIT:
        cfg_events_free();
        shutdown_program();
        *end = LOOP_EXIT;
        return false;
      case RC_RUN:
        g_rc_state = RC_IDLE;
        cfg_nodes_open();
        return true;
      case RC_COMMAND: {
        g_rc_state = RC_IDLE;
        const char* text = g_rc_text.load();
        std::string command = text != nullptr ? text : "";
        g_rc_text = sys_status_text(455);
        sys_run_program(SYS_RUN_WAIT, command.c_str());
        g_rc_flags.fetch_and(~RC_CYCLE);
        break;
      }
      default:
        break;
    }
  }
}

LoopEnd main_loop() {
  for (;;) {
    g_rc_flags.fetch_and(~RC_CYCLE);
    if (g_resident) {
      LoopEnd end;
      if (!wait_for_work(&end)) return end;
    }
    sys_processing_cycle(g_cycle_passes);
    sys_main_check_stop();
    if (!g_resident) {
      g_rc_flags.fetch_or(RC_MAIN_EXITING);
      evt_scheduler_wake();
      shutdown_program();
      return LOOP_EXIT;
    }
    sys_resident_iteration_end();
  }
}

void cleanup_phase2() {
  int32_t deadline = os_ticks_now(kExitWaitTicks);
  g_stop_requested = 1;
  evt_scheduler_wake();
  mcfg_stop_all();
  // The configuration is freed only once nobody reads it any more.
  bool stopped = wait_for_threads(deadline, true, 1);
  g_all_threads_ended = stopped;
  if (g_cfg.nodes != nullptr) {
    for (unsigned i = 0; i < g_cfg.node_count; ++i)
      for (unsigned k = g_cfg.nodes[i].busy_refs; k > 0 && g_cfg.nodes[i].busy_refs != 0; --k)
        mif_node_unlock(int(i));
  }
  cfg_nodes_open();
  cfg_nodes_flush();
  cfg_queue_no_save();
  con_screen_shutdown();
  std::fputs(msg(467).c_str(), stderr);
  std::fflush(stderr);
  log_msg(LOG_TRACE, 469);
  log_close();
  log_trim_main();
  sys_busy_sem_remove();
  if (stopped) {
    cfg_nodes_free();
    cfg_general_free();
    g_cfg_dir.clear();
  }
}

}  // namespace

void sys_read_server_switches(ServerSwitches* sw, bool* have) {
  *have = false;
  std::string path = g_cfg_dir + "/server.kov";
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (f == nullptr) return;
  uint8_t raw[SERVER_SWITCHES_SIZE];
  if (fio_read(raw, 1, sizeof raw, f) == sizeof raw) {
    rec_decode(g_server_switches_table, raw, sw);
    sw->ident_user[sizeof sw->ident_user - 1] = '\0';
    *have = true;
  }
  fio_close(f);
}

bool sys_server_start(OsThreadFn fn, void* arg) {
  g_server_threads.fetch_add(1);
  if (os_thread_start(fn, 0, arg)) return true;
  g_server_threads.fetch_sub(1);
  return false;
}

const char* sys_status_text(uint32_t n) {
  const char* t = lang_text(g_msgtab, g_msgtab_count, n);
  return t != nullptr ? t : "";
}

void sys_runtime_init() {
  g_last_rescan_time = 0;
  g_rescan_scan_start_ns = 0;
  g_start_time = time(nullptr);
  g_resident = 0;
  evt_reset_run_state();
}

void sys_main_thread_register() {
  g_main_thread = pthread_self();
  g_main_known.store(true);
}

void sys_main_check_stop() {
  if (!on_main_thread()) return;
  if (g_exit_started.load() != 0 || (g_stop_requested.load() != 0 && !g_restarting)) park_forever();
}

void sys_exit_cleanup() {
  g_exit_started.store(1);
  // main stops reading the configuration here: it is shutting down.
  if (on_main_thread()) g_main_parked.store(1);
  std::lock_guard<std::mutex> lock(g_cleanup_mutex);
  if (g_cleanup_done) return;
  g_cleanup_done = 1;
  sys_instance_sem_remove();
  switch (g_startup_phase.load()) {
    case 0:
      cfg_nodes_close();
      break;
    case 1:
      sys_busy_sem_remove();
      break;
    default:
      cleanup_phase2();
      break;
  }
}

void sys_resident_startup() {
  if (gate_lists_need_daily()) evt_daily_add(gate_lists_daily_cb, nullptr);
  gate_cfg_release();
  g_cfg.queue_flags &= uint8_t(~(QF_INET_TO_FIDO | QF_FIDO_TO_INET));
  g_cfg.cycle_flags &= uint8_t(~(CF_NEWS_POLL | CF_NEWS_SEND));
  if (g_cfg.events != nullptr)
    for (unsigned i = 0; i < g_cfg.event_count; ++i) evt_calc_next(&g_cfg.events[i]);
  cfg_events_save();
  cfg_events_free();
  cfg_nodes_close();
  log_close();
  if (g_cfg.nodes != nullptr)
    for (unsigned i = 0; i < g_cfg.node_count; ++i)
      g_cfg.nodes[i].flags &= uint8_t(~(NODE_SELECTED_SEND | NODE_SELECTED_POLL));
  for (auto& line : g_status_lines) std::snprintf(line, sizeof line, "%s", sys_status_text(482));

  // The link comes up under the run-as account: the dial hook is an
  // external program and must never run as root. Root is taken only for
  // starting the servers (privileged ports).
  int online = net_go_online(g_cfg.connect_timeout_extra + 60, g_cfg.io_timeout_extra + 60,
                             g_cfg.dial_on_demand ? 1 : 0, net_dial_hook);
  ServerSwitches sw{};
  bool have = false;
  if (online) {
    os_set_user("root");
    sys_read_server_switches(&sw, &have);
  }
  if (have)
    start_servers(sw);
  else
    sys_servers_set_not_running();
  if (online) switch_to_run_as();
}

int sys_main(int argc, char** argv) {
  sys_main_thread_register();
  // The fido library sits below the gateway's: the scan reaches it through
  // this pointer.
  g_q_scan_gate_release = gate_cfg_release;
  gate_cfg_install();
  gate_ftn_install();
  // The mail intake sits below the gateway: it routes and converts
  // Internet mail through its hook tables.
  gate_inet_install();
  // The mail services sit below the scheduler: their daily callbacks go
  // through this table.
  g_mcfg_hooks = McfgHooks{evt_daily_add, evt_daily_remove};
  // The mail intake and the output channels sit below the mail server:
  // they reach its store and spool through their hook tables.
  mserv_install_hooks();
  // The transports put their tasks into the runner's tables.
  bink_register_tasks();
  dlink_register_tasks();
  ftpc_register_tasks();
  // The FTP server reaches the scheduler's daily callbacks and the
  // suspended state through its hooks.
  g_ftpd_hooks = {evt_daily_add, evt_daily_remove, [] { return g_suspended.load() != 0; }};
  menc_register_task();
  smtpc_spool_register_task();
  // After the send routine of e-mail nodes: it keeps that one.
  mbox_register_task();
  // The news tasks: each registration keeps the other direction's
  // entries of the kind as they are.
  news_export_register();
  news_import_register();
  util_crc32_init(kCrcPolynomial);
  sys_runtime_init();
  g_startup_phase = 0;
  const char* profile = nullptr;
  cli_prescan_args(argc, argv, &profile);
  g_stop_requested = 0;
  const char* argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  bool first = true;
  for (;;) {
    cfg_load(profile, argv0);
    cli_init_account_mask();
    umask(static_cast<mode_t>(g_cfg.umask & 0777));
    g_rc_flags = 0;
    g_rc_state = RC_IDLE;
    if (first) std::atexit(exit_handler);
    switch_to_run_as();
    sys_busy_sem_create();
    log_banner();
    g_startup_phase = 1;
    g_color_table = g_cfg.colors;
    cli_apply_options(argc, argv, &g_rc_poll_accounts, CLI_COMMAND_LINE);
    sys_instance_sem_create();
    // Busy flags and the in-session semaphore of a kovaline that was
    // killed would keep nodes busy for hours.
    mif_remove_dead_flags();
    g_startup_phase = 2;
    if (first) {
      os_set_priority();
      // Before any thread exists, so that every thread has them blocked.
      sys_block_signals();
      con_screen_init(g_resident != 0);
      sys_install_signals();
    }
    freq_db_purge();
    if (g_cfg.node_count == 0) log_msg(LOG_ERROR, 453);
    if (g_resident)
      sys_resident_startup();
    else
      sys_servers_set_not_running();
    start_scheduler();
    if (first) con_startup_popup();
    first = false;
    if (main_loop() == LOOP_EXIT) {
      if (!g_all_threads_ended.load()) {
        std::fflush(nullptr);
        _exit(0);
      }
      return 0;
    }
  }
}
