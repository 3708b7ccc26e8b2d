// Transfer names and queue packing (see q_pack.h).
#include "fido/q_pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/util.h"
#include "fido/arc.h"
#include "fido/q_add.h"
#include "fido/q_behind.h"

QPackClock g_q_pack_clock = [] { return time(nullptr); };

namespace {

// Stands in self_offset for a chain that has no record yet, since 0 is a real offset in a .tq.
constexpr uint32_t kNoRecord = 0xFFFFFFFFu;
constexpr uint8_t kPacketFormatP2k = 3;
// Ten digits and 26 letters; after Z the sequence goes back to 0.
constexpr uint8_t kSeqCount = 36;
constexpr const char* kWeekdays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// The last packet name value handed out: two packets named within one tick
// still get different names.
std::atomic<uint32_t> g_last_packet_value{0};

std::string node_address_text(const NodeRecord* n) {
  char buf[64] = "";
  if (n && n->akas && n->aka_count) addr_format(buf, n->akas[0]);
  return buf;
}

// A short write or a failed close removes the target again, so a caller that gets false is not
// left with a partial copy.
bool copy_file(const std::string& from, const std::string& to) {
  FileHandle* in = fio_open(from.c_str(), "rCs");
  if (!in) return false;
  FileHandle* out = fio_open(to.c_str(), "cwbCs");
  if (!out) {
    fio_close(in);
    return false;
  }
  bool ok = true;
  char buf[4096];
  for (;;) {
    size_t n = fio_read(buf, 1, sizeof buf, in);
    if (n == 0) break;
    if (fio_write(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  fio_close(in);
  if (fio_close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

bool append_line(FileHandle* f, const std::string& text) {
  std::string line = text + "\n";
  return fio_write(line.data(), 1, line.size(), f) == line.size();
}

// Best effort: when the list cannot be opened the path is simply not recorded, and packing goes
// on.
void append_rescan(const std::string& path) {
  std::string list = std::string(g_cfg.queue_dir) + "rescan.q";
  if (FileHandle* f = fio_open(list.c_str(), "awe")) {
    append_line(f, path);
    fio_close(f);
  }
}

// One archive being filled: its path, its file list and the copies made
// for it.
struct Archive {
  std::string path;
  std::string list_path;
  FileHandle* list = nullptr;
  // Holds only the duplicates made under transfer names, so drop_copies does not touch the queued
  // originals.
  std::vector<std::string> copies;
};

// Emptying the list makes a second call harmless; q_pack_archives calls this again after
// finish_archive has done so.
void drop_copies(Archive* a) {
  for (const std::string& c : a->copies) ::unlink(c.c_str());
  a->copies.clear();
}

// Closes the archive's file list and runs the archiver; the copies are
// removed afterwards whatever the result.
bool finish_archive(Archive* a, int archiver) {
  bool ok = true;
  // The list is closed before the archiver opens it by name, so that no line is still waiting in a
  // buffer. If the close fails the archiver is not run, as the list may be incomplete.
  if (a->list && fio_close(a->list) != 0) ok = false;
  a->list = nullptr;
  if (ok && arc_pack(archiver, a->path.c_str(), a->list_path.c_str()) != 0) ok = false;
  drop_copies(a);
  return ok;
}

}  // namespace

std::string q_packet_name(const NodeRecord* node) {
  uint32_t v = uint32_t(g_q_pack_clock()) + uint32_t(os_ticks_now(0));
  uint32_t last = g_last_packet_value.load();
  for (;;) {
    // A failed exchange reloads last, so the comparison is repeated against the value another
    // thread has just stored. When v equals last, say 0x5000, the caller gets 0x5001.
    uint32_t next = (v == last) ? last + 1 : v;
    if (g_last_packet_value.compare_exchange_weak(last, next)) {
      v = next;
      break;
    }
  }
  bool p2k = node && (node->packet_format & NODE_PKT_FORMAT_MASK) == kPacketFormatP2k;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lx.%s", static_cast<unsigned long>(v), p2k ? "p2k" : "pkt");
  return buf;
}

std::string q_arcmail_name_for(const FtnAddr& ours, const FtnAddr& theirs, int wday, char seq) {
  // The differences are cut to 16 bits, so a negative one wraps: equal nets give 0000, and node
  // 100 against node 200 gives -100, written FF9C. On a Monday with sequence 0 the name is
  // 0000FF9C.MO0. The double modulo also brings a negative weekday into range, -1 becoming 6 (SA).
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04hX%04hX.%s%c", static_cast<unsigned short>(ours.net - theirs.net),
                static_cast<unsigned short>(ours.node - theirs.node), kWeekdays[((wday % 7) + 7) % 7], seq);
  return buf;
}

std::string q_arcmail_name(NodeRecord* node) {
  FtnAddr theirs{};
  if (node && node->akas && node->aka_count) theirs = node->akas[0];
  // Our side is the address addr_pick_aka chooses for theirs, else our first one, else all zeros
  // when none is configured.
  FtnAddr ours{};
  if (const FtnAddr* a = addr_pick_aka(theirs))
    ours = *a;
  else if (g_cfg.akas)
    ours = g_cfg.akas[0];
  time_t now = g_q_pack_clock();
  std::tm tm{};
  localtime_r(&now, &tm);
  int wday = tm.tm_wday;
  if (!node) return q_arcmail_name_for(ours, theirs, wday, '0');
  // Weekday and sequence are read and updated under one hold of the node's lock, so that two
  // threads naming bundles for the same node do not take the same character.
  if (node->lock) os_mutex_lock(node->lock);
  // The first bundle on another weekday starts again at sequence 0: keeping only the format bits
  // of packet_format clears the sequence stored above them.
  if ((node->state & NODE_BUNDLE_WDAY_MASK) != wday) {
    node->state = uint8_t((node->state & ~NODE_BUNDLE_WDAY_MASK) | wday);
    node->packet_format &= NODE_PKT_FORMAT_MASK;
  }
  uint8_t seq = uint8_t(node->packet_format >> NODE_BUNDLE_SEQ_SHIFT);
  if (seq >= kSeqCount) seq = 0;
  // A stored 10 gives A and leaves 11 for the next call; 35 gives Z and leaves 0.
  char c = seq < 10 ? char('0' + seq) : char('A' + seq - 10);
  seq = uint8_t((seq + 1) % kSeqCount);
  node->packet_format = uint8_t((node->packet_format & NODE_PKT_FORMAT_MASK) | (seq << NODE_BUNDLE_SEQ_SHIFT));
  node->state |= NODE_CHANGED;
  if (node->lock) os_mutex_unlock(node->lock);
  return q_arcmail_name_for(ours, theirs, wday, c);
}

// The packet flag wins when both are set. Each call for a mail bundle uses up one sequence
// character of the node, so a second call for the same file gives it another name.
void q_bundle_name(QueueFile* qf, NodeRecord* node) {
  if (!qf) return;
  if (qf->flags & QF_PACKET) {
    qf->name = q_packet_name(node);
    qf->has_name = true;
  } else if (qf->flags & QF_ARCMAIL) {
    qf->name = q_arcmail_name(node);
    qf->has_name = true;
  }
}

int q_refresh_file_info(QueueFile* qf) {
  if (!qf) return 0;
  // Looked up literally: a queued name may hold wildcard characters.
  struct stat st;
  if (::stat(qf->path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  qf->size = uint64_t(st.st_size);
  os_time_to_dostime(st.st_mtime, &qf->dos_date, &qf->dos_time);
  // Converted back from the DOS stamp instead of taken from st_mtime, so that it agrees with the
  // stamp's two-second steps.
  qf->mtime = uint32_t(os_dostime_to_time(qf->dos_date, qf->dos_time));
  qf->flags &= ~QF_OWN_NETMAIL;
  return 1;
}

std::string q_name_from_template(NodePackSettings* ps, bool* changed) {
  if (changed) *changed = false;
  std::string dir = g_cfg.work_dir;
  if (!ps) return dir;
  std::string t(ps->name_template, strnlen(ps->name_template, sizeof ps->name_template));
  size_t at = t.find('#');
  if (at == std::string::npos) return dir + t;
  size_t n = 0;
  while (at + n < t.size() && t[at + n] == '#') ++n;
  // One past the largest number the run of '#' can show, 1000 for "###". The loop stops once the
  // limit is above 0xFFFF, which the 16-bit counter cannot pass anyway, so a long run cannot
  // overflow it.
  uint64_t limit = 1;
  for (size_t i = 0; i < n && limit <= 0xFFFF; ++i) limit *= 10;
  // With "###" a counter of 41 becomes 42 and prints as 042, while 999 reaches the limit and
  // starts again at 000. The first name uses the stored value plus one.
  uint32_t counter = uint32_t(ps->archive_counter) + 1;
  if (counter >= limit || counter > 0xFFFF) counter = 0;
  ps->archive_counter = uint16_t(counter);
  if (changed) *changed = true;
  char num[32];
  std::snprintf(num, sizeof num, "%0*u", int(std::min<size_t>(n, 20)), counter);
  return dir + t.substr(0, at) + num + t.substr(at + n);
}

int q_pack_archives(QueueNode* q) {
  if (!q || !q->node) return 1;
  int idx = -1;
  if (g_cfg.nodes && q->node >= g_cfg.nodes && q->node < g_cfg.nodes + g_cfg.node_count)
    idx = int(q->node - g_cfg.nodes);
  // Packing settings are found by the node's index in the configured array. A node outside that
  // array, such as a temporary one, keeps idx -1, and its queue goes out as it is with result 1.
  if (idx < 0 || !g_node_index) return 1;
  std::string addr = node_address_text(q->node);
  if (cfg_node_extra_access(idx, 1) != NODES_OK) return 1;
  NodeIndexSlot& slot = g_node_index[idx].slots[NODE_SLOT_PACK];
  auto* ps = static_cast<NodePackSettings*>(slot.data);
  int pack_count = g_cfg.pack_cmd_count & 63;
  // The archiver number counts from 1, with 0 for none, hence the subtraction below. A node
  // without a usable archiver is no failure: its files are sent unpacked.
  if (!ps || ps->archiver == 0 || ps->archiver > pack_count || !g_cfg.pack_cmds) {
    log_msg(LOG_ERROR, QP_MSG_NO_ARCHIVER, addr.c_str());
    log_msg(LOG_ERROR, QP_MSG_SENT_UNPACKED);
    cfg_node_extra_access(idx, 0);
    return 1;
  }
  int archiver = ps->archiver - 1;
  const PackCommand& pc = g_cfg.pack_cmds[archiver];
  std::string ext(pc.extension, strnlen(pc.extension, sizeof pc.extension));

  int result = 1;
  std::string tq_path = q_file_path(q->number, "tq");
  std::string ttq_path = q_file_path(q->number, "ttq");
  std::string alist_path;
  FileHandle* alist = nullptr;
  std::vector<std::string> archives;
  Archive cur;
  bool packed_any = false;
  bool failed = false;
  QueueRecord* head = nullptr;

  // The held .tq is closed first: its records are read here in full.
  if (q->flags & QN_HELD_OPEN) q_close_held(q);
  // The .tq may still be with the writer thread; opened too early it might not be there, and the
  // queue would pass for one with nothing to pack.
  q_behind_wait(q);
  FileHandle* tq = fio_open(tq_path.c_str(), "+bCs");
  if (!tq) {
    cfg_node_extra_access(idx, 0);
    return 1;
  }
  // The whole chain stays in memory until the end, because the second pass rebuilds the .tq from
  // it after the old file has been renamed.
  head = q_read_chain(tq);
  fio_close(tq);
  {
    char buf[300];
    fio_temp_name(buf, g_cfg.temp_dir);
    alist_path = buf;
  }

  auto start_archive = [&]() -> bool {
    bool changed = false;
    std::string path = q_name_from_template(ps, &changed);
    if (changed) slot.flags |= NODE_SLOT_CHANGED;
    const char* base = util_path_basename(path.c_str());
    // The extension is added when the name has no dot or only begins with one.
    const char* dot = std::strchr(base, '.');
    if (!dot || dot == base) path += "." + ext;
    // Checked before the path goes into archives, so the clean-up after a failure does not delete
    // a file that was there beforehand.
    if (fio_exists_name(path.c_str())) {
      log_msg(LOG_ERROR, QP_MSG_ARCHIVE_EXISTS, path.c_str());
      log_msg(LOG_ERROR, QP_MSG_SENT_UNPACKED);
      return false;
    }
    cur = Archive{};
    cur.path = path;
    char buf[300];
    fio_temp_name(buf, g_cfg.temp_dir);
    cur.list_path = buf;
    cur.list = fio_open(cur.list_path.c_str(), "cwbCs");
    if (!cur.list) return false;
    archives.push_back(path);
    return append_line(alist, path);
  };

  uint64_t total_kb = 0;
  for (QueueRecord* r = head; r && !failed; r = r->next) {
    if (q_record_type(*r) != QR_FILE) continue;
    QueueFile& f = r->file;
    if (f.flags & QF_OWN_NETMAIL) q_refresh_file_info(&f);
    uint64_t kb = f.size / 1024;
    // The total already includes this file, counted in whole kilobytes (900 bytes count as 0).
    // With a limit of 100, files of 60, 30 and 20 reach 110, so the third opens a new archive and
    // the total restarts at 20. A single file above the limit still gets an archive.
    total_kb += kb;
    if (!packed_any) {
      alist = fio_open(alist_path.c_str(), "c+bCs");
      if (!alist || !start_archive()) {
        failed = true;
        break;
      }
      packed_any = true;
    } else if (ps->bundle_limit_kb && total_kb > ps->bundle_limit_kb) {
      if (!finish_archive(&cur, archiver)) {
        log_msg(LOG_ERROR, QP_MSG_PACK_FAILED);
        log_msg(LOG_ERROR, QP_MSG_SENT_UNPACKED);
        failed = true;
        break;
      }
      ::unlink(cur.list_path.c_str());
      total_kb = kb;
      if (!start_archive()) {
        failed = true;
        break;
      }
    }
    q_bundle_name(&f, q->node);
    if (f.has_name && !f.name.empty()) {
      // The copy is made under the transfer name's last component only,
      // so that no name can reach outside the work directory.
      std::string copy = std::string(g_cfg.work_dir) + util_path_basename(f.name.c_str());
      if (!copy_file(f.path, copy) || !append_line(cur.list, copy)) {
        failed = true;
        break;
      }
      append_rescan(copy);
      cur.copies.push_back(copy);
    } else if (!append_line(cur.list, f.path)) {
      failed = true;
      break;
    }
  }
  if (!failed && packed_any) {
    if (!finish_archive(&cur, archiver)) {
      log_msg(LOG_ERROR, QP_MSG_PACK_FAILED);
      log_msg(LOG_ERROR, QP_MSG_SENT_UNPACKED);
      failed = true;
    }
  }
  // Still open only when the loop broke off early; finish_archive sets it to null, which prevents
  // a second close.
  if (cur.list) {
    fio_close(cur.list);
    cur.list = nullptr;
  }
  drop_copies(&cur);
  if (!cur.list_path.empty()) ::unlink(cur.list_path.c_str());
  if (alist) fio_close(alist);

  if (failed) {
    // Archives made before the failure are not sent: remove them.
    for (const std::string& a : archives) ::unlink(a.c_str());
    result = 0;
  } else if (packed_any) {
    // The queue now sends the archives instead of the packed files.
    bool ok = ::rename(tq_path.c_str(), ttq_path.c_str()) == 0;
    // The old .tq waits as .ttq until the new one exists, and is renamed back if that fails. The
    // originals are then still queued, so the archives are removed.
    FileHandle* ntq = ok ? fio_open(tq_path.c_str(), "c+bCs") : nullptr;
    if (ok && !ntq) {
      ::rename(ttq_path.c_str(), tq_path.c_str());
      ok = false;
    }
    if (!ok) {
      for (const std::string& a : archives) ::unlink(a.c_str());
      result = 0;
    } else {
      // Without this the first new record would be chained to an offset in the old file.
      q->last_record = QueueRecord{};
      q->last_record.self_offset = kNoRecord;
      q->held_file = ntq;
      q->flags |= QN_HELD_OPEN;
      bool queued = false;
      // Release actions below close the held .tq, so it is reopened here before the next record is
      // appended.
      auto held = [&]() -> FileHandle* {
        if (!(q->flags & QN_HELD_OPEN) || !q->held_file) {
          q->held_file = fio_open(tq_path.c_str(), "+bCs");
          if (q->held_file) q->flags |= QN_HELD_OPEN;
        }
        return q->held_file;
      };
      for (QueueRecord* r = head; r; r = r->next) {
        uint8_t type = q_record_type(*r);
        if (type != QR_FILE) {
          if (type == QR_PLACEHOLDER && q_record_length(*r) == 0) continue;
          if (held()) q_held_append(q, *r);
          continue;
        }
        // All archives go in where the first file stood, ahead of the release actions for the
        // originals. Other records keep their order around them.
        if (!queued) {
          held();
          for (const std::string& a : archives)
            q_add_files(q, a.c_str(), nullptr,
                        Q_ADD_DELETE | Q_ADD_QUEUE | Q_ADD_TEMPORARY | Q_ADD_KEEP_OPEN);
          queued = true;
        }
        const QueueFile& f = r->file;
        // The original is no longer sent itself, so its delete or truncate flag lives on as an
        // action record.
        if (f.flags & QF_DELETE) {
          held();
          q_add_action(q, QA_RELEASE_DELETE | QA_CLOSE_HELD, f.path.c_str(), 0, nullptr, 0);
        } else if (f.flags & QF_TRUNCATE) {
          held();
          q_add_action(q, QA_RELEASE_TRUNCATE | QA_CLOSE_HELD, f.path.c_str(), 0, nullptr, 0);
        } else {
          q_close_held(q);
        }
        std::string name = (f.has_name && !f.name.empty()) ? f.name : util_path_basename(f.path.c_str());
        log_msg(LOG_FILE, QP_MSG_PACKED, addr.c_str(), name.c_str());
      }
      // Still open when the last record was not a file.
      if (q->flags & QN_HELD_OPEN) q_close_held(q);
    }
  }
  ::unlink(alist_path.c_str());
  ::unlink(ttq_path.c_str());
  q_free_chain(head);
  cfg_node_extra_access(idx, 0);
  return result;
}
