/*
 * Rebuilds the send queues from the outbound of the configured mailer type, and passes attach and
 * release requests to that type's handlers. Both go through one table indexed by the type, where a
 * null handler means there is nothing to do. A rescan first waits for the other mailer's
 * renumbering, then for running sessions, and holds g_session_lock while it reads netmail, file
 * boxes and the outbound. The write-behind and the file look-up cache are switched on around that
 * reading and must be ended before the queues are used.
 */
#include "fido/q_scan.h"

#include <ctime>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/log.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "fido/mif_sem.h"
#include "fido/msg.h"
#include "fido/ob_apx.h"
#include "fido/ob_bso.h"
#include "fido/ob_fdqueue.h"
#include "fido/ob_fidoque.h"
#include "fido/ob_px.h"
#include "fido/ob_qq.h"
#include "fido/pkt.h"
#include "fido/q_add.h"
#include "fido/q_behind.h"
#include "fido/q_store.h"
#include "fido/route.h"

uint8_t g_new_outbound = 0;
void (*g_q_scan_gate_release)() = nullptr;
// Read when a wait starts, so a change takes effect at the next one.
std::atomic<int32_t> g_q_renum_wait_ticks{6000};

namespace {

void scan_bso() { ob_bso_scan(); }
// The file-box scan depends on mailer_dir, while the second scan runs either way.
void scan_filebox_bso() {
  if (g_cfg.mailer_dir[0]) ob_filebox_scan();
  ob_bso_scan();  // mailer_dir2; nothing when it is empty
}
void scan_pkt() { ob_import_packets("*.pkt"); }
void scan_px() {
  ob_import_packets("*.pkt");
  ob_px_scan();
}
void scan_apx() {
  ob_import_packets("*.qqq");
  ob_apx_import();
}

void attach_bso(const char* path, const FtnAddr& dest) { ob_bso_attach(path, dest); }
void attach_dotted(const char* path, const FtnAddr& dest) { ob_dotted_attach(path, dest); }
void attach_qfile(const char* path, const FtnAddr& dest) { ob_qfile_attach(path, dest); }
void attach_fidoque(const char* path, const FtnAddr& dest) { ob_fidoque_attach(path, dest); }
void attach_px(const char* path, const FtnAddr& dest) { ob_px_attach(path, dest); }
void attach_qq(const char* path, const FtnAddr& dest) { ob_qq_attach(path, dest); }

// The row position is the mailer type, so a new type needs its row at exactly that index. The
// columns are scan, attach, release, whether netmail is scanned, and the read-ahead start. Only
// type 17 leaves the netmail scan out.
const MailerTypeOps kMailerOps[MAILER_LAST + 1] = {
    /* 0 */ {nullptr, nullptr, nullptr, true, nullptr},
    /* 1 */ {scan_bso, attach_bso, ob_bso_free_flo_list, true, ob_bso_read_ahead_begin},
    /* 2 */ {ob_qfile_scan, attach_qfile, nullptr, true, nullptr},
    /* 3 */ {nullptr, nullptr, nullptr, true, nullptr},
    /* 4 */ {nullptr, nullptr, nullptr, true, nullptr},
    /* 5 */ {scan_filebox_bso, nullptr, ob_bso_free_flo_list, true, nullptr},
    /* 6 */ {ob_dotted_scan, attach_dotted, nullptr, true, nullptr},
    /* 7 */ {nullptr, nullptr, nullptr, true, nullptr},
    /* 8 */ {nullptr, nullptr, nullptr, true, nullptr},
    /* 9 */ {scan_bso, attach_bso, ob_bso_free_flo_list, true, ob_bso_read_ahead_begin},
    /* 10 */ {ob_zonedir_scan, attach_bso, ob_bso_free_flo_list, true, nullptr},
    /* 11 */ {ob_fidoque_import, attach_fidoque, nullptr, true, nullptr},
    /* 12 */ {scan_pkt, nullptr, nullptr, true, nullptr},
    /* 13 */ {scan_px, attach_px, ob_px_list_free, true, nullptr},
    /* 14 */ {ob_fdqueue_scan, nullptr, nullptr, true, nullptr},
    /* 15 */ {ob_qq_scan, attach_qq, nullptr, true, nullptr},
    /* 16 */ {scan_bso, nullptr, ob_bso_free_flo_list, true, ob_bso_read_ahead_begin},
    /* 17 */ {scan_apx, nullptr, nullptr, false, nullptr},
};

// Step 1: no session may run while the queue is rebuilt. Returns with
// g_session_lock held.
void wait_for_sessions() {
  bool logged = false;
  // Raised before the lock is taken and lowered only once no session is active, so the count
  // covers the whole wait.
  g_scan_waiting.fetch_add(1);
  os_mutex_lock(&g_session_lock);
  // The count is checked under the lock but polled without it, so that sessions needing the lock
  // can end. One may start between the poll and the relock, hence the outer loop.
  while (g_sessions_active.load() != 0) {
    os_mutex_unlock(&g_session_lock);
    if (!logged) {
      log_msg(LOG_TRACE, 567);
      logged = true;
    }
    while (g_sessions_active.load() != 0) os_sleep_ms(10, 0);
    os_mutex_lock(&g_session_lock);
  }
  g_scan_waiting.fetch_sub(1);
}

// Step 6: give the other mailer up to a minute to finish renumbering.
void wait_for_renumber() {
  if (!mif_renum_sem_exists()) return;
  int32_t deadline = os_ticks_now(g_q_renum_wait_ticks.load());
  log_msg(LOG_TRACE, 568);
  for (;;) {
    // Running out of time does not stop the rescan; it is logged and the scan goes on.
    if (os_ticks_expired(deadline)) {
      log_msg(LOG_SESSION, 570);
      return;
    }
    if (!mif_renum_sem_exists()) return;
    os_sleep_ms(100, 0);
  }
}

}  // namespace

