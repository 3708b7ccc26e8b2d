#include "core/stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/lang.h"
#include "core/os_thread.h"
#include "core/sys_state.h"

namespace {

const RecField kHistoryFields[] = {
    REC_FIELD(HistoryRecord, year, 0, 2, RK_U16),
    REC_FIELD(HistoryRecord, month, 2, 2, RK_U16),
    REC_FIELD(HistoryRecord, day, 4, 2, RK_U16),
    REC_FIELD(HistoryRecord, hour, 6, 2, RK_U16),
    REC_FIELD(HistoryRecord, minute, 8, 2, RK_U16),
    REC_FIELD(HistoryRecord, second, 10, 2, RK_U16),
    REC_FIELD(HistoryRecord, zone, 12, 2, RK_U16),
    REC_FIELD(HistoryRecord, net, 14, 2, RK_U16),
    REC_FIELD(HistoryRecord, node, 16, 2, RK_U16),
    REC_FIELD(HistoryRecord, point, 18, 2, RK_U16),
    REC_FIELD(HistoryRecord, name_len, 20, 1, RK_U8),
    REC_FIELD(HistoryRecord, name, 21, HISTORY_NAME_MAX, RK_BYTES),
    REC_SKIP("reserved_51", 51, 37),
    REC_FIELD(HistoryRecord, mark, 88, 1, RK_U8),
    REC_FIELD(HistoryRecord, writer_byte, 89, 1, RK_U8),
    REC_FIELD(HistoryRecord, duration, 90, 2, RK_U16),
    // 64-bit in memory: written and read by stats_history_encode/_decode.
    REC_SKIP("bytes_received", 92, 4),
    REC_SKIP("bytes_sent", 96, 4),
    REC_SKIP("reserved_100", 100, 4),
};

time_t clock_now() { return time(nullptr); }

// Nodes read before the loader gave them their mutex share this one.
OsMutex g_unlocked_nodes_lock = PTHREAD_MUTEX_INITIALIZER;
// nodes.kov is one shared handle: reads of different nodes' statistics
// must not interleave their seeks.
OsMutex g_stats_load_lock = PTHREAD_MUTEX_INITIALIZER;

bool node_listed(int i) { return g_cfg.nodes && g_node_index && i >= 0 && i < int(g_cfg.node_count); }

OsMutex* node_lock(int i) {
  OsMutex* m = g_cfg.nodes[i].lock;
  return m ? m : &g_unlocked_nodes_lock;
}

// With the node's lock held: its statistics, loaded or made, or null.
NodeStats* ensure_locked(int i) {
  NodeIndexSlot& slot = g_node_index[i].slots[NODE_SLOT_STATS];
  if (!(slot.flags & NODE_SLOT_LOADED)) {
    if (slot.offset != 0) {
      // Statistics that cannot be read are not replaced by zeros, which
      // the next flush would write over them.
      os_mutex_lock(&g_stats_load_lock);
      int rc = cfg_node_stats_load(i);
      os_mutex_unlock(&g_stats_load_lock);
      if (rc != NODES_OK) return nullptr;
    } else {
      auto* st = static_cast<NodeStats*>(std::calloc(1, sizeof(NodeStats)));
      if (!st) return nullptr;
      slot.data = st;
      slot.size = NODE_STATS_SIZE;
      slot.flags |= NODE_SLOT_LOADED | NODE_SLOT_CHANGED;
    }
  }
  return (slot.flags & NODE_SLOT_LOADED) ? static_cast<NodeStats*>(slot.data) : nullptr;
}

void mark_dirty() { std::atomic_ref<uint8_t>(g_nodes_dirty).store(1, std::memory_order_relaxed); }

// The node part of a count, under the node's lock: the received and the
// sent side run under different statistics locks and may meet here.
void count_node(int i, uint64_t bytes, bool received) {
  if (!node_listed(i)) return;
  OsMutex* m = node_lock(i);
  os_mutex_lock(m);
  if (NodeStats* st = ensure_locked(i)) {
    uint32_t now = uint32_t(g_stats_clock());
    if (received) {
      st->files_received++;
      st->amount_received += uint32_t(bytes / 32);
      st->last_received = now;
    } else {
      st->files_sent++;
      st->amount_sent += uint32_t(bytes / 32);
      st->last_sent = now;
    }
    g_node_index[i].slots[NODE_SLOT_STATS].flags |= NODE_SLOT_CHANGED;
    mark_dirty();
  }
  os_mutex_unlock(m);
}

// Makes the binary file at `path` appear with its header record: the
// header is written and synced under a temporary name beside it, which is
// then linked to the name only when nothing is there yet. A creator that
// loses the race just drops its copy.
void create_with_header(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir(path, slash ? size_t(slash - path + 1) : 0);
  std::string tmp(dir.size() + 32, '\0');
  FileHandle* t = nullptr;
  for (int k = 0; k < 100 && t == nullptr; ++k) {
    fio_temp_name(tmp.data(), dir.c_str());
    t = fio_open(tmp.c_str(), "wnCs");
    if (t == nullptr && errno != EEXIST) break;
  }
  if (t == nullptr) return;
  HistoryRecord hdr;
  stats_history_make(&hdr, g_cfg.task_number, nullptr);
  uint8_t raw[HISTORY_RECORD_SIZE];
  stats_history_encode(hdr, raw);
  bool ok = fio_write(raw, 1, sizeof raw, t) == sizeof raw;
  ok = fio_sync(t) == 0 && ok;
  ok = fio_close(t) == 0 && ok;
  bool moved = false;
  if (ok && ::link(tmp.c_str(), path) != 0 && errno != EEXIST) {
    // File systems without hard links.
    moved = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path, RENAME_NOREPLACE) == 0;
  }
  if (!moved) ::unlink(tmp.c_str());
}

}  // namespace

