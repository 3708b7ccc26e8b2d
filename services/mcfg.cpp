/*
 * Brings the mail services into line with mail.kov and mailuser.kov. A manager run reads the
 * files, compares their stamps with the active blocks, parks or stops the services affected by a
 * change, swaps in the new blocks, reloads the user index and at last starts or releases the
 * services. That order must hold, because the services read their blocks without a lock. The run
 * holds g_mcfg_lock; the message counters have a lock of their own, since delivery draws numbers
 * from them while no manager runs.
 */
#include "services/mcfg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "services/fingerd.h"
#include "services/mqueue.h"
#include "services/muser.h"
#include "services/pop3d.h"
#include "services/smtpd.h"

FingerConfig* g_finger_cfg = nullptr;
Pop3ServerConfig* g_pop3d_cfg = nullptr;
SmtpdConfig* g_smtpd_cfg = nullptr;
MailCommonConfig* g_mail_common = nullptr;
uint32_t g_muser_stamp = 0;
std::atomic<uint8_t> g_pop3d_restart{MCFG_RESTART_GO};
std::atomic<uint8_t> g_smtpd_restart{MCFG_RESTART_GO};
std::atomic<uint8_t> g_finger_restart{MCFG_RESTART_GO};
McfgHooks g_mcfg_hooks{nullptr, nullptr};

