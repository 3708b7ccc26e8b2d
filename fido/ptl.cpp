/*
 * Collects files and mails that arrive in numbered segments and puts them back together. A record
 * file "<name>.ptl" in the queue directory holds the id, totals and a bitmap with a byte per
 * segment, and the data lies beside it in "<name>.<index>". ptl_store_segment finds or makes the
 * record, saves the data, marks the segment and, once the set is complete, joins and checks it and
 * passes a named file to the inbound. ptl_age expires old records and asks senders for a repeat,
 * and ptl_drop discards one record. These three hold g_ptl_lock from lookup to last change.
 */
#include "fido/ptl.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_find.h"
#include "fido/inb.h"
#include "fido/q_add.h"
#include "fido/rcpt.h"

// Taken in ptl_store_segment, ptl_drop and ptl_age. ptl_find, ptl_request_resend and the helpers
// do not lock, so a caller that goes on to change a record must already hold it. The mutex is not
// recursive: calling one of the three with it held would deadlock.
OsMutex g_ptl_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr size_t kBlock = 8192;
constexpr uint32_t kIdReadMax = 1024;  // longer ids mark a damaged record

// Cut to 32 bits, the width of the expiry and next_request fields in the record; being unsigned it
// lasts until 2106.
uint32_t now32() { return static_cast<uint32_t>(std::time(nullptr)); }

// File names are appended to this as they are, so the setting has to end with a path separator.
std::string queue_dir() { return g_cfg.queue_dir; }

std::string record_path(const std::string& name) { return queue_dir() + name + ".ptl"; }

// The index counts from 0 while segment numbers count from 1: segment 1 of record "ab12" lies in
// "ab12.0". delete_record_files relies on the suffix being digits alone.
std::string segment_path(const std::string& name, uint32_t index) {
  return queue_dir() + name + "." + std::to_string(index);
}

// Such a sender cannot be looked up again by id, so its record stores node id 0 and carries the
// sender's mail link instead.
bool is_temporary(const NodeRecord* n) { return n == nullptr || n->node_id == 0 || (n->flags & NODE_TEMPORARY); }

// The cast holds only for a mail link, so the kind of the link is tested first.
const MailLink* mail_link(const NodeRecord* n) {
  if (n == nullptr || cfg_node_send_kind(*n) != LINK_MAIL) return nullptr;
  return static_cast<const MailLink*>(n->send_link);
}

// For log lines: a split mail has no file name and is shown by its id.
std::string label(const PartialRecord& r) { return r.name.empty() ? r.id : r.name; }

// The record's id alone, read from the start of a record file.
bool read_id(const std::string& path, std::string* id) {
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (f == nullptr) return false;
  PartialRecord r;
  // The whole record is read and its lengths checked, so a damaged one yields false and ptl_find
  // treats it as no match.
  bool ok = ptl_read(&r, f) == 1;
  fio_close(f);
  if (ok) *id = r.id;
  return ok;
}

