/*
 * Carries entries of the queue file in both directions through one field table. ob_fidoque_import
 * checks the version word and hands each entry to one_entry, which queues the named files or
 * passes a request list to request_list. Both paths prepare their mark with begin_take, which
 * replaces the whole entry, and commit it after the items are queued. ob_fidoque_attach builds an
 * entry of its own and appends it.
 */
#include "fido/ob_fidoque.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"
#include "fido/pkt.h"
#include "fido/q_add.h"
#include "fido/q_store.h"

namespace {

// The fields tile the entry without a gap: 80 + 25 + 2 + 21 = 128 bytes.
const RecField kEntryFields[] = {
    REC_FIELD(FidoqueEntry, file, 0, FQ_FILE_SIZE, RK_BYTES),
    REC_FIELD(FidoqueEntry, addr, 80, FQ_ADDR_SIZE, RK_BYTES),
    REC_FIELD(FidoqueEntry, flags, 105, 2, RK_U16),
    REC_SKIP("rest", 107, 21),
};

// No separator is added, so mailer_dir has to end with one.
std::string queue_path() { return std::string(g_cfg.mailer_dir) + "fidoque.dat"; }

bool read_entry_at(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  rec->resize(FQ_ENTRY_SIZE);
  return ob_read_at(f, offset, rec->data(), FQ_ENTRY_SIZE) == FQ_ENTRY_SIZE;
}

// The file and address fields as they stand.
std::string identity(const std::vector<uint8_t>& rec) {
  // All 105 bytes count, including what stands behind the NULs; the flags do not.
  if (rec.size() != FQ_ENTRY_SIZE) return {};
  FidoqueEntry e{};
  rec_decode(g_fq_entry_table, rec.data(), &e);
  return std::string(reinterpret_cast<const char*>(e.file), FQ_FILE_SIZE) +
         std::string(reinterpret_cast<const char*>(e.addr), FQ_ADDR_SIZE);
}

const ObRecordKind kKind = {"fidoque.dat", false, read_entry_at, identity};

// The image is zeroed first so that no old file name, address or trailing byte survives; then only
// the flags 0x41 (done and locked) are put in.
void begin_take(ObTake* t, const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec) {
  ob_take_begin(t, file, offset, &kKind, rec, offset, FQ_ENTRY_SIZE);
  FidoqueEntry done{};
  done.flags = FQ_TAKEN_FLAGS;
  std::memset(t->marked.data(), 0, FQ_ENTRY_SIZE);
  rec_encode(g_fq_entry_table, &done, t->marked.data());
}

// Each line of the list is a request to `addr`; the list goes and the
// entry is marked once the requests were sent.
void request_list(const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec,
                  const std::string& list_name, const FtnAddr& addr) {
  char list[1024];
  if (list_name.size() >= sizeof list) return;
  std::memcpy(list, list_name.c_str(), list_name.size() + 1);
  if (!cfg_translate_path(list, sizeof list)) return;
  FileHandle* f = fio_open(list, "rbCs");
  if (!f) return;
  char line[OB_LINE_MAX + 1];
  long start;
  QueueNode* last = nullptr;
  int r;
  while ((r = ob_read_line(f, line, sizeof line, &start)) != OB_READ_EOF) {
    // A line that is too long or holds a NUL is passed over like an empty one, and reading goes
    // on.
    if (r != OB_READ_LINE || !line[0]) continue;
    if (QueueNode* q = g_ob_queue_ops.send_request(line, &addr)) last = q;
  }
  fio_close(f);
  // When no request was accepted, the list and the entry stay as they are for the next import.
  if (!last) return;
  // The list's deletion and the entry's mark both hang on the last request accepted.
  g_ob_queue_ops.add_action(last, QA_DELETE, list, 0, nullptr, 0);
  ObTake t;
  begin_take(&t, file, offset, rec);
  ob_take_item(&t, last, false);
  ob_take_commit(t);
}

void one_entry(const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec) {
  FidoqueEntry e{};
  rec_decode(g_fq_entry_table, rec.data(), &e);
  std::string name, addr_text;
  bool ok = ob_cstr_get(e.file, sizeof e.file, &name) && ob_cstr_get(e.addr, sizeof e.addr, &addr_text);
  // An entry with both texts empty is a blank slot and is passed over without a report.
  if (ok && name.empty() && addr_text.empty()) return;
  // This comes before the damage check, so a done or locked entry with bad texts is not reported.
  if (e.flags & (FQ_DONE | FQ_LOCKED)) return;
  FtnAddr addr;
  std::vector<std::string> names = ob_words(name);
  if (!ok || !ob_addr_text(addr_text, &addr) || names.empty()) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  uint32_t qflags = ob_hold_crash_flags(e.flags & FQ_HOLD, e.flags & FQ_CRASH);
  // Here the whole file field is the path of one list, not several names. A held or disallowed
  // list leaves its entry unmarked.
  if (e.flags & FQ_REQUEST_LIST) {
    if (!(e.flags & FQ_REQUEST_HELD) && ob_request_allowed(qflags)) request_list(file, offset, rec, name, addr);
    return;
  }
  uint32_t action = 0;
  // The first name decides for all names of the entry: an ArcMail name means truncate, any other
  // means delete. Without FQ_BUNDLE the files are left alone.
  if (e.flags & FQ_BUNDLE) action = pkt_is_arcmail_name(names[0].c_str()) ? Q_ADD_TRUNCATE : Q_ADD_DELETE;
  ObTake t;
  begin_take(&t, file, offset, rec);
  ob_queue_names(&t, addr, names, nullptr, qflags | Q_ADD_NO_ROUTE | action);
  ob_take_commit(t);
}

}  // namespace

