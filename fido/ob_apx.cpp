/*
 * Takes active file attaches and file requests from filqueue.apx in the netmail directory into the
 * queue. ob_apx_import walks the records by their length fields, ob_apx_decode turns one into a
 * fixed part and optional texts, and one_record queues the file or request. A copy of the fixed
 * part, marked as taken, goes along with the queue item, and the take is committed only once the
 * queue has accepted it. read_record_at and identity, handed over in kKind, reread a record by its
 * offset and name it by destination and file.
 */
#include "fido/ob_apx.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/util.h"
#include "fido/msg.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"
#include "fido/pkt.h"
#include "fido/q_add.h"

namespace {

const RecField kFixedFields[] = {
    REC_FIELD(ApxFixed, length, 0, 2, RK_U16),
    REC_SKIP("reserved_2", 2, 2),
    REC_FIELD(ApxFixed, flags, 4, 4, RK_U32),
    REC_FIELD(ApxFixed, orig_zone, 8, 2, RK_U16),
    REC_FIELD(ApxFixed, orig_net, 10, 2, RK_U16),
    REC_FIELD(ApxFixed, orig_node, 12, 2, RK_U16),
    REC_FIELD(ApxFixed, orig_point, 14, 2, RK_U16),
    REC_FIELD(ApxFixed, dest_zone, 16, 2, RK_U16),
    REC_FIELD(ApxFixed, dest_net, 18, 2, RK_U16),
    REC_FIELD(ApxFixed, dest_node, 20, 2, RK_U16),
    REC_FIELD(ApxFixed, dest_point, 22, 2, RK_U16),
    REC_FIELD(ApxFixed, from_off, 24, 2, RK_U16),
    REC_FIELD(ApxFixed, to_off, 26, 2, RK_U16),
    REC_FIELD(ApxFixed, file_off, 28, 2, RK_U16),
    REC_FIELD(ApxFixed, password_off, 30, 2, RK_U16),
    REC_FIELD(ApxFixed, text_off, 32, 2, RK_U16),
    REC_SKIP("reserved_34", 34, 2),
};

// A text of the variable part: false when its offset or its end lies
// outside the part.
bool var_text(const uint8_t* var, size_t var_size, uint16_t off, std::string* out, bool* present) {
  *present = false;
  // A missing text is no error: the result is true with present left false, so callers can tell it
  // from an empty one.
  if (off == APX_ABSENT) return true;
  // Offsets count from the end of the fixed part. Checking first keeps var_size - off from
  // wrapping: with 10 bytes, offset 10 is refused and offset 9 leaves one byte, room for an empty
  // text only.
  if (off >= var_size) return false;
  if (!ob_cstr_get(var + off, var_size - off, out)) return false;
  *present = true;
  return true;
}

// Reads the length, then the whole record from the same offset. Decoding compares the length field
// with the size again, so a record that changed between the two reads is refused.
bool read_record_at(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  uint8_t len[2];
  if (ob_read_at(f, offset, len, 2) != 2) return false;
  size_t size = le_get16(len);
  if (size < APX_FIXED_SIZE) return false;
  rec->resize(size);
  if (ob_read_at(f, offset, rec->data(), size) != size) return false;
  ApxRecord r;
  return ob_apx_decode(rec->data(), size, &r);
}

// The destination and the file.
std::string identity(const std::vector<uint8_t>& rec) {
  ApxRecord r;
  if (!ob_apx_decode(rec.data(), rec.size(), &r)) return {};
  const ApxFixed& f = r.fixed;
  // Four 16-bit numbers take at most 20 digits; with three separators, the space and the
  // terminator that is 25 bytes.
  char addr[32];
  std::snprintf(addr, sizeof addr, "%u:%u/%u.%u ", f.dest_zone, f.dest_net, f.dest_node, f.dest_point);
  return addr + r.file;
}

const ObRecordKind kKind = {"filqueue.apx", false, read_record_at, identity};

// The covering netmail of an attach, exported into the destination's
// netmail packet.
void cover_netmail(const ApxRecord& r, const FtnAddr& orig, const FtnAddr& dest) {
  std::string path = std::string(g_cfg.work_dir) + "0.msg";
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  if (!h) return;
  const char* from = r.has_from && !r.from.empty() ? r.from.c_str() : g_cfg.sysop_name;
  const char* to = r.has_to && !r.to.empty() ? r.to.c_str() : "Sysop";
  uint32_t fw = APX_COVER_ATTRIBUTES;
  std::string subject = util_path_basename(r.file.c_str());
  // The text goes out with its terminating zero, hence size() + 1: "Hello" writes 6 bytes.
  bool ok = msg_write_header(MSG_FORM_STORED, h, from, to, &fw, subject.c_str(), nullptr, &orig, &dest, nullptr) ==
                1 &&
            fio_write(r.text.data(), 1, r.text.size() + 1, h) == r.text.size() + 1 && fio_flush(h) == 0;
  if (ok) {
    // The header is read back from the start of the file to fill the message record that the
    // export takes.
    MessageRecord m{};
    fio_seek(h, 0, SEEK_SET);
    ok = msg_read_header(h, &m, MSG_FORM_STORED) == 1;
    m.file = nullptr;
    fio_close(h);
    h = nullptr;
    if (ok) {
      m.number = 0;
      msg_export_to_packet(&m, g_cfg.work_dir, 0);
    }
    msg_record_free(&m);
  }
  if (h) fio_close(h);
  // The work file goes whether or not the export succeeded; the attach is already committed by
  // then.
  fio_delete_name(path.c_str());
}

void one_record(const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec, const ApxRecord& r) {
  const ApxFixed& fx = r.fixed;
  FtnAddr orig, dest;
  if (!r.has_file || r.file.empty() ||
      !ob_addr_of(fx.dest_zone, fx.dest_net, fx.dest_node, fx.dest_point, &dest)) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  // A bad destination rejects the record, but a bad origin only falls back to our own address
  // picked for that destination.
  if (!ob_addr_of(fx.orig_zone, fx.orig_net, fx.orig_node, fx.orig_point, &orig)) orig = *addr_pick_aka(dest);
  ObTake t;
  ob_take_begin(&t, file, offset, &kKind, rec, offset, APX_FIXED_SIZE);
  ApxFixed marked = fx;
  // With the active bit cleared, the state test in ob_apx_import skips the record on later runs.
  marked.flags = (marked.flags | APX_TAKEN) & ~APX_ACTIVE;
  rec_encode(g_apx_fixed_table, &marked, t.marked.data());
  if (fx.flags & APX_ATTACH) {
    uint32_t flags = Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | ((fx.flags & APX_DELETE) ? Q_ADD_DELETE : 0);
    QueueNode* q = g_ob_queue_ops.add_files(&dest, r.file.c_str(), nullptr, flags);
    // Without a commit the record stays active, so the next import meets it again.
    if (!q) return;
    // The mark goes right behind the file, before the netmail can add
    // anything to the queue.
    ob_take_item(&t, q, true);
    ob_take_commit(t);
    if (r.has_text) cover_netmail(r, orig, dest);
    return;
  }
  // Reached only without the attach flag, so attach wins when both are set.
  if (fx.flags & APX_REQUEST) {
    if (!ob_request_allowed(0)) return;
    bool pw = r.has_password && !r.password.empty();
    if (r.file.size() + (pw ? r.password.size() : 0) > APX_REQUEST_MAX) return;
    // File "NEWS" with password "abc" becomes "NEWS !abc".
    std::string text = pw ? r.file + " !" + r.password : r.file;
    if (QueueNode* q = g_ob_queue_ops.send_request(text.c_str(), &dest)) {
      ob_take_item(&t, q, false);
      ob_take_commit(t);
    }
  }
}

}  // namespace

