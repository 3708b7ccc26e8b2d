/*
 * Stores a fetched mail as a numbered text and envelope pair in the pickup directory. The hook
 * draws the reply address and account from the mail class and passes them to mbox_pickup_add,
 * which claims a number by creating the text, fills it, and only then has write_envelope publish
 * the envelope. A failure after the claim deletes the text, which frees the number again.
 */
#include "mailxport/mpickup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "mailxport/mclass.h"
#include "mailxport/mfetch.h"

namespace {

// Null gives an empty string; "a\r\nTo: b" gives "a".
std::string one_line(const char* s, size_t max) {
  std::string r = s != nullptr ? s : "";
  size_t cut = r.find_first_of("\r\n");
  if (cut != std::string::npos) r.resize(cut);
  if (r.size() > max) r.resize(max);
  return r;
}

// The envelope under a temporary name, then linked to its final name
// (never over an existing one).
bool write_envelope(const std::string& dir, const std::string& path, const std::string& text) {
  char tmp[512];
  FileHandle* f = nullptr;
  for (int tries = 0; tries < 5 && f == nullptr; ++tries) {
    fio_temp_name(tmp, dir.c_str());
    f = fio_open(static_cast<const char*>(tmp), "wnb");
  }
  if (f == nullptr) return false;
  bool ok = fio_write(text.data(), 1, text.size(), f) == text.size() && fio_sync(f) == 0;
  // The close comes first in the condition so that it also runs after a failed write.
  ok = fio_close(f) == 0 && ok;
  ok = ok && ::link(tmp, path.c_str()) == 0;
  ::unlink(tmp);
  return ok;
}

}  // namespace

int mbox_pickup_add(FileHandle* mail, const char* sender, const MailAccount* account) {
  std::string dir = g_cfg.pickup_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string txt;
  FileHandle* out = nullptr;
  for (unsigned n = 0; n < 100000 && out == nullptr; ++n) {
    txt = dir + std::to_string(n) + ".txt";
    // A lone envelope blocks its number too: with 0.txt and 1.wrk present, 2 is taken.
    if (fio_exists_name(txt.c_str()) || fio_exists_name((dir + std::to_string(n) + ".wrk").c_str())) continue;
    out = fio_open(txt.c_str(), "wnb");
    // EEXIST means the name appeared after the check, so the next number is tried; other errors
    // end the search.
    if (out == nullptr && errno != EEXIST) break;
  }
  if (out == nullptr) {
    log_msg(LOG_ERROR, MBOX_PICKUP_MSG_FAILED, txt.c_str());
    return 1;
  }
  fio_seek(mail, 0, SEEK_SET);
  // A full disk is this mail's failure, not the end of the run.
  bool ok = fio_copy_stream(mail, out) == 0 && fio_sync(out) == 0;
  ok = fio_close(out) == 0 && ok;
  std::string env = "From: " + one_line(sender, 255) + "\nTo: " + one_line(g_cfg.pickup_user, 39) + "@" +
                    one_line(account != nullptr ? account->mail_domain : "", 255) + "\n";
  // Dropping three characters keeps the dot: "7.txt" becomes "7.wrk".
  if (!ok || !write_envelope(dir, txt.substr(0, txt.size() - 3) + "wrk", env)) {
    fio_delete_name(txt.c_str());
    log_msg(LOG_ERROR, MBOX_PICKUP_MSG_FAILED, txt.c_str());
    return 1;
  }
  __atomic_add_fetch(&g_spool_written_count, 1, __ATOMIC_RELAXED);
  return 0;
}

// Without a class or context the mail is still stored, with the sender or domain left empty.
int mbox_pickup_hook(FileHandle* message, MailClass* cls) {
  const MailAccount* a = cls != nullptr && cls->ctx != nullptr ? cls->ctx->account : nullptr;
  return mbox_pickup_add(message, cls != nullptr ? cls->reply_to : nullptr, a) == 0 ? 0 : -1;
}