const RecTable g_history_record_table = {"HistoryRecord", HISTORY_RECORD_SIZE, kHistoryFields,
                                         sizeof kHistoryFields / sizeof kHistoryFields[0]};

StatsClock g_stats_clock = clock_now;

void stats_history_encode(const HistoryRecord& r, uint8_t out[HISTORY_RECORD_SIZE]) {
  std::memset(out, 0, HISTORY_RECORD_SIZE);
  rec_encode(g_history_record_table, &r, out);
  le_put32(out + 92, r.bytes_received > UINT32_MAX ? UINT32_MAX : uint32_t(r.bytes_received));
  le_put32(out + 96, r.bytes_sent > UINT32_MAX ? UINT32_MAX : uint32_t(r.bytes_sent));
}

void stats_history_decode(const uint8_t in[HISTORY_RECORD_SIZE], HistoryRecord* r) {
  std::memset(r, 0, sizeof *r);
  rec_decode(g_history_record_table, in, r);
  r->bytes_received = le_get32(in + 92);
  r->bytes_sent = le_get32(in + 96);
}

bool stats_node_ensure(int i) {
  if (!node_listed(i)) return false;
  OsMutex* m = node_lock(i);
  os_mutex_lock(m);
  bool ok = ensure_locked(i) != nullptr;
  os_mutex_unlock(m);
  return ok;
}

static uint32_t add_saturated(uint32_t total, uint64_t bytes) {
  uint64_t sum = uint64_t(total) + bytes;
  return sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
}

void stats_add_received(uint64_t bytes, int i) {
  os_mutex_lock(&g_recv_stats_lock);
  g_files_received++;
  g_bytes_received = add_saturated(g_bytes_received, bytes);
  count_node(i, bytes, true);
  os_mutex_unlock(&g_recv_stats_lock);
}

void stats_add_sent(uint64_t bytes, int i) {
  os_mutex_lock(&g_sent_stats_lock);
  g_files_sent++;
  g_bytes_sent = add_saturated(g_bytes_sent, bytes);
  count_node(i, bytes, false);
  os_mutex_unlock(&g_sent_stats_lock);
}