// Deletes the record file and every segment file of the record name: only
// names "<name>.<digits>", taken literally.
void delete_record_files(const std::string& name) {
  std::string pattern = queue_dir() + "*";
  // Names are gathered first and deleted after the scan, so the directory does not change while it
  // is being read.
  std::vector<std::string> victims;
  FindData fd;
  if (os_find_first(pattern.c_str(), 0, &fd) == 0) {
    do {
      const char* n = fd.name;
      // The dot must follow the name directly: for record "ab1" the file "ab12.0" has a '2' there
      // and is left alone. The index is in bounds because the first name.size() characters have
      // just matched.
      if (std::strncmp(n, name.c_str(), name.size()) != 0 || n[name.size()] != '.') continue;
      const char* ext = n + name.size() + 1;
      bool digits = *ext != '\0';
      for (const char* p = ext; *p; ++p)
        if (*p < '0' || *p > '9') digits = false;
      if (digits) victims.push_back(queue_dir() + n);
    } while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  for (const std::string& v : victims) fio_delete_name(v.c_str());
  // The record goes last: if deletion is cut short, the record is still there for ptl_age or
  // ptl_drop to find, and the remaining segments go with it.
  fio_delete_name(record_path(name).c_str());
}

// Layout: fixed header, id, bitmap, name, then the optional sender. The bitmap stands before the
// name so that a segment's byte depends on the id length alone, which update_record uses. ptl_read
// must follow the same offsets and order.
std::string encode(const PartialRecord& r) {
  uint8_t h[PTL_HEADER_SIZE] = {};
  le_put32(h, r.next_request);
  le_put32(h + 4, r.expiry);
  le_put32(h + 8, r.node_id);
  le_put16(h + 12, uint16_t(r.id.size()));
  // One byte holds the length, which is why ptl_store_segment cuts names at 255 characters.
  h[14] = uint8_t(r.name.size());
  le_put16(h + 16, r.total);
  le_put16(h + 18, uint16_t(r.bitmap.size()));
  le_put16(h + 20, r.received);
  h[22] = r.flags;
  le_put32(h + 40, r.crc);
  std::memcpy(h + 44, r.md5, 16);
  std::string out(reinterpret_cast<const char*>(h), sizeof h);
  out += r.id;
  out.append(reinterpret_cast<const char*>(r.bitmap.data()), r.bitmap.size());
  out += r.name;
  // No header field announces the sender block; ptl_read looks for it when the node id is 0.
  if (r.has_sender) {
    uint8_t d[MAIL_DEST_SIZE];
    q_mail_dest_encode(r.sender, d);
    out.append(reinterpret_cast<const char*>(d), sizeof d);
  }
  return out;
}

// Writes a new layout of the record: a temporary file beside it, synced,
// then renamed over it, so that a crash leaves the old or the new record.
bool replace_record(const std::string& name, const PartialRecord& r) {
  std::string path = record_path(name);
  // This suffix matches neither "*.ptl" nor "<name>.<digits>", so a leftover is not taken for a
  // record or a segment.
  std::string tmp = queue_dir() + name + ".ptmp";
  FileHandle* f = fio_open(tmp.c_str(), "wcbCs");
  if (f == nullptr) return false;
  bool ok = ptl_write(&r, f) == 0 && fio_sync(f) == 0;
  // Closing may still report a write error, so the rename depends on it too.
  if (fio_close(f) != 0) ok = false;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) fio_delete_name(tmp.c_str());
  return ok;
}

// The same layout: the segment's byte goes first, the header after it, so
// that the counters never claim a byte that is not on disk.
bool update_record(FileHandle* f, const PartialRecord& r, int seg_index) {
  std::string all = encode(r);
  bool ok = true;
  if (seg_index >= 0) {
    // With a 10-character id, index 3 is the byte at PTL_HEADER_SIZE + 13. The sync that follows
    // puts this byte on disk before the header is touched. An index of -1 skips this step and
    // rewrites the header alone.
    long at = long(PTL_HEADER_SIZE + r.id.size()) + seg_index;
    ok = fio_seek(f, at, SEEK_SET) == 0 && fio_write(&r.bitmap[size_t(seg_index)], 1, 1, f) == 1 && fio_sync(f) == 0;
  }
  // Only the header part of the encoded record is written; id, name and sender must be unchanged
  // since the file was laid out, otherwise replace_record is needed.
  if (ok) ok = fio_seek(f, 0, SEEK_SET) == 0 && fio_write(all.data(), 1, PTL_HEADER_SIZE, f) == PTL_HEADER_SIZE;
  if (ok) ok = fio_sync(f) == 0;
  return ok;
}

// Copies the segment's data into its file and syncs it.
bool save_segment(const std::string& dst, ReceivedFile* rf, FileHandle* source) {
  FileHandle* out = fio_open(dst.c_str(), "cwb65536Cs");
  if (out == nullptr) return false;
  // A null source means the data lies in the file rf->path; a given handle is read from its
  // current position.
  FileHandle* in = source;
  if (in == nullptr) in = fio_open(rf->path, "rb65536Cs");
  bool ok = in != nullptr;
  if (ok) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      size_t n = fio_read(buf.data(), 1, buf.size(), in);
      if (n == 0) break;
      if (fio_write(buf.data(), 1, n, out) != n) {
        ok = false;
        break;
      }
    }
  }
  // A handle passed in belongs to the caller and stays open.
  if (in != nullptr && in != source) fio_close(in);
  if (ok) ok = fio_sync(out) == 0;
  if (fio_close(out) != 0) ok = false;
  if (!ok) fio_delete_name(dst.c_str());
  return ok;
}

