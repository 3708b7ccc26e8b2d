/*
 * Rewrites nodes.kov as a compact file: the scan follows the stubs of the old one, while the new
 * one has none and each node stands directly behind the one before. upd_node_file_step walks the
 * list, copy_node builds a node in memory, and copy_link brings over its fetch and send links.
 * Offsets in the file are absolute, so each is worked out anew from base, the place the node will
 * have in nodes.tmp.
 */
#include "updater/upd_nodes.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/cfg_nodes.h"
#include "core/cfg_rules.h"
#include "core/le.h"
#include "updater/upd_file.h"
#include "updater/upd_general.h"

namespace {

// Reads from the old file. The offsets come from the file itself, so at compares the end of the
// read with size before it seeks.
struct In {
  FILE* f;
  long size;
  bool at(uint32_t off, void* dst, size_t n) {
    return long(off) + long(n) <= size && upd_seek(f, long(off)) && upd_read(f, dst, n);
  }
  // A NUL-terminated string at off, its NUL included.
  bool string_at(uint32_t off, std::string* s) {
    s->clear();
    if (!upd_seek(f, long(off))) return false;
    for (;;) {
      int c = std::fgetc(f);
      // The limit is tested before the push, so NODE_STRING_MAX characters and their NUL still
      // pass. A string without a NUL fails at the limit or at the end of the file.
      if (c == EOF || s->size() > NODE_STRING_MAX) return false;
      s->push_back(char(c));
      if (c == 0) return true;
    }
  }
};

void put32(std::string& s, size_t at, uint32_t v) {
  uint8_t b[4];
  le_put32(b, v);
  s.replace(at, 4, reinterpret_cast<char*>(b), 4);
}

// One link with what follows it; its size in the old file in *size.
bool copy_link(In& in, uint32_t off, uint8_t kind, bool send, const UpdNodeStep& st, std::string& out,
               uint32_t* size) {
  uint32_t n = cfg_link_size(kind, send);
  if (n == 0) return false;
  uint8_t rec[FTP_LINK_SIZE];
  if (!in.at(off, rec, n)) return false;
  // How much follows depends on the link's own bytes, so the record has to be read first.
  uint32_t extra = cfg_link_extra_size(kind, send, rec);
  out.append(reinterpret_cast<char*>(rec), n);
  std::string more(extra, '\0');
  if (!in.at(off + n, more.data(), extra)) return false;
  if (kind == LINK_MAIL && !send && st.convert_rules) {
    for (uint32_t r = 0; r < extra; r += HDR_RULE_SIZE) {
      // upd_rule_bytes zeroes its target before it reads the text, so it can't convert in place.
      // Old and new rules have the same size, so extra stays right.
      uint8_t conv[HDR_RULE_SIZE];
      upd_rule_bytes(reinterpret_cast<const uint8_t*>(more.data()) + r, conv);
      std::memcpy(more.data() + r, conv, HDR_RULE_SIZE);
    }
  }
  out += more;
  *size = n + extra;
  return true;
}

// One node from `pos`: its new form in out (offsets relative to base);
// *next where the old file goes on.
bool copy_node(In& in, uint32_t pos, uint32_t base, const UpdNodeStep& st, std::string& out, uint32_t* next) {
  uint8_t rec[NODE_RECORD_SIZE + NODE_SLOT_OFFSETS_SIZE];
  if (!in.at(pos, rec, sizeof rec)) return false;
  uint32_t old[NODE_SLOT_COUNT], sizes[NODE_SLOT_COUNT] = {};
  // An old offset of 0 means the node has no such sub-record. The offsets and the collected sizes
  // later go to cfg_node_block_end, which gives the place where the scan goes on.
  for (unsigned s = 0; s < NODE_SLOT_COUNT; ++s) old[s] = le_get32(rec + NODE_SLOT_OFFSETS_AT + 4 * s);
  uint32_t akas = rec[rec_find(g_node_record_table, "aka_count")->off];
  uint8_t kinds = rec[rec_find(g_node_record_table, "link_kinds")->off];
  out.assign(reinterpret_cast<char*>(rec), sizeof rec);
  // A record begins with its own position. This is never 0, the mark of a stub, because base
  // starts at NODES_HEADER_SIZE.
  put32(out, 0, base);
  std::string part(size_t(akas) * FTN_ADDR_SIZE, '\0');
  uint32_t at = pos + sizeof rec;
  if (!in.at(at, part.data(), part.size())) return false;
  out += part;
  at += uint32_t(part.size());
  if (!in.string_at(at, &part)) return false;
  out += part;
  at += uint32_t(part.size());
  uint32_t fresh[NODE_SLOT_COUNT] = {};
  // The file box is read in-line behind the name, as the mailer reads it.
  if (old[NODE_SLOT_FILE_BOX]) {
    if (!in.string_at(at, &part)) return false;
    fresh[NODE_SLOT_FILE_BOX] = base + uint32_t(out.size());
    out += part;
    at += uint32_t(part.size());
  }
  if (old[NODE_SLOT_SECRETS]) {
    uint8_t head[NODE_SECRETS_HEAD_SIZE];
    if (!in.at(old[NODE_SLOT_SECRETS], head, sizeof head)) return false;
    // head[1] is the number of bytes behind the head, so the block is read twice: first for its
    // length, then whole.
    part.assign(NODE_SECRETS_HEAD_SIZE + head[1], '\0');
    if (!in.at(old[NODE_SLOT_SECRETS], part.data(), part.size())) return false;
    // Taken before the part is appended: with base 1000 and 300 bytes in out, the new offset is
    // 1300.
    fresh[NODE_SLOT_SECRETS] = base + uint32_t(out.size());
    sizes[NODE_SLOT_SECRETS] = uint32_t(part.size());
    out += part;
  }
  if (old[NODE_SLOT_STATS]) {
    part.assign(NODE_STATS_SIZE, '\0');
    if (!in.at(old[NODE_SLOT_STATS], part.data(), part.size())) return false;
    fresh[NODE_SLOT_STATS] = base + uint32_t(out.size());
    sizes[NODE_SLOT_STATS] = NODE_STATS_SIZE;
    out += part;
  }
  struct {
    unsigned slot;
    uint8_t kind;
    bool send;
  } links[] = {{NODE_SLOT_FETCH, uint8_t((kinds & NODE_LINK_FETCH_MASK) >> NODE_LINK_FETCH_SHIFT), false},
               {NODE_SLOT_SEND, uint8_t(kinds & NODE_LINK_SEND_MASK), true}};
  for (auto& l : links) {
    if (!old[l.slot]) continue;
    fresh[l.slot] = base + uint32_t(out.size());
    if (!copy_link(in, old[l.slot], l.kind, l.send, st, out, &sizes[l.slot])) return false;
  }
  if (old[NODE_SLOT_PACK]) {
    part.assign(NODE_PACK_SIZE, '\0');
    if (!in.at(old[NODE_SLOT_PACK], part.data(), part.size())) return false;
    fresh[NODE_SLOT_PACK] = base + uint32_t(out.size());
    sizes[NODE_SLOT_PACK] = NODE_PACK_SIZE;
    out += part;
  }
  // The offsets stand in front of the parts they point to, so they are filled in once all parts
  // are placed. Slots without a sub-record get 0.
  for (unsigned s = 0; s < NODE_SLOT_COUNT; ++s) put32(out, NODE_SLOT_OFFSETS_AT + 4 * s, fresh[s]);
  *next = cfg_node_block_end(at, old, sizes);
  return true;
}

bool fail(FILE* in, FILE* out) {
  std::fclose(in);
  if (out) std::fclose(out);
  std::remove("nodes.tmp");
  return false;
}

}  // namespace

