/*
 * Passes the mail of one local box to the fetch dispatcher. mbox_intake_read_box locks the user,
 * reads the index and corrects stale offsets, then has view_copy write each message to a temporary
 * file for the process hook. Processed entries are just marked during the loop and purged together
 * after it. File access switches between root and the box's owner, and the user record is released
 * after the purge.
 */
#include "services/mbox_intake.h"

#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/task.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "services/mbox_store.h"
#include "services/mident.h"
#include "services/muser.h"

namespace {

constexpr uint32_t kMsgReading = 317;
constexpr uint32_t kMsgNoTemp = 290;
constexpr int kFindTries = 5;

bool keep_all() { return (g_cfg.debug_flags & MBOX_DEBUG_KEEP) != 0; }

// The entry's view into a temporary file, LF line ends; null when it
// cannot be read or written.
FileHandle* view_copy(const MailUserRecord& rec, MailBoxEntry* e, char* path) {
  FileHandle* in;
  {
    // The message is opened as the box's owner; the scope ends before the temporary file is made,
    // which is therefore created under the thread's earlier account.
    MidentScope owner(rec.name.c_str());
    if (!owner.ok()) return nullptr;
    in = muser_box_open_message(rec, e);
  }
  if (in == nullptr) return nullptr;
  fio_temp_name(path, g_cfg.temp_dir);
  FileHandle* out = fio_open(path, "c+bCs");
  if (out == nullptr) {
    fio_close(in);
    log_msg(LOG_ERROR, kMsgNoTemp, path);
    path[0] = '\0';
    return nullptr;
  }
  StoredView v;
  stored_view_begin(&v, in, *e);
  const char* d;
  size_t n;
  bool starts, ends, ok = true, at_start = true;
  while (ok && stored_view_next(&v, &d, &n, &starts, &ends)) {
    ok = (n == 0 || fio_write(d, 1, n, out) == n) && (!ends || fio_putc('\n', out) != EOF);
    at_start = ends;
  }
  // A last line without a line end gets one here, so the copy ends with a whole line.
  if (ok && !at_start) ok = fio_putc('\n', out) != EOF;
  fio_close(in);
  // Flushed here so that a failed buffered write shows before the copy is used.
  if (!ok || fio_flush(out) != 0) {
    fio_close(out);
    fio_delete_name(path);
    path[0] = '\0';
    return nullptr;
  }
  return out;
}

}  // namespace

int mbox_intake_read_box(MailIntakeCtx* ctx, const char* user) {
  MailUserRecord* rec = nullptr;
  for (int i = 0; i < kFindTries && rec == nullptr; ++i) rec = muser_find(user, MUSER_LOCK);
  if (rec == nullptr) return -1;
  if (rec->type() != MUT_MAILBOX && rec->type() != MUT_DOMAIN_BOX) {
    muser_release_record(rec);
    return -1;
  }
  log_msg(LOG_DETAIL, kMsgReading, rec->name.c_str());
  std::vector<MailBoxEntry> entries;
  int count;
  {
    MidentScope root("root");
    count = muser_box_read(*rec, &entries);
  }
  {
    MidentScope owner(rec->name.c_str());
    if (owner.ok()) muser_box_locate(*rec, &entries);
  }
  bool any = false;
  for (size_t i = 0; i < entries.size() && count > 0; ++i) {
    MailBoxEntry& e = entries[i];
    if (e.deleted()) continue;
    char path[512] = "";
    FileHandle* f = view_copy(*rec, &e, path);
    if (f == nullptr) {
      if (e.deleted()) any = true;  // its file was gone: the entry goes
      continue;
    }
    fio_seek(f, 0, SEEK_SET);
    // The number counts deleted entries too: with entry 0 deleted, the next one is passed as 2.
    int r = g_mbox_fetch_hooks.process(ctx, f, int(i + 1), 1);
    fio_close(f);
    fio_delete_name(path);
    if (r == MBOX_PROCESSED && !keep_all()) {
      // Only marked here; a message with any other result stays in the box for a later run.
      e.flags |= MBE_DELETED;
      any = true;
    }
    if (r == MBOX_STOP) break;
  }
  if (any) muser_box_purge(&entries, *rec);
  {
    MidentScope root("root");
    muser_release_record(rec);
  }
  // Back to the run-as account, as every task thread works.
  task_thread_prologue(TASK_PROLOGUE_RUN_AS);
  return 0;
}