namespace {

// The fixed blocks end where the retry table begins. Once this many bytes are read, the file
// stands at that table, so mcfg_read_file goes on to the lists without a seek.
constexpr uint32_t kBlocksSize = MAIL_RETRY_OFFSET;

// Whether an index was loaded since the last stop: a directory whose stamp
// happens to be 0 must still be read once.
bool g_muser_loaded = false;

// Guards the message counters of g_mail_common and their copy in the file.
std::mutex g_counter_lock;

std::string mail_kov_path() { return g_cfg_dir + "/mail.kov"; }

// Appends to *out, so strings read before a failure stay in it. The string comes from the C heap
// and is copied, then freed with std::free.
bool read_lists(FileHandle* f, uint16_t count, std::vector<std::string>* out) {
  for (uint16_t i = 0; i < count; ++i) {
    char* s = nullptr;
    if (!mailcfg_read_string(f, &s)) return false;
    out->emplace_back(s);
    std::free(s);
  }
  return true;
}

void translate(char* path) { cfg_translate_path(path, MAILCFG_PATH_SIZE); }

void daily_add(McfgDailyFn fn) {
  if (g_mcfg_hooks.daily_add != nullptr) g_mcfg_hooks.daily_add(fn, nullptr);
}
void daily_remove(McfgDailyFn fn) {
  if (g_mcfg_hooks.daily_remove != nullptr) g_mcfg_hooks.daily_remove(fn);
}

// The manager waits only for services that run: a service that ends while
// it is waited for has answered as well.
void wait_for(const std::atomic<uint8_t>& state, uint8_t value) {
  while (state.load() != value) os_sleep_ms(1, 0);
}
void wait_restart_ack(const std::atomic<uint8_t>& restart, const std::atomic<uint8_t>& state) {
  while (restart.load() != MCFG_RESTART_ACK && state.load() != SRV_STATE_STOPPED) os_sleep_ms(1, 0);
}
bool running(const std::atomic<uint8_t>& state) { return state.load() != SRV_STATE_STOPPED; }

// Asks a running service to stop (unless the global stop flag already
// does) and waits until it has.
void stop_service(std::atomic<uint8_t>& state) {
  if (!running(state)) return;
  if (g_stop_requested.load() == 0) state = SRV_STATE_STOP;
  wait_for(state, SRV_STATE_STOPPED);
}

// The stamp is the file's first four bytes, little-endian. On failure *stamp keeps the caller's
// value, which manage relies on.
bool read_user_stamp(uint32_t* stamp) {
  std::string path = g_cfg_dir + "/mailuser.kov";
  FileHandle* f = fio_open(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t b[4];
  bool ok = fio_read(b, 1, 4, f) == 4;
  fio_close(f);
  if (ok) *stamp = le_get32(b);
  return ok;
}

// The listener and the delivery queue stop together: both are asked
// before either is waited for.
void stop_smtp() {
  if (g_stop_requested.load() == 0) {
    if (running(g_smtpd_state)) g_smtpd_state = SRV_STATE_STOP;
    if (running(g_mta_state)) g_mta_state = SRV_STATE_STOP;
  }
  wait_for(g_smtpd_state, SRV_STATE_STOPPED);
  wait_for(g_mta_state, SRV_STATE_STOPPED);
  // The block goes away once both threads have stopped, since the listener and the queue share it.
  if (g_smtpd_cfg != nullptr) mcfg_free_smtpd_lists(g_smtpd_cfg);
  delete g_smtpd_cfg;
  g_smtpd_cfg = nullptr;
}

// POP3 and finger: a running service whose settings changed restarts
// with the fresh block; one that is not asked for any more stops.
template <typename Cfg>
void manage_simple(bool asked, Cfg*& cfg, const Cfg& fresh, bool others_changed, std::atomic<uint8_t>& state,
                   std::atomic<uint8_t>& restart) {
  // A service parked here stays parked after the return: its restart byte is set back to
  // MCFG_RESTART_GO near the end of manage, after the user index was replaced.
  if (asked) {
    if (cfg == nullptr) cfg = new Cfg{};
    if (running(state) && (others_changed || fresh.stamp != cfg->stamp)) {
      restart = MCFG_RESTART_REQUESTED;
      wait_restart_ack(restart, state);
    }
    *cfg = fresh;
  } else if (cfg != nullptr || running(state)) {
    // The service reads the block without a lock, so it must have stopped before the delete.
    stop_service(state);
    delete cfg;
    cfg = nullptr;
  }
}

// The caller holds g_mcfg_lock. The callbacks are unregistered first, then the services end, and
// the index they look users up in is freed last.
void stop_all_locked() {
  daily_remove(muser_box_expire_cb);
  daily_remove(pop3d_log_trim_cb);
  daily_remove(smtpd_log_trim_cb);
  daily_remove(muser_lists_periodic);
  stop_service(g_pop3d_state);
  delete g_pop3d_cfg;
  g_pop3d_cfg = nullptr;
  stop_service(g_finger_state);
  delete g_finger_cfg;
  g_finger_cfg = nullptr;
  stop_smtp();
  {
    // mcfg_counter_next tests the pointer under this same lock, so it finds either a complete
    // block or null.
    std::lock_guard<std::mutex> lock(g_counter_lock);
    delete g_mail_common;
    g_mail_common = nullptr;
  }
  muser_free_index();
  // Forces a reload at the next run even if mailuser.kov still has the same stamp.
  g_muser_loaded = false;
}

// Starts a service thread that main waits for like its own server
// threads; the state reads "running" from the start, so that a manager
// run right after this one does not start it twice.
bool start_thread(OsThreadFn fn, std::atomic<uint8_t>& state, uint32_t stack = 0x8000) {
  // State and thread count are set before the thread exists, because the thread may already have
  // ended when os_thread_start returns. A failed start takes both back.
  state = SRV_STATE_RUNNING;
  g_server_threads.fetch_add(1);
  if (os_thread_start(fn, stack, nullptr)) return true;
  g_server_threads.fetch_sub(1);
  state = SRV_STATE_STOPPED;
  return false;
}

void manage(uintptr_t which) {
  bool pop = (which & MCFG_RUN_POP3) != 0;
  bool smtp = (which & MCFG_RUN_SMTP) != 0;
  bool finger = (which & MCFG_RUN_FINGER) != 0;
  auto file = std::make_unique<MailConfigFile>();
  // Finger does not keep the configuration alive: with MCFG_RUN_FINGER alone, pop and smtp are
  // both false and everything stops, finger included. An unreadable or cut mail.kov has the same
  // effect. The lists are read just when SMTP is asked for.
  if ((!pop && !smtp) || !mcfg_read_file(mail_kov_path().c_str(), smtp, file.get())) {
    stop_all_locked();
    return;
  }
  // Preset with the stamp in use, so an mailuser.kov that cannot be read counts as unchanged once
  // an index is loaded.
  uint32_t user_stamp = g_muser_stamp;
  read_user_stamp(&user_stamp);
  bool users_changed = !g_muser_loaded || user_stamp != g_muser_stamp;
  uint32_t common_stamp = g_mail_common != nullptr ? g_mail_common->stamp : 0;
  bool common_changed = g_mail_common == nullptr || file->common.stamp != common_stamp;

  // A changed user directory parks both services, as the index is freed further down. A changed
  // common block concerns POP3 but not finger.
  manage_simple(pop, g_pop3d_cfg, file->pop3, users_changed || common_changed, g_pop3d_state, g_pop3d_restart);
  manage_simple(finger, g_finger_cfg, file->finger, users_changed, g_finger_state, g_finger_restart);

  if (smtp) {
    if (g_smtpd_cfg == nullptr) g_smtpd_cfg = new SmtpdConfig{};
    bool changed = users_changed || file->smtp.rec.stamp != g_smtpd_cfg->rec.stamp || common_changed;
    if ((running(g_smtpd_state) || running(g_mta_state)) && changed) {
      bool mta = running(g_mta_state), server = running(g_smtpd_state);
      // The queue has no restart byte, so it is stopped for good and started again below, while
      // the listener is just parked. Both are asked before either is waited for, so they wind down
      // side by side.
      if (mta) g_mta_state = SRV_STATE_STOP;
      if (server) g_smtpd_restart = MCFG_RESTART_REQUESTED;
      if (mta) wait_for(g_mta_state, SRV_STATE_STOPPED);
      if (server) wait_restart_ack(g_smtpd_restart, g_smtpd_state);
    }
    mcfg_free_smtpd_lists(g_smtpd_cfg);
    *g_smtpd_cfg = std::move(file->smtp);
  } else if (g_smtpd_cfg != nullptr || running(g_smtpd_state) || running(g_mta_state)) {
    stop_smtp();
  }

  {
    std::lock_guard<std::mutex> lock(g_counter_lock);
    // Assigned into the existing object, so its address stays the same from one run to the next.
    if (g_mail_common == nullptr) g_mail_common = new MailCommonConfig{};
    *g_mail_common = file->common;
  }

  // The services were parked or stopped above whenever this is true. The size limit comes from the
  // POP3 block even when POP3 itself is off.
  if (users_changed) {
    muser_free_index();
    muser_load_index(file->pop3.max_users);
    g_muser_stamp = user_stamp;
    g_muser_loaded = true;
  }

  if (finger) {
    if (!running(g_finger_state))
      start_thread(finger_server_thread, g_finger_state, 8192);
    else
      g_finger_restart = MCFG_RESTART_GO;
  }
  if (pop) {
    // A service that is down gets a new thread; one that is up may be parked and is let go.
    if (!running(g_pop3d_state))
      start_thread(pop3d_listener_thread, g_pop3d_state);
    else
      g_pop3d_restart = MCFG_RESTART_GO;
    daily_add(pop3d_log_trim_cb);
  } else {
    daily_remove(pop3d_log_trim_cb);
  }
  if (smtp) {
    if (!running(g_smtpd_state)) {
      g_smtpd_restart = MCFG_RESTART_GO;
      start_thread(smtpd_listener_thread, g_smtpd_state);
    } else {
      g_smtpd_restart = MCFG_RESTART_GO;
    }
    // Also restarts the queue that was stopped above for a change of settings.
    if (!running(g_mta_state)) start_thread(mta_queue_thread, g_mta_state, 8192);
    daily_add(muser_lists_periodic);
    daily_add(smtpd_log_trim_cb);
  } else {
    daily_remove(muser_lists_periodic);
    daily_remove(smtpd_log_trim_cb);
  }
  // Expiry is registered whichever of POP3 and SMTP runs.
  daily_add(muser_box_expire_cb);
}

// The caller holds g_counter_lock. Success needs the full write, the fsync and the close, because
// a number may be handed out on the strength of it.
bool write_counters(const MailCommonConfig& c) {
  uint8_t b[MAIL_COUNTERS_SIZE];
  le_put32(b, c.counter_txt);
  le_put32(b + 4, c.counter_dir);
  le_put32(b + 8, c.counter_uucp);
  // No truncation: only the twelve bytes change, in place.
  std::string path = mail_kov_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, b, sizeof b, MAIL_COUNTERS_OFFSET) == ssize_t(sizeof b) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

// On failure *out may be partly filled and must not be used.
bool mcfg_read_file(const char* path, bool lists, MailConfigFile* out) {
  FileHandle* f = fio_open(path, "rb");
  if (f == nullptr) return false;
  uint8_t raw[kBlocksSize];
  bool ok = fio_read(raw, 1, sizeof raw, f) == sizeof raw;
  if (ok) {
    rec_decode(g_finger_config_table, raw + FINGER_CONFIG_OFFSET, &out->finger);
    rec_decode(g_pop3_config_table, raw + POP3_CONFIG_OFFSET, &out->pop3);
    rec_decode(g_mail_common_table, raw + MAIL_COMMON_OFFSET, &out->common);
    rec_decode(g_smtp_config_table, raw + SMTP_CONFIG_OFFSET, &out->smtp.rec);
    // A stored 0 becomes 1 and 254 becomes 255; without the test a stored 255 would wrap to 0.
    SmtpServerConfig& s = out->smtp.rec;
    // In the file the slots count from 0; 255 stays 255.
    if (s.delivery_slots < 255) s.delivery_slots = uint8_t(s.delivery_slots + 1);
    MailCommonConfig& c = out->common;
    for (char* p : {c.box_dir, c.user_root, c.uucp_dir, c.txt_dir, c.pickup_dir, c.mbox_dir}) translate(p);
    translate(s.spool_dir);
    translate(s.log_path);
    translate(out->pop3.log_path);
  }
  if (ok && lists) {
    SmtpdConfig& s = out->smtp;
    for (uint16_t i = 0; ok && i < s.rec.tries; ++i) {
      uint8_t b[2];
      ok = fio_read(b, 1, 2, f) == 2;
      if (ok) s.retry.push_back(le_get16(b));
    }
    // The lists follow one another without an index, so they must be read in this order, and the
    // first failure ends the reading.
    ok = ok && read_lists(f, s.rec.relay_count, &s.relays) && read_lists(f, s.rec.domain_count, &s.domains) &&
         read_lists(f, s.rec.dns_count, &s.dns);
  }
  fio_close(f);
  return ok;
}

void* mcfg_servers_thread(void* which) {
  os_mutex_lock(&g_mcfg_lock);
  manage(reinterpret_cast<uintptr_t>(which));
  os_mutex_unlock(&g_mcfg_lock);
  sys_server_thread_done();
  return nullptr;
}

void mcfg_stop_all() {
  os_mutex_lock(&g_mcfg_lock);
  stop_all_locked();
  os_mutex_unlock(&g_mcfg_lock);
}

void mcfg_free_smtpd_lists(SmtpdConfig* cfg) {
  cfg->domains.clear();
  cfg->dns.clear();
  cfg->relays.clear();
  cfg->retry.clear();
}

// Counts on a copy and takes it over after the file is written. From 41, the file gets 42, then
// the active block, then the caller; if the write fails, the block still says 41 and the caller
// gets 0.
uint32_t mcfg_counter_next(MailCounter which) {
  std::lock_guard<std::mutex> lock(g_counter_lock);
  if (g_mail_common == nullptr) return 0;
  MailCommonConfig next = *g_mail_common;
  uint32_t* c = which == MCFG_COUNTER_TXT ? &next.counter_txt
                : which == MCFG_COUNTER_DIR ? &next.counter_dir
                                            : &next.counter_uucp;
  // Zero means failure to the caller, so after 0xFFFFFFFF the count goes on with 1.
  if (++*c == 0) ++*c;
  if (!write_counters(next)) return 0;
  *g_mail_common = next;
  return *c;
}

bool mcfg_save_counters() {
  std::lock_guard<std::mutex> lock(g_counter_lock);
  // Without a loaded block there is nothing to save, which counts as success.
  if (g_mail_common == nullptr) return true;
  return write_counters(*g_mail_common);
}