std::string sender_text(const NodeRecord* n) {
  char buf[64];
  if (n != nullptr && n->aka_count > 0 && n->akas != nullptr) return addr_format(buf, n->akas[0]);
  // The address field may fill its array without a NUL, so its length is bounded.
  if (const MailLink* ml = mail_link(n)) return std::string(ml->address, strnlen(ml->address, sizeof ml->address));
  return "";
}

// Empty when the node is temporary or has no password. A password that exists is hashed ahead of
// the data, so both branches of join must feed it to the digest in the same way.
std::string session_password(const NodeRecord* n) {
  if (n == nullptr || is_temporary(n) || n->secrets == nullptr || n->secrets->session_password == nullptr) return "";
  return n->secrets->session_password;
}

// Joins the segments; on success the joined file's path in *joined and
// its CRC register and digest. The segment files stay until the caller
// has judged the result.
bool join(const std::string& rec_name, const PartialRecord& r, NodeRecord* node, const char* inbound, ReceivedFile* out,
          uint8_t md5[16]) {
  std::memset(out, 0, sizeof *out);
  out->node = node;
  std::string pw = session_password(node);
  std::vector<uint8_t> buf(kBlock);
  if (!r.name.empty()) {
    InbWriter w;
    if (inb_recv_open(&w, inbound, r.name.c_str(), out, nullptr) != 0) return false;
    // The digest starts after the writer is opened and before the first write, with the password
    // going in first; moving it would change the result.
    md5_init(&out->md5);
    if (!pw.empty()) md5_update(&out->md5, pw.data(), pw.size());
    bool ok = true;
    // Segments are read in index order, 0 to total - 1; one that cannot be opened makes the whole
    // join fail.
    for (uint32_t i = 0; i < r.total && ok; ++i) {
      FileHandle* in = fio_open(segment_path(rec_name, i).c_str(), "rCs");
      if (in == nullptr) {
        ok = false;
        break;
      }
      for (;;) {
        size_t n = fio_read(buf.data(), 1, buf.size(), in);
        if (n == 0) break;
        if (inb_recv_write(&w, buf.data(), n) != 0) {
          ok = false;
          break;
        }
      }
      fio_close(in);
    }
    if (!ok) {
      inb_recv_abort(&w);
      return false;
    }
    if (inb_recv_commit(&w) != 0) return false;
    // Finishing a digest consumes its state, so a copy is finished and out->md5 keeps the running
    // one.
    Md5Ctx copy = out->md5;
    md5_final(md5, &copy);
    return true;
  }
  // A split mail: "<record>.in" for the mail intake, written under a
  // temporary name and renamed when complete.
  std::string final_path = queue_dir() + rec_name + ".in";
  std::string tmp = queue_dir() + rec_name + ".jtmp";
  FileHandle* f = fio_open(tmp.c_str(), "wcb65536Cs");
  if (f == nullptr) return false;
  Md5Ctx ctx;
  md5_init(&ctx);
  if (!pw.empty()) md5_update(&ctx, pw.data(), pw.size());
  // The register runs on from segment to segment and so covers the joined data, without the
  // password. It is stored with no final inversion here, and the caller compares it with the
  // announced value in that form.
  uint32_t crc = 0xFFFFFFFFu;
  bool ok = true;
  for (uint32_t i = 0; i < r.total && ok; ++i) {
    FileHandle* in = fio_open(segment_path(rec_name, i).c_str(), "rCs");
    if (in == nullptr) {
      ok = false;
      break;
    }
    for (;;) {
      size_t n = fio_read(buf.data(), 1, buf.size(), in);
      if (n == 0) break;
      crc = util_crc32_update(buf.data(), n, crc);
      md5_update(&ctx, buf.data(), n);
      if (fio_write(buf.data(), 1, n, f) != n) {
        ok = false;
        break;
      }
    }
    fio_close(in);
  }
  if (ok) ok = fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  // The final name appears only after sync and close succeeded, so the intake does not see a
  // half-written mail.
  if (ok) ok = std::rename(tmp.c_str(), final_path.c_str()) == 0;
  if (!ok) {
    fio_delete_name(tmp.c_str());
    return false;
  }
  out->crc = crc;
  md5_final(md5, &ctx);
  std::snprintf(out->path, sizeof out->path, "%s", final_path.c_str());
  return true;
}

