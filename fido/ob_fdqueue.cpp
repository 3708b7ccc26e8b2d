/*
 * Turns the live records of the queue file into items of the send queue. ob_fdqueue_scan checks
 * the header and steps through the records by their length words, ob_fdqueue_decode splits each
 * one, and one_record picks the queue call from its flags. When an attach or a request was queued,
 * take ties a marked copy of the fixed part to that item. kKind carries the two functions that
 * read a record again by offset and reduce it to what identifies it.
 */
#include "fido/ob_fdqueue.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"
#include "fido/q_add.h"

namespace {

const RecField kHeaderFields[] = {
    REC_FIELD(FdQueueHeader, magic, 0, FDQ_MAGIC_SIZE, RK_BYTES),
    REC_SKIP("after_magic", 21, 1),
    REC_FIELD(FdQueueHeader, count, 22, 2, RK_U16),
    REC_SKIP("reserved_24", 24, 12),
    REC_FIELD(FdQueueHeader, zero, 36, 4, RK_U32),
    REC_SKIP("rest", 40, FDQ_HEADER_SIZE - 40),
};

const RecField kFixedFields[] = {
    REC_FIELD(FdQueueFixed, length, 0, 2, RK_U16),
    REC_SKIP("reserved_2", 2, 4),
    REC_FIELD(FdQueueFixed, flags, 6, 4, RK_U32),
    REC_FIELD(FdQueueFixed, time, 10, 4, RK_U32),
};

// Takes one length-prefixed text at *pos of the record; false when it runs
// past the end.
bool take_text(const uint8_t* rec, size_t size, size_t* pos, std::string* out) {
  // Testing *pos first keeps size - *pos from wrapping below zero. On failure *pos stays put; on
  // success it passes the length byte and the text, so "1:2/3" at 14 moves it to 20.
  if (*pos >= size || !ob_pstr_get(rec + *pos, size - *pos, out)) return false;
  *pos += 1 + out->size();
  return true;
}

// The length word is read afresh, so the record is taken at its present size: a word of 17 gives
// 19 bytes. A short read or a record that no longer decodes gives false.
bool read_record_at(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  uint8_t len[2];
  if (ob_read_at(f, offset, len, 2) != 2) return false;
  size_t size = 2 + size_t(le_get16(len));
  rec->resize(size);
  if (ob_read_at(f, offset, rec->data(), size) != size) return false;
  FdQueueRecord r;
  return ob_fdqueue_decode(rec->data(), size, &r);
}

// The NUL keeps address and file apart, so that characters moving from one to the other give
// another identity. Flags are left out: setting the taken bit does not change what the record is.
std::string identity(const std::vector<uint8_t>& rec) {
  FdQueueRecord r;
  if (!ob_fdqueue_decode(rec.data(), rec.size(), &r)) return {};
  return r.addr + '\0' + r.path;
}

const ObRecordKind kKind = {"filqueue.fd", false, read_record_at, identity};

// Marks the record taken once `q` sent its item.
void take(const std::string& file, uint32_t offset, std::vector<uint8_t> rec, const FdQueueRecord& r,
          QueueNode* q, bool close_held) {
  // The mark covers just the 14 fixed bytes, so the texts behind them are not rewritten. Flags of
  // 0x4000000 become 0x84000000.
  ObTake t;
  ob_take_begin(&t, file, offset, &kKind, std::move(rec), offset, FDQ_FIXED_SIZE);
  FdQueueFixed fixed = r.fixed;
  fixed.flags |= FDQ_TAKEN;
  rec_encode(g_fdq_fixed_table, &fixed, t.marked.data());
  ob_take_item(&t, q, close_held);
  ob_take_commit(t);
}

void one_record(const std::string& file, uint32_t offset, std::vector<uint8_t> rec, const FdQueueRecord& r) {
  uint32_t flags = r.fixed.flags;
  if (flags & FDQ_TAKEN) return;
  FtnAddr addr;
  if (!ob_addr_text(r.addr, &addr)) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  bool count_only = (flags & FDQ_COUNT_ONLY) != 0;
  // For a count-only record the hold and crash bits are not looked at. FDQ_CRASH is two bits, and
  // either one is enough.
  uint32_t qflags = count_only ? Q_ADD_COUNT_ONLY : ob_hold_crash_flags(flags & FDQ_HOLD, flags & FDQ_CRASH);
  qflags |= Q_ADD_NO_ROUTE;
  bool with_third = (flags & FDQ_THIRD) != 0;
  // Only a record that claims a third text must have one that fits; without the flag a missing one
  // is no damage.
  if (with_third && !r.has_third) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  // File flags are tested before FDQ_REQUEST, so a record with both (0x6000000) is handled as a
  // file.
  if (flags & (FDQ_SEND_DELETE | FDQ_ATTACH)) {
    char path[1024];
    if (r.path.empty() || r.path.size() >= sizeof path) return;
    std::memcpy(path, r.path.c_str(), r.path.size() + 1);
    if (!cfg_translate_path(path, sizeof path)) {
      log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
      return;
    }
    // No take is made on this path, so the record stays live and a later scan meets it again.
    if (flags & FDQ_SEND_DELETE) {
      g_ob_queue_ops.add_files(&addr, path, nullptr, qflags | Q_ADD_ADDR | Q_ADD_DELETE);
      return;
    }
    // Either low bit means delete and wins over truncate: 0x5 deletes, 0x8 truncates.
    uint32_t action = (flags & FDQ_DELETE) ? Q_ADD_DELETE : (flags & FDQ_TRUNCATE) ? Q_ADD_TRUNCATE : 0;
    // The item is kept open so that take can still add to it; the true passed to take goes with
    // Q_ADD_KEEP_OPEN.
    QueueNode* q = g_ob_queue_ops.add_files(&addr, path, with_third ? r.third.c_str() : nullptr,
                                            qflags | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | action);
    if (q) take(file, offset, std::move(rec), r, q, true);
    return;
  }
  if ((flags & FDQ_REQUEST) && !count_only) {
    if (!ob_request_allowed(qflags) || r.path.empty()) return;
    // The limit leaves out the two characters " !" put between the texts, so the longest request
    // is 254 characters.
    if (r.path.size() + (with_third ? r.third.size() : 0) > FDQ_REQUEST_MAX) return;
    std::string text = with_third ? r.path + " !" + r.third : r.path;
    QueueNode* q = g_ob_queue_ops.send_request(text.c_str(), &addr);
    if (q) take(file, offset, std::move(rec), r, q, false);
  }
}

}  // namespace