const RecTable g_fq_entry_table = {"FidoqueEntry", FQ_ENTRY_SIZE, kEntryFields,
                                   sizeof kEntryFields / sizeof kEntryFields[0]};

void ob_fidoque_import() {
  std::string file = queue_path();
  ob_takes_forget(file);
  if (!g_cfg.mailer_dir[0]) return;
  FileHandle* f = fio_open(file.c_str(), "+bCss");
  if (!f) return;
  uint8_t version[FQ_HEADER_SIZE];
  size_t n = ob_read_at(f, 0, version, sizeof version);
  if (n == 0) {
    fio_close(f);
    return;  // created, nothing in it yet
  }
  // A file of a single byte is refused too and reported as version 0.
  if (n != sizeof version || le_get16(version) != FQ_VERSION) {
    log_msg(LOG_ERROR, OB_MSG_BAD_VERSION, file.c_str(), unsigned(n == sizeof version ? le_get16(version) : 0));
    fio_close(f);
    return;
  }
  // Entries start right behind the version word, at 2, 130, 258 and so on.
  ob_each_record(f, file, FQ_HEADER_SIZE, FQ_ENTRY_SIZE,
                 [&](uint32_t offset, std::vector<uint8_t>& rec) { one_entry(file, offset, rec); });
  fio_close(f);
}

int ob_fidoque_attach(const char* path, const FtnAddr& dest) {
  if (!path || !g_cfg.mailer_dir[0]) return 0;
  size_t len = std::strlen(path);
  // 79 characters leave room for the NUL. A blank is refused because one_entry reads the field as
  // a list of words.
  if (len == 0 || len > FQ_FILE_SIZE - 1 || std::strchr(path, ' ')) {
    log_msg(LOG_ERROR, OB_MSG_NOT_APPENDED, queue_path().c_str());
    return 0;
  }
  FidoqueEntry e{};
  std::memcpy(e.file, path, len);
  char addr[32];
  addr_format(addr, dest);
  // The address is cut at 24 characters; the zeroed entry supplies the NUL behind it.
  std::memcpy(e.addr, addr, std::min(std::strlen(addr), FQ_ADDR_SIZE - 1));
  // 0xA4 includes FQ_BUNDLE (0x4) but neither FQ_DONE nor FQ_LOCKED, so the entry starts out live.
  e.flags = FQ_ATTACH_FLAGS;
  uint8_t rec[FQ_ENTRY_SIZE] = {};
  rec_encode(g_fq_entry_table, &e, rec);
  uint8_t header[FQ_HEADER_SIZE];
  le_put16(header, FQ_VERSION);
  return ob_append_record(queue_path(), FQ_HEADER_SIZE, header, rec, FQ_ENTRY_SIZE);
}