// A count of 0 means the total is not known yet: 3 of 5 passes, 6 of 5 is refused, 6 of 0 passes.
// The upper limit also keeps the later cast to 16 bits from losing anything.
bool segment_numbers_ok(uint32_t no, uint32_t count) {
  if (no < 1 || no > PTL_SEGMENTS_MAX || count > PTL_SEGMENTS_MAX) return false;
  return count == 0 || no <= count;
}

}  // namespace

// Returns 1 only for a record whose lengths agree and whose id, bitmap and name are fully there.
// After a 0 the contents of *rec must not be used.
int ptl_read(PartialRecord* rec, FileHandle* f) {
  if (rec == nullptr || f == nullptr || fio_seek(f, 0, SEEK_SET) != 0) return 0;
  uint8_t h[PTL_HEADER_SIZE];
  if (fio_read(h, 1, sizeof h, f) != sizeof h) return 0;
  *rec = PartialRecord{};
  rec->next_request = le_get32(h);
  rec->expiry = le_get32(h + 4);
  rec->node_id = le_get32(h + 8);
  uint16_t id_len = le_get16(h + 12);
  uint8_t name_len = h[14];
  rec->total = le_get16(h + 16);
  uint16_t bitmap_len = le_get16(h + 18);
  rec->received = le_get16(h + 20);
  rec->flags = h[22];
  rec->crc = le_get32(h + 40);
  std::memcpy(rec->md5, h + 44, 16);
  // Checked before the lengths size any buffer. A bitmap may be shorter than a known total but not
  // longer: total 4 with 5 bitmap bytes is refused, as is a received count above the bitmap
  // length.
  if (id_len == 0 || id_len > kIdReadMax || bitmap_len > PTL_SEGMENTS_MAX || rec->total > PTL_SEGMENTS_MAX ||
      (rec->total != 0 && bitmap_len > rec->total) || rec->received > bitmap_len)
    return 0;
  rec->id.assign(id_len, '\0');
  rec->bitmap.assign(bitmap_len, 0);
  rec->name.assign(name_len, '\0');
  if (fio_read(rec->id.data(), 1, id_len, f) != id_len) return 0;
  if (bitmap_len && fio_read(rec->bitmap.data(), 1, bitmap_len, f) != bitmap_len) return 0;
  if (name_len && fio_read(rec->name.data(), 1, name_len, f) != name_len) return 0;
  if (rec->node_id == 0) {
    uint8_t d[MAIL_DEST_SIZE];
    // A missing sender block is accepted; has_sender then stays false and ptl_request_resend has
    // nobody to write to.
    if (fio_read(d, 1, sizeof d, f) == sizeof d) {
      q_mail_dest_decode(d, &rec->sender);
      rec->has_sender = true;
    }
  }
  return 1;
}

void ptl_free(PartialRecord* rec) {
  if (rec == nullptr) return;
  *rec = PartialRecord{};
}

// Writes from the start without truncating, so a record that may have become shorter needs a fresh
// file, as in replace_record. The data is flushed but not synced; syncing is left to the caller.
int ptl_write(const PartialRecord* rec, FileHandle* f) {
  if (rec == nullptr || f == nullptr) return -1;
  std::string all = encode(*rec);
  if (fio_seek(f, 0, SEEK_SET) != 0 || fio_write(all.data(), 1, all.size(), f) != all.size()) return -1;
  return fio_flush(f) == 0 ? 0 : -1;
}