const RecTable g_apx_fixed_table = {"ApxFixed", APX_FIXED_SIZE, kFixedFields,
                                    sizeof kFixedFields / sizeof kFixedFields[0]};

bool ob_apx_decode(const uint8_t* rec, size_t size, ApxRecord* out) {
  *out = ApxRecord{};
  if (size < APX_FIXED_SIZE) return false;
  rec_decode(g_apx_fixed_table, rec, &out->fixed);
  // The stored length must match the bytes given, since the end of the variable part is worked out
  // from size.
  if (out->fixed.length != size) return false;
  const uint8_t* var = rec + APX_FIXED_SIZE;
  size_t n = size - APX_FIXED_SIZE;
  const ApxFixed& f = out->fixed;
  // Stops at the first bad text and leaves the rest unset, so the output is usable only when the
  // result is true.
  return var_text(var, n, f.from_off, &out->from, &out->has_from) &&
         var_text(var, n, f.to_off, &out->to, &out->has_to) &&
         var_text(var, n, f.file_off, &out->file, &out->has_file) &&
         var_text(var, n, f.password_off, &out->password, &out->has_password) &&
         var_text(var, n, f.text_off, &out->text, &out->has_text);
}

void ob_apx_import() {
  std::string file = std::string(g_cfg.netmail_dir) + "filqueue.apx";
  // Done before the early returns, so it also happens when there is no directory or file.
  ob_takes_forget(file);
  if (!g_cfg.netmail_dir[0]) return;
  FileHandle* f = fio_open(file.c_str(), "rbCss");
  if (!f) return;
  uint64_t offset = APX_HEADER_SIZE;
  std::vector<uint8_t> rec;
  for (;;) {
    // Eight bytes hold the length at 0 and the flags at 4, enough to step over a record without
    // loading it.
    uint8_t head[8];
    size_t n = ob_read_at(f, offset, head, sizeof head);
    if (n == 0) break;
    if (n < sizeof head) {
      log_msg(LOG_DETAIL, OB_MSG_PARTIAL, file.c_str(), long(offset));
      break;
    }
    size_t size = le_get16(head);
    // Such a length gives no way to find the next record, and zero would keep the loop at the same
    // offset for ever.
    if (size < APX_FIXED_SIZE) {
      log_msg(LOG_ERROR, OB_MSG_BAD_LENGTH, file.c_str(), long(offset));
      break;
    }
    // Offsets are handed on as 32 bits, so the walk ends before one could be cut short.
    if (offset + size > UINT32_MAX) break;
    uint32_t flags = le_get32(head + 4);
    // A record of just the fixed part has no room for a file name, so it is passed over like an
    // inactive one.
    if ((flags & APX_STATE_MASK) != APX_ACTIVE || size == APX_FIXED_SIZE) {
      offset += size;
      continue;
    }
    rec.resize(size);
    if (ob_read_at(f, offset, rec.data(), size) != size) {
      log_msg(LOG_DETAIL, OB_MSG_PARTIAL, file.c_str(), long(offset));
      break;
    }
    ApxRecord r;
    // A record that fails to decode is logged and skipped, not fatal: its length still leads to
    // the next one.
    if (ob_apx_decode(rec.data(), size, &r))
      one_record(file, uint32_t(offset), rec, r);
    else
      log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    offset += size;
  }
  fio_close(f);
}