const RecTable g_fdq_header_table = {"FdQueueHeader", FDQ_HEADER_SIZE, kHeaderFields,
                                     sizeof kHeaderFields / sizeof kHeaderFields[0]};
const RecTable g_fdq_fixed_table = {"FdQueueFixed", FDQ_FIXED_SIZE, kFixedFields,
                                    sizeof kFixedFields / sizeof kFixedFields[0]};

bool ob_fdqueue_header_ok(const uint8_t header[FDQ_HEADER_SIZE]) {
  FdQueueHeader h{};
  rec_decode(g_fdq_header_table, header, &h);
  // The first 20 characters match in any case, but the 0x1A must be exact. A count of 256 passes,
  // 257 does not.
  return strncasecmp(reinterpret_cast<const char*>(h.magic), FDQ_MAGIC, FDQ_MAGIC_SIZE - 1) == 0 &&
         h.magic[FDQ_MAGIC_SIZE - 1] == 0x1A && h.count <= FDQ_HEADER_COUNT_MAX && h.zero == 0;
}

// The length word must agree with `size`: a word of 30 needs 32 bytes. A third text that does not
// fit only leaves has_third false. After a false result *out may be partly filled.
bool ob_fdqueue_decode(const uint8_t* rec, size_t size, FdQueueRecord* out) {
  *out = FdQueueRecord{};
  if (size < FDQ_FIXED_SIZE) return false;
  rec_decode(g_fdq_fixed_table, rec, &out->fixed);
  if (out->fixed.length < FDQ_LENGTH_MIN || size != 2 + size_t(out->fixed.length)) return false;
  size_t pos = FDQ_FIXED_SIZE;
  if (!take_text(rec, size, &pos, &out->addr) || !take_text(rec, size, &pos, &out->path)) return false;
  out->has_third = take_text(rec, size, &pos, &out->third);
  return true;
}

void ob_fdqueue_scan() {
  std::string file = std::string(g_cfg.mailer_dir) + "filqueue.fd";
  // Earlier takes of this file are dropped before it is opened, so this happens even when the open
  // fails.
  ob_takes_forget(file);
  FileHandle* f = g_cfg.mailer_dir[0] ? fio_open(file.c_str(), "rbCss") : nullptr;
  if (!f) {
    log_msg(LOG_ERROR, OB_MSG_NO_FILE, g_cfg.mailer_dir);
    return;
  }
  uint8_t header[FDQ_HEADER_SIZE];
  if (ob_read_at(f, 0, header, sizeof header) != sizeof header || !ob_fdqueue_header_ok(header)) {
    log_msg(LOG_ERROR, OB_MSG_BAD_HEADER, file.c_str());
    fio_close(f);
    return;
  }
  // 64 bits keep offset + size from wrapping before it is compared with UINT32_MAX.
  uint64_t offset = FDQ_HEADER_SIZE;
  std::vector<uint8_t> rec;
  for (;;) {
    uint8_t len[2];
    size_t n = ob_read_at(f, offset, len, 2);
    if (n == 0) break;
    if (n < 2) {
      log_msg(LOG_DETAIL, OB_MSG_PARTIAL, file.c_str(), long(offset));
      break;
    }
    uint16_t length = le_get16(len);
    // Without a usable length the next record cannot be found, so the scan ends here. A record
    // that merely fails to decode is reported and stepped over.
    if (length < FDQ_LENGTH_MIN) {
      log_msg(LOG_ERROR, OB_MSG_BAD_LENGTH, file.c_str(), long(offset));
      break;
    }
    size_t size = 2 + size_t(length);
    // Offsets of marks are 32 bits; a file that big is not a queue.
    if (offset + size > UINT32_MAX) break;
    rec.resize(size);
    if (ob_read_at(f, offset, rec.data(), size) != size) {
      log_msg(LOG_DETAIL, OB_MSG_PARTIAL, file.c_str(), long(offset));
      break;
    }
    FdQueueRecord r;
    if (ob_fdqueue_decode(rec.data(), size, &r))
      one_record(file, uint32_t(offset), rec, r);
    else
      log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    offset += size;
  }
  fio_close(f);
}