// Returns 1 with the path and name of the record holding this id, or 0 with a free name for a new
// one. Nothing is created, so the lock must be held until the caller has written the record.
int ptl_find(const char* id, std::string* path, std::string* name) {
  std::string wanted = id != nullptr ? id : "";
  char buf[32];
  // The record is named by the CRC of its id in hex, which finds it without a scan in the usual
  // case.
  std::snprintf(buf, sizeof buf, "%x", util_crc32_update(wanted.data(), wanted.size(), 0xFFFFFFFFu));
  std::string first = buf;
  std::string have;
  if (!fio_exists_name(record_path(first).c_str())) {
    if (path) *path = record_path(first);
    if (name) *name = first;
    return 0;
  }
  // Two ids can share a CRC, so the stored id decides.
  if (read_id(record_path(first), &have) && have == wanted) {
    if (path) *path = record_path(first);
    if (name) *name = first;
    return 1;
  }
  // The CRC name belongs to another id: search the numbered "r" records and remember the highest
  // number in use.
  long highest = 0;
  std::string pattern = queue_dir() + "r*.ptl";
  std::vector<std::string> candidates;
  FindData fd;
  if (os_find_first(pattern.c_str(), 0, &fd) == 0) {
    do candidates.push_back(fd.name);
    while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  for (const std::string& file : candidates) {
    std::string rec_name = file.substr(0, file.size() - 4);
    char* end = nullptr;
    long n = std::strtol(rec_name.c_str() + 1, &end, 10);
    // Counted before the id is read, so the number of an unreadable record is not given out again.
    if (end != nullptr && *end == '\0' && n > highest) highest = n;
    if (read_id(queue_dir() + file, &have) && have == wanted) {
      if (path) *path = queue_dir() + file;
      if (name) *name = rec_name;
      return 1;
    }
  }
  // The number is padded with spaces to seven places, which strtol skips when reading it back:
  // after "r      7" comes "r      8".
  std::snprintf(buf, sizeof buf, "r%7li", highest + 1);
  if (path) *path = record_path(buf);
  if (name) *name = buf;
  return 0;
}

// Returns 1 once the receipt has been handed to rcpt_write and 0 when the sender is unknown or
// takes no manifests. The code may be negative, asking for a repeat, or positive, as
// ptl_store_segment uses it.
int ptl_request_resend(FileHandle* f, PartialRecord* rec, int code) {
  (void)f;
  if (rec == nullptr) return 0;
  NodeRecord* node = rec->node_id != 0 ? q_node_by_id(rec->node_id) : nullptr;
  NodeRecord* temp = nullptr;
  if (node == nullptr) {
    // Reached for a temporary sender and also for a node id that no longer resolves; the latter
    // has no stored sender and ends here.
    if (!rec->has_sender || rec->sender.link.account_mask == 0) return 0;
    if (!g_cfg.default_manifests) return 0;
    // Built from the stored link for this one receipt and freed below, after rcpt_write has used
    // it.
    temp = q_mail_node_new(&rec->sender);
    if (temp == nullptr) return 0;
    node = temp;
  } else if ((node->flags & NODE_MANIFEST_MASK) == 0) {
    return 0;
  }
  ReceivedFile rf;
  std::memset(&rf, 0, sizeof rf);
  rf.node = node;
  rf.flags = uint8_t(rec->flags & PTL_DIALECT_MASK);
  std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "%s", rec->id.c_str());
  if (temp == nullptr && node->aka_count > 0 && node->akas != nullptr)
    rf.reply_queue = q_node_for_addr(&node->akas[0], QN_OPT_RECEIPT);
  rcpt_write(&rf, code);
  if (temp != nullptr) q_temp_node_free(temp);
  return 1;
}