bool upd_node_file_step(uint16_t version, uint8_t beta, const UpdNodeStep& st) {
  FILE* f = upd_open_read("nodes.kov");
  if (f == nullptr) return true;
  struct stat sb {};
  if (::fstat(fileno(f), &sb) != 0) return fail(f, nullptr);
  In in{f, long(sb.st_size)};
  FILE* out = upd_create("nodes.tmp");
  uint8_t head[NODES_HEADER_SIZE];
  if (out == nullptr || !in.at(0, head, sizeof head)) return fail(f, out);
  le_put16(head, version);
  head[2] = beta;
  unsigned count = le_get16(head + 3), written = 0;
  if (!upd_write(out, head, sizeof head)) return fail(f, out);
  uint32_t pos = NODES_HEADER_SIZE, base = NODES_HEADER_SIZE;
  // One budget for the whole walk, not for each node: with 56-byte records, a file of 5600 bytes
  // allows 101 stubs. Stubs that point in a ring use it up and fail the step.
  uint64_t hops = uint64_t(in.size) / NODE_RECORD_SIZE + 1;
  std::string node;
  for (unsigned i = 0; i < count; ++i) {
    uint32_t resume = 0;
    bool ended = false;
    for (;;) {
      uint8_t stub[12];
      if (!in.at(pos, stub, sizeof stub)) return fail(f, out);
      if (le_get32(stub) != 0) break;
      // A stub: the record moved (and the scan goes on at its
      // continuation), was deleted, or the list ends here.
      if (hops-- == 0) return fail(f, out);
      // A stub at 500 holding 0, 2000, 600 sends the copy to 2000 and the scan on to 600. Holding
      // 0, 0, 600 it is a deleted node: the scan moves to 600 and an earlier resume point is
      // dropped. Three zeros end the list.
      uint32_t place = le_get32(stub + 4), cont = le_get32(stub + 8);
      if (place) {
        resume = cont;
        pos = place;
      } else if (cont) {
        resume = 0;
        pos = cont;
      } else {
        ended = true;
        break;
      }
    }
    if (ended) break;
    uint32_t next = 0;
    if (!copy_node(in, pos, base, st, node, &next) || !upd_write(out, node.data(), node.size())) return fail(f, out);
    base += uint32_t(node.size());
    ++written;
    // Without a resume point the scan goes on behind the record just read, even if a stub led to
    // it.
    pos = resume ? resume : next;
  }
  // The list may end before the count said: the new file holds what there is.
  uint8_t n[2];
  le_put16(n, uint16_t(written));
  // The count stands at byte 3, behind the version word and the beta; the header went out with the
  // old count.
  if (std::fflush(out) != 0 || std::fseek(out, 3, SEEK_SET) != 0 || !upd_write(out, n, 2)) return fail(f, out);
  return upd_replace_file(f, out, "nodes.tmp", "nodes.kov");
}
