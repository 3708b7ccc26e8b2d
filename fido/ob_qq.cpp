/*
 * Turns the records of another mailer's queue file into queued sends and file requests, and writes
 * records of the same layout for that mailer to pick up. A scan drops the marks still held for the
 * file, then walks it; one_record decodes and checks each record, queues its names through the
 * shared helpers and commits the take, so that the record is blanked once its last item has gone.
 * ob_qq_attach goes the other way, encoding with the same table and appending.
 */
#include "fido/ob_qq.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "fido/ob_bso.h"
#include "fido/ob_rec.h"
#include "fido/pkt.h"
#include "fido/q_add.h"

namespace {

// The offsets follow the packed layout on disk, not that of the struct: names end at 11 + 151 =
// 162, where the password starts, and 162 + 68 gives QQ_RECORD_SIZE.
const RecField kFields[] = {
    REC_FIELD(QqueueRecord, zone, 0, 2, RK_U16),
    REC_FIELD(QqueueRecord, net, 2, 2, RK_U16),
    REC_FIELD(QqueueRecord, node, 4, 2, RK_U16),
    REC_FIELD(QqueueRecord, point, 6, 2, RK_U16),
    REC_FIELD(QqueueRecord, type, 8, 1, RK_U8),
    REC_FIELD(QqueueRecord, flags, 9, 2, RK_U16),
    REC_FIELD(QqueueRecord, names, 11, QQ_NAMES_SIZE, RK_BYTES),
    REC_FIELD(QqueueRecord, password, 162, QQ_PASSWORD_SIZE, RK_BYTES),
};

std::string queue_path() { return std::string(g_cfg.mailer_dir) + "qqueue.dat"; }

bool read_record_at(FileHandle* f, uint32_t offset, std::vector<uint8_t>* rec) {
  rec->resize(QQ_RECORD_SIZE);
  return ob_read_at(f, offset, rec->data(), QQ_RECORD_SIZE) == QQ_RECORD_SIZE;
}

// The address and the names.
std::string identity(const std::vector<uint8_t>& rec) {
  if (rec.size() != QQ_RECORD_SIZE) return {};
  QqueueRecord r{};
  rec_decode(g_qq_table, rec.data(), &r);
  std::string names;
  if (!ob_pstr_get(r.names, sizeof r.names, &names)) return {};
  char addr[32];
  // Type, flags and password stay out of the text, so a change there does not stop the mark; a
  // record blanked meanwhile gives "0:0/0.0 " and no longer matches.
  std::snprintf(addr, sizeof addr, "%u:%u/%u.%u ", r.zone, r.net, r.node, r.point);
  return addr + names;
}

const ObRecordKind kKind = {"qqueue.dat", false, read_record_at, identity};

void one_record(const std::string& file, uint32_t offset, const std::vector<uint8_t>& rec) {
  QqueueRecord r{};
  rec_decode(g_qq_table, rec.data(), &r);
  if (r.names[0] == 0) return;  // empty
  std::string names, password;
  FtnAddr addr;
  if (!ob_pstr_get(r.names, sizeof r.names, &names) || !ob_pstr_get(r.password, sizeof r.password, &password) ||
      !ob_addr_of(r.zone, r.net, r.node, r.point, &addr)) {
    log_msg(LOG_DETAIL, OB_MSG_BAD_RECORD, file.c_str(), long(offset));
    return;
  }
  uint32_t qflags = ob_hold_crash_flags(r.flags & QQ_HOLD, r.flags & QQ_CRASH);
  ObTake t;
  ob_take_begin(&t, file, offset, &kKind, rec, offset, QQ_RECORD_SIZE);
  // Must come before anything is queued, since ob_take_item hands these bytes to the action.
  std::memset(t.marked.data(), 0, t.marked.size());
  if (r.type == QQ_TYPE_REQUEST) {
    if (!ob_request_allowed(qflags)) return;
    std::string text = names + " !" + password;
    if (QueueNode* q = g_ob_queue_ops.send_request(text.c_str(), &addr)) ob_take_item(&t, q, false);
  } else {
    std::vector<std::string> list = ob_words(names);
    if (list.empty()) return;
    // The first name decides for the whole list, and QQ_DELETE wins over the truncation of
    // arcmail.
    uint32_t action = (r.flags & QQ_DELETE)                      ? Q_ADD_DELETE
                      : pkt_is_arcmail_name(list[0].c_str()) ? Q_ADD_TRUNCATE
                                                             : 0;
    ob_queue_names(&t, addr, list, nullptr, qflags | Q_ADD_NO_ROUTE | action);
  }
  ob_take_commit(t);
}

}  // namespace

const RecTable g_qq_table = {"QqueueRecord", QQ_RECORD_SIZE, kFields, sizeof kFields / sizeof kFields[0]};

void ob_qq_scan() {
  g_attach_dir = g_cfg.mailer_dir2;
  std::string file = queue_path();
  // Comes before the directory check, so old marks go even when mailer_dir is empty.
  ob_takes_forget(file);
  if (!g_cfg.mailer_dir[0]) return;
  FileHandle* f = fio_open(file.c_str(), "rbCss");
  if (!f) return;
  ob_each_record(f, file, 0, QQ_RECORD_SIZE,
                 [&](uint32_t offset, std::vector<uint8_t>& rec) { one_record(file, offset, rec); });
  fio_close(f);
}

int ob_qq_attach(const char* path, const FtnAddr& dest) {
  if (!path || !g_cfg.mailer_dir[0]) return 0;
  QqueueRecord r{};
  size_t len = std::strlen(path);
  // With a blank in it, one_record would read the path back as two names.
  if (len == 0 || len > 149 || std::strchr(path, ' ') || !ob_pstr_put(r.names, sizeof r.names, path)) {
    log_msg(LOG_ERROR, OB_MSG_NOT_APPENDED, queue_path().c_str());
    return 0;
  }
  r.zone = dest.zone;
  r.net = dest.net;
  r.node = dest.node;
  r.point = dest.point;
  r.type = QQ_TYPE_ATTACH;
  r.flags = QQ_DELETE;
  uint8_t rec[QQ_RECORD_SIZE] = {};
  rec_encode(g_qq_table, &r, rec);
  return ob_append_record(queue_path(), 0, nullptr, rec, QQ_RECORD_SIZE);
}