// PTL_REFUSED means the segment's numbers are out of range or contradict the record, and an
// incoming file given by path is deleted. PTL_FAILED means a file could not be read, written or
// joined. PTL_STORED covers the rest, including a completed file whose checksum turned out wrong.
int ptl_store_segment(ReceivedFile* rf, FileHandle* source, bool proven) {
  if (rf == nullptr) return PTL_REFUSED;
  uint32_t no = rf->segment_no, count = rf->segment_count;
  // Checked before anything grows: a hostile number must not size a bitmap.
  if (!segment_numbers_ok(no, count)) {
    if (source == nullptr && rf->path[0] != '\0') fio_delete_name(rf->path);
    return PTL_REFUSED;
  }
  char idbuf[300];
  bool local = false;
  if (rf->manifest_id[0] != '\0') {
    std::snprintf(idbuf, sizeof idbuf, "%s", rf->manifest_id);
  } else {
    // Without an id from the sender one is made from CRC and name: 0x1A2B and "news.zip" give
    // "00001a2bnews.zip". The sender does not know such an id, so the record is marked and ptl_age
    // does not ask for it.
    std::snprintf(idbuf, sizeof idbuf, "%08lx%s", static_cast<unsigned long>(rf->announced_crc), rf->name);
    local = true;
  }
  NodeRecord* node = rf->node;
  bool temp = is_temporary(node);
  uint32_t now = now32();

  os_mutex_lock(&g_ptl_lock);
  std::string path, name;
  bool found = ptl_find(idbuf, &path, &name) == 1;
  PartialRecord r;
  FileHandle* f = nullptr;
  // Set when a part of variable length changes size; the record is then rewritten as a new file
  // instead of in place.
  bool relayout = !found;
  int seg_index = int(no - 1);
  if (found) {
    f = fio_open(path.c_str(), "+bCs");
    if (f == nullptr || ptl_read(&r, f) != 1) {
      if (f != nullptr) fio_close(f);
      os_mutex_unlock(&g_ptl_lock);
      return PTL_FAILED;
    }
    // The recorded total wins; this segment's count fills in when none is known. A recorded 5
    // against a count of 6 is refused, and so is a first count of 5 once the bitmap has grown to
    // 7.
    uint32_t total = r.total != 0 ? r.total : count;
    if ((r.total != 0 && count != 0 && count != r.total) || (total != 0 && (no > total || r.bitmap.size() > total))) {
      fio_close(f);
      os_mutex_unlock(&g_ptl_lock);
      if (source == nullptr && rf->path[0] != '\0') fio_delete_name(rf->path);
      return PTL_REFUSED;
    }
    if (r.name.empty() && rf->name[0] != '\0') {
      r.name.assign(rf->name, strnlen(rf->name, 255));
      relayout = true;
    }
    r.total = uint16_t(total);
    // While the total is unknown the bitmap reaches just to the highest segment seen: after
    // segment 2, segment 5 extends it from 2 to 5 bytes, with zeros for 3 and 4.
    if (no > r.bitmap.size()) {
      r.bitmap.resize(no, 0);
      relayout = true;
    }
  } else {
    r.total = uint16_t(count);
    r.bitmap.assign(count != 0 ? count : no, 0);
    r.id = idbuf;
    if (local) r.flags |= PTL_LOCAL_ID;
    r.name.assign(rf->name, strnlen(rf->name, 255));
    r.flags |= uint8_t(rf->flags & RF_DIALECT_MASK);
    r.node_id = temp ? 0 : node->node_id;
    if (temp && node != nullptr) {
      r.has_sender = true;
      if (node->name != nullptr) std::snprintf(r.sender.name, sizeof r.sender.name, "%s", node->name);
      if (const MailLink* ml = mail_link(node)) r.sender.link = *ml;
    }
    uint8_t mode = node != nullptr ? (node->flags & NODE_MANIFEST_MASK) : 0;
    // An expiry is set for a temporary sender, for a node without a manifest mode, or when the
    // display flag asks for it. Otherwise it stays 0, which ptl_age reads as no expiry. Later
    // segments do not extend it.
    if (g_cfg.ptl_expiry_hours != 0 && (temp || mode == 0 || (g_cfg.display_flags & 0x02)))
      r.expiry = now + uint32_t(g_cfg.ptl_expiry_hours) * 3600u;
  }
  // A repeated segment must not raise the received count a second time.
  bool fresh_segment = r.bitmap[size_t(seg_index)] == 0;
  // A segment sent again replaces the stored data, and with it its proof.
  const uint8_t mark = proven ? PTL_SEG_PROVEN : PTL_SEG_RECEIVED;
  bool mark_changed = r.bitmap[size_t(seg_index)] != mark;
  // Each stored segment puts off the next request: with mft_hours 24 it is due 86400 seconds from
  // now. This also replaces an earlier PTL_NEVER.
  r.next_request = now + uint32_t(node != nullptr ? node->mft_hours : 0) * 3600u;
  if (rf->flags & RF_CRC_VALID) {
    r.crc = rf->announced_crc;
    r.flags |= PTL_CRC_VALID;
  }
  if (rf->flags & RF_MD5_VALID) {
    std::memcpy(r.md5, rf->announced_md5, 16);
    r.flags |= PTL_MD5_VALID;
  }

  // The data first: a segment is marked received only once its file is safe.
  if (!save_segment(segment_path(name, uint32_t(seg_index)), rf, source)) {
    if (f != nullptr) fio_close(f);
    os_mutex_unlock(&g_ptl_lock);
    return PTL_FAILED;
  }
  if (fresh_segment) ++r.received;
  r.bitmap[size_t(seg_index)] = mark;
  bool ok;
  if (relayout) {
    // Closed before the rename, since the handle refers to the file about to be replaced.
    if (f != nullptr) fio_close(f);
    f = nullptr;
    ok = replace_record(name, r);
  } else {
    ok = update_record(f, r, mark_changed ? seg_index : -1);
    fio_close(f);
    f = nullptr;
  }
  if (!ok) {
    os_mutex_unlock(&g_ptl_lock);
    return PTL_FAILED;
  }
  if (r.total != 0)
    log_msg(LOG_DETAIL, PTL_MSG_SEGMENT, no, unsigned(r.total));
  else
    log_msg(LOG_DETAIL, PTL_MSG_SEGMENT_NO_TOTAL, no);
  // Only now, with segment and record both on disk, is the incoming copy no longer needed; before
  // this point a failure leaves it in place.
  if (rf->path[0] != '\0') fio_delete_name(rf->path);

  // The bitmap must span the total as well: with 2 bytes and a total just learned to be 3, segment
  // 3 is still missing although no byte is zero.
  bool complete = r.total != 0 && r.bitmap.size() == r.total && r.received == r.total;
  for (uint8_t b : r.bitmap)
    if (b == 0) complete = false;
  if (!complete) {
    os_mutex_unlock(&g_ptl_lock);
    return PTL_STORED;
  }

  log_msg(LOG_DETAIL, PTL_MSG_COMPLETE);
  if (!r.name.empty()) log_msg(LOG_FILE, PTL_MSG_JOINED, sender_text(node).c_str(), r.name.c_str());
  // The secure inbound only for a file whose every segment came with a
  // proof of its sender: a forged carrier must not smuggle one in.
  bool all_proven = true;
  for (uint8_t b : r.bitmap)
    if (b != PTL_SEG_PROVEN) all_proven = false;
  const char* inbound = all_proven ? inb_inbound_dir(node) : g_cfg.inbound_dir;
  ReceivedFile joined;
  uint8_t md5[16];
  if (!join(name, r, node, inbound, &joined, md5)) {
    // Everything stays: the next segment or a later mail joins again.
    os_mutex_unlock(&g_ptl_lock);
    return PTL_FAILED;
  }
  bool bad = false;
  // Each check runs only if its value was announced, and the MD5 is compared only when the CRC has
  // not already failed.
  if ((r.flags & PTL_CRC_VALID) && joined.crc != r.crc) {
    log_msg(LOG_ERROR, PTL_MSG_CRC_BAD, label(r).c_str());
    bad = true;
  } else if ((r.flags & PTL_MD5_VALID) && std::memcmp(md5, r.md5, 16) != 0) {
    log_msg(LOG_ERROR, PTL_MSG_MD5_BAD, label(r).c_str());
    bad = true;
  }
  // A positive receipt goes only to the RCPT_TRANS dialect, and only when an announced CRC was
  // there to confirm the file.
  bool trans_ok = !bad && (r.flags & PTL_DIALECT_MASK) == RCPT_TRANS && (r.flags & PTL_CRC_VALID);
  if (bad || trans_ok) ptl_request_resend(nullptr, &r, trans_ok ? RCPT_POSITIVE : RCPT_NEGATIVE);
  delete_record_files(name);
  // Released before inb_file_arrived, so that unpacking does not hold up other segments. The
  // record is gone by now, and what follows works on local copies.
  os_mutex_unlock(&g_ptl_lock);
  if (bad) {
    // A damaged file never reaches the inbound; the negative receipt
    // brings it again.
    fio_delete_name(joined.path);
    return PTL_STORED;
  }
  // A split mail needs nothing more here: join left it as "<record>.in" in the queue directory.
  if (!r.name.empty()) {
    std::snprintf(joined.name, sizeof joined.name, "%s", r.name.c_str());
    joined.flags = uint8_t(r.flags & PTL_DIALECT_MASK);
    // Unpacking goes to the sender's inbound, so it is left to files that
    // were allowed there.
    inb_file_arrived(&joined, inbound == inb_inbound_dir(node) ? INB_SESSION : 0);
  }
  return PTL_STORED;
}

