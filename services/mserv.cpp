/*
 * Connects lower layers to the mail server by filling their hook tables. For the output channel it
 * keeps each open spool draft in a map between begin and its commit or abort, so the caller needs
 * to hold only the number and the file handle. A commit publishes the files and then submits the
 * number for delivery.
 */
#include "services/mserv.h"

#include <map>
#include <mutex>

#include "core/sys_state.h"
#include "mailxport/mail_out.h"
#include "mailxport/mfetch.h"
#include "services/mbox_intake.h"
#include "services/mspool.h"
#include "services/smtpd.h"

namespace {

// The drafts the output channels are writing, by number.
std::mutex g_drafts_lock;
std::map<uint32_t, SpoolDraft> g_drafts;

// Number and handle must both match. The entry is removed under the lock, so of two calls ending
// the same draft only one gets it.
bool take(uint32_t number, FileHandle* msg, SpoolDraft* out) {
  std::lock_guard<std::mutex> lock(g_drafts_lock);
  auto it = g_drafts.find(number);
  if (it == g_drafts.end() || it->second.msg != msg) return false;
  *out = it->second;
  g_drafts.erase(it);
  return true;
}

}  // namespace

bool mserv_servers_stopped() {
  return g_smtpd_state.load() == SRV_STATE_STOPPED && g_pop3d_state.load() == SRV_STATE_STOPPED &&
         g_mta_state.load() == SRV_STATE_STOPPED;
}

// On failure *path is the spool directory and *number is left unset. The caller writes straight to
// the handle, past mspool_write, so it must abort if one of its writes fails.
FileHandle* mserv_spool_begin(uint32_t* number, std::string* path) {
  std::string dir = mspool_dir();
  SpoolDraft d;
  if (!mspool_begin(&d, dir)) {
    *path = dir;
    return nullptr;
  }
  *number = d.number;
  *path = mspool_path(dir, d.number, ".msg");
  std::lock_guard<std::mutex> lock(g_drafts_lock);
  g_drafts[d.number] = d;
  return d.msg;
}

bool mserv_spool_commit(uint32_t number, FileHandle* msg, const std::string& envelope) {
  SpoolDraft d;
  if (!take(number, msg, &d)) return false;
  if (!mspool_commit(&d, envelope)) return false;
  // Only after the commit, when both files have their final names.
  mta_submit_cb(number);
  return true;
}

void mserv_spool_abort(uint32_t number, FileHandle* msg) {
  SpoolDraft d;
  if (take(number, msg, &d)) mspool_abort(&d);
}

void mserv_install_hooks() {
  g_mbox_fetch_hooks.servers_stopped = mserv_servers_stopped;
  g_mbox_fetch_hooks.read_server_box = mbox_intake_read_box;
  g_mout_own_server = MoutOwnServer{mserv_spool_begin, mserv_spool_commit, mserv_spool_abort};
}