MailerType q_mailer_type() {
  unsigned t = g_cfg.mailer_kind;
  return t > MAILER_LAST ? MAILER_NONE : MailerType(t);
}

// Takes a raw number and maps one beyond the table to the MAILER_NONE row, so the result is never
// null.
const MailerTypeOps* q_mailer_ops(unsigned type) {
  return &kMailerOps[type > MAILER_LAST ? unsigned(MAILER_NONE) : type];
}

void q_rescan_outbound() {
  // Before anything is read: whatever changes from here on may be missed
  // by this scan and is looked at again.
  mif_rescan_scan_begins();
  const MailerTypeOps* ops = q_mailer_ops(q_mailer_type());
  // The wait for the other mailer's renumbering comes first, without the
  // session lock: answering sessions must not be held up for a minute.
  wait_for_renumber();
  wait_for_sessions();
  q_behind_begin();
  // Must come before the read-ahead starts, whose thread records its looks for this scan.
  q_add_scan_begin();
  if (ops->read_ahead) ops->read_ahead();
  g_new_outbound = 0;
  log_msg(LOG_TRACE, 236);
  // Loaded before the scans and freed only after the last of them.
  route_load();
  qidx_reload();
  mif_scan_sem_create();
  if (ops->scan_netmail) msg_netmail_scan();
  mif_scan_sem_remove();
  q_add_fileboxes();
  if (ops->scan) ops->scan();
  // Every queue file is whole on disk before anything reads the queues.
  q_behind_end();
  // The read-ahead is ended first, so that its thread no longer adds looks when the scan's bracket
  // closes.
  ob_bso_read_ahead_end();
  q_add_scan_end();
  g_last_rescan_time.store(time(nullptr));
  route_free();
  log_msg(LOG_TRACE, 237);
  // Runs with the session lock still held, and after q_behind_end, so it finds the queue files
  // complete.
  q_end_run();
  os_mutex_unlock(&g_session_lock);
  // Called after the unlock, so the hook may take the session lock itself.
  if (!(g_cfg.cycle_flags & 0x08) && g_q_scan_gate_release) g_q_scan_gate_release();
  cfg_queue_no_save();
}

void ob_attach_dispatch(const char* path, const FtnAddr& dest) {
  if (!path) return;
  const MailerTypeOps* ops = q_mailer_ops(q_mailer_type());
  if (ops->attach) ops->attach(path, dest);
}

// A node without outbound items needs no call, nor does a type without a release handler.
void q_scan_release_node(NodeRecord* node) {
  if (!node || !node->outbound_items) return;
  const MailerTypeOps* ops = q_mailer_ops(q_mailer_type());
  if (ops->release) ops->release(node);
}