// An id without a record is ignored silently.
void ptl_drop(const char* id) {
  if (id == nullptr) return;
  os_mutex_lock(&g_ptl_lock);
  std::string path, name;
  if (ptl_find(id, &path, &name) == 1) {
    // Read again just to log the file name; the deletion goes ahead whether or not this succeeds.
    PartialRecord r;
    FileHandle* f = fio_open(path.c_str(), "rbCs");
    bool ok = f != nullptr && ptl_read(&r, f) == 1;
    if (f != nullptr) fio_close(f);
    if (ok && !r.name.empty())
      log_msg(LOG_ERROR, PTL_MSG_DROP_NAME, r.name.c_str());
    else
      log_msg(LOG_ERROR, PTL_MSG_DROP_ID, id);
    log_msg(LOG_ERROR, PTL_MSG_DROPPED);
    delete_record_files(name);
  }
  os_mutex_unlock(&g_ptl_lock);
}

void ptl_age() {
  uint32_t now = now32();
  // Bits 2 to 4 of the setting, a value from 0 to 7: flags of 0x0C give 3.
  uint32_t limit = (g_cfg.spool_flags >> 2) & 0x07;
  os_mutex_lock(&g_ptl_lock);
  std::string pattern = queue_dir() + "*.ptl";
  std::vector<std::string> files;
  FindData fd;
  if (os_find_first(pattern.c_str(), 0, &fd) == 0) {
    do files.push_back(fd.name);
    while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  for (const std::string& file : files) {
    std::string name = file.substr(0, file.size() - 4);
    std::string path = queue_dir() + file;
    FileHandle* f = fio_open(path.c_str(), "+bCs");
    PartialRecord r;
    // An unreadable record is logged and left on disk, and the pass goes on with the next.
    if (f == nullptr || ptl_read(&r, f) != 1) {
      if (f != nullptr) fio_close(f);
      log_msg(LOG_ERROR, PTL_MSG_CANNOT_OPEN, path.c_str());
      continue;
    }
    if (r.expiry != 0 && r.expiry < now) {
      fio_close(f);
      log_msg(LOG_ERROR, PTL_MSG_EXPIRED, label(r).c_str());
      delete_record_files(name);
      continue;
    }
    uint32_t made = (r.flags & PTL_REQUESTS_MASK) >> PTL_REQUESTS_SHIFT;
    // The request goes out last, after the cheap tests: time due, a dialect that can be asked, an
    // id the sender knows, and tries left. If no receipt could be addressed, the record stays as
    // it is and is tried again on the next pass.
    if (r.next_request != PTL_NEVER && r.next_request < now && (r.flags & PTL_DIALECT_MASK) != RCPT_ALLFIX &&
        !(r.flags & PTL_LOCAL_ID) && made <= limit && ptl_request_resend(f, &r, RCPT_NEGATIVE) == 1) {
      log_msg(LOG_DETAIL, PTL_MSG_REQUESTED, label(r).c_str());
      made = (made + 1) & 0x07;
      // With a limit of 2 the counter goes 1, 2, 3; the third request passes the limit, so the
      // counter returns to 0 and requests stop until a new segment sets a time.
      if (made > limit) {
        made = 0;
        r.next_request = PTL_NEVER;
      } else {
        NodeRecord* n = r.node_id != 0 ? q_node_by_id(r.node_id) : nullptr;
        // A sender without a node entry has no interval to wait, so it is asked once and not again
        // unless another segment arrives.
        r.next_request = n != nullptr ? now + uint32_t(n->mft_hours) * 3600u : PTL_NEVER;
      }
      r.flags = uint8_t((r.flags & ~PTL_REQUESTS_MASK) | (made << PTL_REQUESTS_SHIFT));
      // Flags and time lie in the fixed header, so no bitmap byte needs rewriting.
      update_record(f, r, -1);
    }
    fio_close(f);
  }
  os_mutex_unlock(&g_ptl_lock);
}