void stats_history_make(HistoryRecord* r, uint8_t writer_byte, const NodeRecord* node) {
  std::memset(r, 0, sizeof *r);
  time_t now = g_stats_clock();
  struct tm tm {};
  localtime_r(&now, &tm);
  r->year = uint16_t(tm.tm_year + 1900);
  r->month = uint16_t(tm.tm_mon + 1);
  r->day = uint16_t(tm.tm_mday);
  r->hour = uint16_t(tm.tm_hour);
  r->minute = uint16_t(tm.tm_min);
  r->second = uint16_t(tm.tm_sec);
  r->mark = 1;
  r->writer_byte = writer_byte;
  if (node != nullptr) {
    if (node->aka_count > 0 && node->akas != nullptr) {
      r->zone = node->akas[0].zone;
      r->net = node->akas[0].net;
      r->node = node->akas[0].node;
      r->point = node->akas[0].point;
    }
    if (node->name != nullptr) {
      size_t n = strnlen(node->name, HISTORY_NAME_MAX);
      std::memcpy(r->name, node->name, n);
      r->name_len = uint8_t(n);
    }
  }
  r->start_time = uint32_t(now);
}

std::string stats_history_line(const HistoryRecord& r) {
  time_t start = time_t(r.start_time);
  struct tm tm {};
  localtime_r(&start, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%T %D  ", &tm);
  // The last of the stamp's two blanks gives way to the address or name.
  std::string line(stamp, n > 0 ? n - 1 : 0);
  if (r.zone != 0) {
    char a[32];
    std::snprintf(a, sizeof a, "%u:%u/%u.%u", unsigned(r.zone), unsigned(r.net), unsigned(r.node),
                  unsigned(r.point));
    line += a;
  } else {
    line.append(r.name, strnlen(r.name, std::min<size_t>(r.name_len, HISTORY_NAME_MAX)));
  }
  line.resize(HISTORY_FIRST_COLUMN, ' ');
  line += ' ';
  if (r.bytes_sent != 0) line += msg(505, r.bytes_sent);
  if (r.bytes_received != 0) line += msg(506, r.bytes_received);
  line += g_cfg.log_crlf ? "\r\n" : "\n";
  return line;
}

void stats_history_append(const char* path, HistoryRecord* r) {
  if (path == nullptr || *path == '\0') return;
  // A copy: the configured field keeps its own form.
  char p[CFG_PATH_SIZE];
  if (std::strlen(path) >= sizeof p) return;
  std::strcpy(p, path);
  if (!cfg_translate_path(p, sizeof p)) return;

  bool text = g_cfg.history_text;
  os_mutex_lock(&g_history_lock);
  FileHandle* h = nullptr;
  for (int attempt = 0; attempt < 5 && h == nullptr; ++attempt) {
    // Text files may be created by the open itself: without O_TRUNC a
    // second creator loses nothing. A binary file must bring its header.
    if (!text && !fio_exists_name(p)) create_with_header(p);
    h = fio_open(p, text ? "we" : "awCs");
  }
  if (h == nullptr) {
    os_mutex_unlock(&g_history_lock);
    return;
  }
  int fl = fcntl(h->fd, F_GETFL);
  if (fl != -1) fcntl(h->fd, F_SETFL, fl | O_APPEND);

  // The handle is unbuffered: each fio_write below is one write(2).
  if (text) {
    std::string line = stats_history_line(*r);
    fio_write(line.data(), 1, line.size(), h);
  } else {
    int64_t d = int64_t(g_stats_clock()) - int64_t(r->start_time);
    r->duration = uint16_t(std::clamp<int64_t>(d, 0, 0xffff));
    uint8_t raw[HISTORY_RECORD_SIZE];
    stats_history_encode(*r, raw);
    fio_write(raw, 1, sizeof raw, h);
  }
  fio_close(h);
  os_mutex_unlock(&g_history_lock);
}
