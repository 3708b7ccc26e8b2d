// Internet to FidoNet conversion (see gate_inet.h for what callers rely on).
#include "services/gate_inet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cfg_general.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "fido/pkt.h"
#include "mailxport/cpage.h"
#include "mailxport/hdr.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"
#include "mailxport/mdisp.h"
#include "services/gate_cfg.h"
#include "services/gate_route.h"

namespace {

// Texts of the main table.
constexpr uint32_t kMsgNoRecipient = 207;  // the mail names no recipient: to the sysop
constexpr uint32_t kMsgAllName = 208;      // the to-name of echomail
constexpr uint32_t kMsgOriginText = 209;   // origin line: this, a blank and the system name
constexpr uint32_t kMsgRuleBase = 610;     // + action code 0 or 1: refused by an inbound rule
constexpr uint32_t kMsgRuleOther = 1190;   // %u: refused by an inbound rule of another action
constexpr uint32_t kMsgAttachElsewhere = 1191;  // %s: an attachment not in the inbound: not offered
constexpr uint32_t kMsgNotWritten = 1192;       // %s: a gateway message or packet could not be written
constexpr uint32_t kMsgNotPublished = 1193;     // %s: an open packet could not be given its name
constexpr uint32_t kMsgListNotTaken = 1194;     // %s: no gateway list took the mail: it stays
constexpr uint32_t kMsgMarksDropped = 1255;     // a packet could not be synced: the news marks stay

constexpr size_t kLineMax = 4095;       // a header line longer than this loses its rest
constexpr long kMinPartBudget = 256;    // a split part carries at least this much body
constexpr const char kTempExt[] = "gwt";  // an open packet, not yet for the tosser
constexpr const char kDefaultReplyName[] = "Kovi";
constexpr uint8_t kSecureInboundCycle = 0x01;  // GeneralConfig.cycle_flags bit 0
constexpr uint8_t kMailerSecureInbound = 13;
constexpr uint32_t kOutboundSkipEmpty = 0x1;   // GeneralConfig.outbound_flags bit 0

std::string with_slash(const char* dir) {
  std::string d = dir != nullptr ? dir : "";
  if (!d.empty() && d.back() != '/') d += '/';
  return d;
}

void sync_dir(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/') + 1);
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Set by a caller whose acknowledgement waits for the release (the news
// import over NNTP: its marks are written back only after the packets are
// published): the conversions of this thread leave the packet's sync to
// gate_inet_publish_packets, one per packet instead of one per message.
thread_local bool t_defer_sync = false;

bool is_echo_kind(uint8_t kind) {
  return kind == GATE_KIND_INET_LIST || kind == GATE_KIND_EXACT_DOMAIN || kind == GATE_KIND_LIST ||
         kind == GATE_KIND_NEWS;
}
bool is_private_kind(uint8_t kind) {
  return kind == GATE_KIND_USER || kind == GATE_KIND_DOMAIN || kind == GATE_KIND_EXACT_DOMAIN ||
         kind == GATE_KIND_PFNZ;
}

const FtnAddr& entry_aka(const GateEntry& e) {
  static const FtnAddr kNone{};
  const GateConfig* c = g_gate_cfg;
  if (c != nullptr && c->akas != nullptr && e.aka < c->aka_count) return c->akas[e.aka];
  if (c != nullptr && c->akas != nullptr && c->aka_count > 0) return c->akas[0];
  return g_cfg.akas != nullptr ? g_cfg.akas[0] : kNone;
}

std::string aka_text(const FtnAddr& a) {
  char buf[24];
  return addr_format(buf, a);
}

std::string net_node(const FtnAddr& a) { return std::to_string(a.net) + "/" + std::to_string(a.node); }

uint32_t crc_of(const std::string& a, const char* b) {
  uint32_t r = util_crc32_update(a.data(), a.size(), 0xFFFFFFFFu);
  if (b != nullptr) r = util_crc32_update(b, std::strlen(b), r);
  return ~r;
}

std::string hex(unsigned long v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%lx", v);
  return buf;
}

// ---- character sets ----

// A loaded set, freed with its owner.
struct Cs {
  Charset cs{};
  Cs() = default;
  Cs(const Cs&) = delete;
  Cs& operator=(const Cs&) = delete;
  ~Cs() { cpage_free(&cs); }
  bool loaded() const { return cs.page_count != 0; }
};

// ---- the header block ----

// One line of the header block: cut at CR or LF (a CR LF pair counts as
// one end); a line longer than kLineMax loses its rest. False at the end
// of the file with nothing read.
bool read_header_line(FileHandle* f, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = fio_getc(f)) != EOF) {
    any = true;
    if (c == '\r') {
      int n = fio_getc(f);
      if (n != '\n' && n != EOF) fio_ungetc(n, f);
      return true;
    }
    if (c == '\n') return true;
    if (c == 0) continue;  // a NUL never reaches a kludge or a header field
    if (line->size() < kLineMax) line->push_back(char(c));
  }
  return any;
}

const char* value_of(const std::string& line) {
  const char* p = std::strchr(line.c_str(), ':');
  if (p == nullptr) return "";
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

bool starts_ci(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

std::string bare_address(const char* value) {
  std::vector<char> buf(value, value + std::strlen(value) + 1);
  hdr_bare_address(buf.data());
  std::string a = gate_inet_clean(buf.data());
  // Only a plain address goes into a kludge.
  if (a.find_first_of(" \t") != std::string::npos || a.find('@') == std::string::npos) return "";
  return a;
}

// The first word of a value that looks like a Message-ID.
std::string first_id(const char* value) {
  std::string v = value;
  size_t p = 0;
  while (p < v.size()) {
    while (p < v.size() && (v[p] == ' ' || v[p] == '\t' || v[p] == ',')) ++p;
    size_t q = p;
    while (q < v.size() && v[q] != ' ' && v[q] != '\t' && v[q] != ',') ++q;
    std::string w = v.substr(p, q - p);
    if (w.size() > 2 && w.front() == '<' && w.back() == '>' && w.find('@') != std::string::npos) return w;
    p = q;
  }
  return "";
}

// What the header block gives the messages.
struct Scan {
  std::string kludges;  // every kludge line but the MSGID, in order
  std::string msgid;    // the MSGID line, or ""
  std::string kept;     // lines for the top of the text, each with its CR
  std::string pending_reply;
  bool reply_written = false;
  bool msgid_done = false;
  std::string message_id;
  std::string nomsgid_date;
  std::string x_fido_to;
  std::string organization;
  std::string reply_to, from, sender;
  std::string charset;  // of the Content-Type, when translating
  long body_start = 0;
};

struct Conv {
  const GateEntry* e = nullptr;
  GateWork w{};
  uint8_t kind = 0;
  bool translate = false;
  Cs ftn, src, word;
};

void scan_line(Conv& cv, Scan& s, const std::string& raw, uint8_t action) {
  std::vector<char> buf(raw.begin(), raw.end());
  buf.push_back('\0');
  char* end = hdr_rfc2047_decode(buf.data(), cv.translate ? &cv.word.cs : nullptr, cv.translate ? &cv.ftn.cs : nullptr);
  std::string line = gate_inet_clean(std::string(buf.data(), size_t(end - buf.data())).c_str());
  if (action == GATE_HDR_SHOW) s.kept += line + "\r";
  if (action == GATE_HDR_KLUDGE) s.kludges += "\x01" + line + "\r";
  const char* v = value_of(line);
  const char* area = cv.e->area != nullptr ? cv.e->area : "";
  if (starts_ci(line, "Message-Id:") && !s.msgid_done) {
    s.msgid_done = true;
    s.message_id = v;
    std::string ms;
    int r = gate_msgid_from_message_id(v, &ms);
    if (r == 1) {
      s.msgid = "\x01MSGID: " + gate_inet_clean(ms.c_str()) + "\r";
    } else if (r == -1) {
      s.nomsgid_date = gate_inet_nomsgid_date(v);
    } else if ((cv.w.settings.flags & GATE_KEEP_MSGID) && *v != '\0') {
      s.msgid = "\x01MSGID: " + std::string(v) + " " + hex(crc_of(v, area)) + "\r";
    }
  } else if (starts_ci(line, "In-Reply-To:") && !s.reply_written) {
    std::string id = first_id(v);
    std::string ms;
    if (!id.empty() && gate_msgid_from_message_id(id.c_str(), &ms) == 1) {
      s.kludges += "\x01REPLY: " + gate_inet_clean(ms.c_str()) + "\r";
      s.reply_written = true;
      s.pending_reply.clear();
    } else if (!id.empty()) {
      s.pending_reply = id;
    }
  } else if (starts_ci(line, "References:") && cv.kind == GATE_KIND_NEWS && s.pending_reply.empty() &&
             !s.reply_written) {
    s.pending_reply = first_id(v);
  } else if (starts_ci(line, "Content-Type:")) {
    std::string cs;
    if (hdr_param_text(line.c_str(), "charset", &cs)) {
      cs = gate_inet_clean(cs.c_str());
      if (!cv.translate)
        s.kludges += gate_inet_chrs(cs.c_str());
      else if (strcasecmp(cs.c_str(), "us-ascii") != 0)
        s.charset = cs;
    }
  } else if (starts_ci(line, "Organization:")) {
    if (is_echo_kind(cv.kind) && (cv.e->flags & GE_ORG_ORIGIN)) s.organization = v;
  } else if (starts_ci(line, "Reply-To:")) {
    s.reply_to = bare_address(v);
  } else if (starts_ci(line, "From:")) {
    s.from = bare_address(v);
  } else if (starts_ci(line, "Sender:")) {
    s.sender = bare_address(v);
  } else if (starts_ci(line, "X-Fido-To:")) {
    s.x_fido_to = v;
  }
}

// Reads the header block from the file's start; leaves the file at the body.
void scan_header_block(Conv& cv, FileHandle* f, Scan& s) {
  fio_seek(f, 0, SEEK_SET);
  std::string line, joined;
  uint8_t action = 0;
  bool have = false;
  auto flush = [&]() {
    if (have) scan_line(cv, s, joined, action);
    have = false;
  };
  while (read_header_line(f, &line)) {
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && have) {
      // A continuation keeps the action of its header.
      size_t text = line.find_first_not_of(" \t");
      if (text != std::string::npos && joined.size() < kLineMax) joined += " " + line.substr(text);
      if (joined.size() > kLineMax) joined.resize(kLineMax);
      continue;
    }
    flush();
    joined = line;
    action = gate_inet_header_action(cv.w.headers_a, cv.w.settings.inbound_header_count, line.c_str()) &
             GATE_HDR_ACTION_MASK;
    have = true;
  }
  flush();
  s.body_start = fio_tell(f);
}

// ---- the body ----

// Reads the body in blocks, handing out pieces that end at a CR.
struct BodyReader {
  FileHandle* f;
  long pos, end;
  std::vector<char> buf = std::vector<char>(65536);
  size_t fill = 0, at = 0;
  BodyReader(FileHandle* h, long start, long stop) : f(h), pos(start), end(stop) { fio_seek(f, start, SEEK_SET); }
  // The next piece (up to and with a CR, at most max bytes) into *out;
  // false at the end.
  bool next(std::string* out, size_t max) {
    out->clear();
    while (out->size() < max) {
      if (at == fill) {
        if (pos >= end) break;
        size_t want = size_t(std::min<long>(long(buf.size()), end - pos));
        fill = fio_read(buf.data(), 1, want, f);
        at = 0;
        if (fill == 0) {
          pos = end;
          break;
        }
        pos += long(fill);
      }
      size_t room = max - out->size();
      size_t n = std::min(room, fill - at);
      const void* cr = std::memchr(buf.data() + at, '\r', n);
      if (cr != nullptr) n = size_t(static_cast<const char*>(cr) - (buf.data() + at)) + 1;
      out->append(buf.data() + at, n);
      at += n;
      if (cr != nullptr) break;
    }
    return !out->empty();
  }
};

// The offset of the first body line that starts with the cut marker, else
// end.
long cut_offset(FileHandle* f, long start, long end, const char* marker) {
  if (marker == nullptr || *marker == '\0') return end;
  size_t mlen = std::strlen(marker);
  BodyReader r(f, start, end);
  std::string piece;
  long at = start;
  bool line_start = true;
  while (r.next(&piece, 8192)) {
    if (line_start && piece.compare(0, mlen, marker) == 0) return at;
    line_start = piece.back() == '\r';
    at += long(piece.size());
  }
  return end;
}

// Copies body bytes [from, to) into the text: NUL bytes are dropped, a
// kludge byte at a line start becomes '@', and with translation each
// piece goes from the source set into the FTN set.
bool copy_body(Conv& cv, FileHandle* in, long from, long to, FileHandle* out, bool* line_start) {
  BodyReader r(in, from, to);
  std::string piece;
  while (r.next(&piece, 8192)) {
    std::string clean;
    clean.reserve(piece.size());
    for (char c : piece) {
      if (c == '\0') continue;
      if (*line_start && c == '\x01') c = '@';
      clean.push_back(c);
      *line_start = c == '\r';
    }
    if (cv.translate && cv.src.loaded() && cv.ftn.loaded()) cpage_translate(clean.data(), clean.size(), &cv.src.cs, &cv.ftn.cs);
    if (fio_write(clean.data(), 1, clean.size(), out) != clean.size()) return false;
  }
  return true;
}

// ---- packets ----

std::string inbound_dir() {
  bool secure = g_cfg.mailer_kind == kMailerSecureInbound || (g_cfg.cycle_flags & kSecureInboundCycle);
  return with_slash(secure ? g_cfg.secure_inbound_dir : g_cfg.inbound_dir);
}

std::string packet_name(uint32_t n, const char* ext) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lx.%s", static_cast<unsigned long>(n), ext);
  return inbound_dir() + buf;
}

const char* packet_ext(int mode) { return mode == 4 ? "p2k" : "pkt"; }

// The open packet of one conversion and how to undo what this conversion
// added to it.
struct OpenPacket {
  FileHandle* h = nullptr;
  std::string path;
  long undo = -1;    // the size to cut back to on failure (-1: the packet is new)
  uint32_t number = 0;
};

bool create_packet(const GateEntry& e, int mode, const FtnAddr& dest, OpenPacket* p) {
  for (int i = 0; i < 1000; ++i) {
    uint32_t n = util_unique_next();
    if (n == 0) continue;
    std::string temp = packet_name(n, kTempExt);
    if (fio_exists_name(temp.c_str()) || fio_exists_name(packet_name(n, packet_ext(mode)).c_str())) continue;
    FileHandle* h = fio_open(temp.c_str(), "n+bCs");
    if (h == nullptr) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (pkt_write_header(mode - 1, entry_aka(e), dest, e.password, h) != 0) {
      fio_close(h);
      fio_delete_name(temp.c_str());
      return false;
    }
    p->h = h;
    p->path = temp;
    p->undo = -1;
    p->number = n;
    return true;
  }
  return false;
}

// Opens the entry's packet for one more conversion: the open one when it
// is still sound (positioned over its packet end), else a new one.
bool open_packet(const GateEntry& e, int mode, const FtnAddr& dest, OpenPacket* p) {
  if (e.open_packet != 0) {
    std::string temp = packet_name(e.open_packet, kTempExt);
    if (FileHandle* h = fio_open(temp.c_str(), "+bCs")) {
      bool ok = fio_seek(h, 0, SEEK_END) == 0;
      long size = ok ? fio_tell(h) : -1;
      long min = mode == 4 ? long(P2K_HEADER_SIZE) : long(PKT_HEADER_SIZE) + 2;
      if (ok && size >= min && mode != 4) {
        uint8_t tail[2] = {1, 1};
        ok = fio_seek(h, size - 2, SEEK_SET) == 0 && fio_read(tail, 1, 2, h) == 2 && tail[0] == 0 &&
             tail[1] == 0 && fio_seek(h, size - 2, SEEK_SET) == 0;
        size -= 2;
      } else if (!ok || size < min) {
        ok = false;
      }
      if (ok) {
        p->h = h;
        p->path = temp;
        p->undo = size;
        p->number = e.open_packet;
        return true;
      }
      fio_close(h);
    }
  }
  return create_packet(e, mode, dest, p);
}

// The packet end, then the data synced: from here on the conversion is
// safe whatever happens to the process. With the sync deferred the data
// is only written; *unsynced tells the publishing step to sync it.
bool close_packet(int mode, OpenPacket* p, bool failed, bool defer, bool* unsynced) {
  bool ok = !failed;
  if (ok && mode != 4) ok = fio_putc(0, p->h) != EOF && fio_putc(0, p->h) != EOF;
  if (ok && defer) ok = fio_flush(p->h) == 0;
  else if (ok) ok = fio_sync(p->h) == 0;
  if (!ok && p->undo >= 0) {
    // Back to what the packet held before this conversion, ended again.
    fio_flush(p->h);
    bool cut = fio_set_size(p->h, p->undo) == 1 && fio_seek(p->h, p->undo, SEEK_SET) == 0;
    if (cut && mode != 4) cut = fio_putc(0, p->h) != EOF && fio_putc(0, p->h) != EOF;
    if (cut) fio_sync(p->h);
  }
  if (fio_close(p->h) != 0) ok = false;
  p->h = nullptr;
  if (!ok && p->undo < 0) {
    fio_delete_name(p->path.c_str());
    return false;
  }
  if (ok && defer && unsynced != nullptr) *unsynced = true;
  if (ok && !defer && p->undo < 0) sync_dir(p->path);
  return ok;
}

// Syncs a packet whose messages were only written.
bool sync_packet(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Gives a packet written under its temporary name its packet name.
bool publish(const std::string& temp, int mode, uint32_t n) {
  for (int i = 0; i < 1000; ++i) {
    std::string final_name = packet_name(n, packet_ext(mode));
    int e = fio_rename_noreplace(temp.c_str(), final_name.c_str());
    if (e == 0) {
      sync_dir(final_name);
      return true;
    }
    if (e != EEXIST) break;
    n = util_unique_next();
  }
  log_msg(LOG_ERROR, kMsgNotPublished, temp.c_str());
  return false;
}

// Where the messages of a type-2 packet end: the offset of its packet
// end, or of the first message that is not whole. -1 when the file is no
// type-2 packet at all.
long packet_sound_end(FileHandle* h) {
  uint8_t head[PKT_HEADER_SIZE];
  if (fio_seek(h, 0, SEEK_SET) != 0 || fio_read(head, 1, sizeof head, h) != sizeof head ||
      pkt_header_type(head) < 0)
    return -1;
  long pos = long(PKT_HEADER_SIZE);
  for (;;) {
    uint8_t m[MSG_PACKED_HEADER_SIZE];
    if (fio_seek(h, pos, SEEK_SET) != 0 || fio_read(m, 1, 2, h) != 2) return pos;
    unsigned type = unsigned(m[0] | (m[1] << 8));
    if (type != 2) return pos;
    if (fio_read(m + 2, 1, sizeof m - 2, h) != sizeof m - 2) return pos;
    // To, from, subject, text: each ends with its NUL.
    const long limits[] = {MSG_TO_SIZE, MSG_FROM_SIZE, MSG_SUBJECT_SIZE, -1};
    long at = pos + long(sizeof m);
    for (long limit : limits) {
      long n = 0;
      int c;
      while ((c = fio_getc(h)) != EOF && c != 0) {
        if (limit > 0 && ++n >= limit) return pos;
      }
      if (c == EOF) return pos;
      at = fio_tell(h);
    }
    pos = at;
  }
}

// A packet left under its temporary name by a run that ended without
// publishing it (its messages were synced, and their mails may be gone
// from the server): cut back to its last whole message, ended, published.
void mend_orphan(const std::string& path) {
  FileHandle* h = fio_open(path.c_str(), "+bCs");
  if (h == nullptr) return;
  long end = packet_sound_end(h);
  bool ok = end >= long(PKT_HEADER_SIZE);
  if (ok) {
    fio_flush(h);
    ok = fio_set_size(h, end) == 1 && fio_seek(h, end, SEEK_SET) == 0 && fio_putc(0, h) != EOF &&
         fio_putc(0, h) != EOF && fio_sync(h) == 0;
  }
  if (fio_close(h) != 0) ok = false;
  if (!ok) {
    log_msg(LOG_ERROR, kMsgNotPublished, path.c_str());
    return;
  }
  if (end == long(PKT_HEADER_SIZE)) {
    fio_delete_name(path.c_str());  // no whole message in it
    return;
  }
  publish(path, 2, util_unique_next());
}

// Orphans are only taken when nothing has written them for a while, so
// that a packet still being written is never touched.
constexpr long kOrphanAge = 300;

void mend_orphans(const GateConfig* c) {
  std::string dir = inbound_dir();
  FindData fd{};
  std::vector<std::string> found;
  if (os_find_first((dir + "*." + kTempExt).c_str(), 0, &fd) == 0) {
    do {
      std::string path = dir + fd.name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || time(nullptr) - st.st_mtime < kOrphanAge) continue;
      found.push_back(path);
    } while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  for (const std::string& path : found) {
    bool open = false;
    for (unsigned i = 0; c != nullptr && c->entries != nullptr && i < c->entry_count; ++i)
      open = open || (c->entries[i].open_packet != 0 && packet_name(c->entries[i].open_packet, kTempExt) == path);
    if (!open) mend_orphan(path);
  }
}

// ---- one conversion ----

struct Message {
  std::string subject, from_name, to_name, date;
  FtnAddr dest{};
};

bool write_text(FileHandle* out, const std::string& s) {
  return s.empty() || fio_write(s.data(), 1, s.size(), out) == s.size();
}

bool write_attach(const GateEntry& e, GateOut* out, const Message& m, const std::string& name) {
  if (!gate_new_ftn_msg(e, out, name.c_str(), m.from_name.c_str(), m.to_name.c_str(), true, m.date.c_str(),
                        m.dest))
    return false;
  // The FLAGS line ends with the message's NUL.
  if (!write_text(out->text, "\x01" "FLAGS KFS")) return false;
  return gate_end_ftn_msg(out);
}

// The name an attached file is offered by: its plain name, and only when
// it lies in the inbound the netmail scan takes attachments from.
std::string attach_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dir != with_slash(g_cfg.inbound_dir) || !msg_attach_name_allowed(name.c_str(), false)) return "";
  if (name.size() >= MSG_SUBJECT_SIZE) return "";
  return name;
}

// The refusal by an inbound rule: the item, or null.
const HdrRuleSet* inbound_refusal(const Conv& cv, const HdrNode* headers) {
  const GateOverrides* o = cv.e->overrides;
  auto test = [&](const HdrRuleSet* items, unsigned count) -> const HdrRuleSet* {
    for (unsigned i = 0; items != nullptr && i < count; ++i) {
      const HdrRuleSet& it = items[i];
      if (hdr_ruleset_action(it) == HDR_ACTION_TEXT) continue;
      if (hdr_rules_match(hdr_ruleset_count(it), it.rules, headers, 0)) return &it;
    }
    return nullptr;
  };
  if (o != nullptr && !(o->override_flags & GO_INBOUND_RULES))
    if (const HdrRuleSet* r = test(o->inbound_rules, o->inbound_rule_count)) return r;
  return test(cv.w.inbound_rules, cv.w.inbound_rule_count);
}

struct HeaderList {
  HdrNode* list = nullptr;
  ~HeaderList() { hdr_list_free(list); }
};

std::string decode_words(Conv& cv, const char* text) {
  if (text == nullptr) return "";
  std::vector<char> buf(text, text + std::strlen(text) + 1);
  char* end = hdr_rfc2047_decode(buf.data(), cv.translate ? &cv.word.cs : nullptr, cv.translate ? &cv.ftn.cs : nullptr);
  return gate_inet_clean(std::string(buf.data(), size_t(end - buf.data())).c_str());
}

bool echo_loop(const Conv& cv, const Scan& s) {
  if (strncasecmp(s.message_id.c_str(), "<NOMSGID", 8) != 0) return false;
  if (cv.w.settings.flags2 & GATE2_DROP_NOMSGID) return true;
  FtnAddr a = gate_inet_nomsgid_addr(s.message_id.c_str());
  if (a.zone == 0 && a.net == 0 && a.node == 0) return false;
  return addr_is_own_aka(a) || gate_is_own_aka(a);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string gate_inet_clean(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c < 0x20 || c == 0x7f ? ' ' : char(c));
  }
  return out;
}

std::string gate_inet_date(const char* text) {
  if (text == nullptr) return "";
  std::vector<char> buf(text, text + std::strlen(text) + 1);
  hdr_strip_comments(buf.data());
  const char* p = buf.data();
  while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
  if (std::strlen(p) < 20) return "";
  int day = 0, year = 0, h = 0, m = 0, sec = 0;
  char mon[4] = {0};
  int n = std::sscanf(p, "%d %3s %d %d:%d:%d", &day, mon, &year, &h, &m, &sec);
  if (n < 5) return "";
  if (n == 5) sec = 0;
  mon[0] = char(std::toupper(static_cast<unsigned char>(mon[0])));
  for (int i = 1; i < 3; ++i) mon[i] = char(std::tolower(static_cast<unsigned char>(mon[i])));
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  bool known = false;
  for (const char* k : kMonths) known = known || std::strcmp(k, mon) == 0;
  if (!known || day < 1 || day > 31 || year < 0 || h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 60)
    return "";
  char out[32];
  std::snprintf(out, sizeof out, "%02i %3.3s %02i  %02i:%02i:%02i", day, mon, year % 100, h, m, sec);
  return out;
}

std::string gate_inet_from_name(const char* from) {
  std::string f = from != nullptr ? from : "";
  while (!f.empty() && (f.back() == ' ' || f.back() == '\t')) f.pop_back();
  if (!f.empty() && f.back() == '>') {
    size_t lt = f.find('<');
    std::string name = lt == std::string::npos ? "" : f.substr(0, lt);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    size_t lead = name.find_first_not_of(" \t");
    name = lead == std::string::npos ? "" : name.substr(lead);
    // "<addr>" alone: the address is the only name there is.
    if (name.empty() && lt != std::string::npos) return f.substr(lt + 1, f.size() - lt - 2);
    return name;
  }
  if (!f.empty() && f.back() == ')') {
    size_t open = f.rfind('(');
    if (open != std::string::npos) {
      std::string inner = f.substr(open + 1, f.size() - open - 2);
      if (inner.find('@') == std::string::npos && !inner.empty()) return inner;
    }
  }
  return f;
}

std::string gate_inet_chrs(const char* charset) {
  if (charset == nullptr || strncasecmp(charset, "iso-8859-", 9) != 0) return "";
  const char* num = charset + 9;
  char* end = nullptr;
  long n = std::strtol(num, &end, 10);
  if (end == num || *end != '\0') return "";
  // The whole part number decides: ISO 8859-5 is Cyrillic, 8859-15 is
  // Latin-9.
  switch (n) {
    case 1:
    case 2:
      return "\x01" "CHRS: LATIN-" + std::to_string(n) + " 2\r";
    case 3:
    case 4:
      return "\x01" "CHRS: Latin-" + std::to_string(n) + " 3\r";
    case 15:
      return "\x01" "CHRS: LATIN-9 2\r";
    default:
      return "";
  }
}

uint8_t gate_inet_header_action(const GateHeaderItem* items, unsigned count, const char* line) {
  if (items == nullptr || count == 0 || line == nullptr) return GATE_HDR_DROP;
  for (unsigned i = 0; i + 1 < count; ++i) {
    const char* name = items[i].name;
    if (name == nullptr || *name == '\0') continue;
    if (strncasecmp(line, name, std::strlen(name)) == 0) return items[i].action;
  }
  return items[count - 1].action;
}

std::string gate_inet_split_kludge(time_t now, const FtnAddr& aka, unsigned id, unsigned part, unsigned count) {
  struct tm t {};
  localtime_r(&now, &t);
  char when[40];
  std::strftime(when, sizeof when, "%d %b %y %T", &t);
  char out[128];
  std::snprintf(out, sizeof out, "\x01SPLIT: %s @%-12s%-5u %02u/%02u +++++++++++\r", when, net_node(aka).c_str(),
                id, part, count);
  return out;
}

std::string gate_inet_origin(const std::string& text, const FtnAddr& aka) {
  std::string a = aka_text(aka);
  size_t room = a.size() < 64 ? 64 - a.size() : 0;
  std::string t = gate_inet_clean(text.c_str()).substr(0, room);
  std::string nn = net_node(aka);
  return "\r--- " + std::string(MSG_PRODUCT) + "\r * Origin: " + t + " (" + a + ")\rSEEN-BY: " + nn +
         "\r\x01PATH: " + nn + "\r";
}

namespace {
// "<NOMSGID_" q-encoded address "_yymmdd_hhmmss__crc@domain>": the
// address and the stamp's twelve digits.
bool nomsgid_parts(const char* id, std::string* addr, std::string* digits) {
  if (id == nullptr || strncasecmp(id, "<NOMSGID_", 9) != 0) return false;
  const char* p = id + 9;
  const char* u = std::strchr(p, '_');
  if (u == nullptr) return false;
  *addr = std::string(p, size_t(u - p));
  digits->clear();
  const char* q = u + 1;
  for (int i = 0; i < 13 && q[i] != '\0'; ++i) {
    if (i == 6) {
      if (q[i] != '_') return false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(q[i]))) return false;
    digits->push_back(q[i]);
  }
  return digits->size() == 12;
}
}  // namespace

std::string gate_inet_nomsgid_date(const char* message_id) {
  std::string addr, d;
  if (!nomsgid_parts(message_id, &addr, &d)) return "";
  int month = (d[2] - '0') * 10 + (d[3] - '0');
  if (month < 1 || month > 12) return "";
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[32];
  std::snprintf(out, sizeof out, "%c%c %s %c%c  %c%c:%c%c:%c%c", d[4], d[5], kMonths[month - 1], d[0], d[1], d[6],
                d[7], d[8], d[9], d[10], d[11]);
  return out;
}

FtnAddr gate_inet_nomsgid_addr(const char* message_id) {
  std::string addr, d;
  FtnAddr none{};
  if (message_id == nullptr || strncasecmp(message_id, "<NOMSGID_", 9) != 0) return none;
  const char* p = message_id + 9;
  const char* u = std::strchr(p, '_');
  std::string enc = u != nullptr ? std::string(p, size_t(u - p)) : std::string(p);
  std::string text;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '=' && i + 2 < enc.size() && std::isxdigit(static_cast<unsigned char>(enc[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(enc[i + 2]))) {
      text.push_back(char(std::strtol(enc.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else {
      text.push_back(enc[i] == '_' ? ' ' : enc[i]);
    }
  }
  FtnAddr a = addr_parse(text.c_str());
  if (a.zone != 0) addr_set_domain_from_zone(&a);
  return a;
}

std::vector<long> gate_inet_split_points(FileHandle* body, long start, long end, long budget) {
  std::vector<long> points;
  if (budget < 1) budget = 1;
  BodyReader r(body, start, end);
  std::string piece;
  long at = start, part_start = start;
  bool over = false;  // the budget is used up: the part ends with this line
  while (r.next(&piece, 8192)) {
    at += long(piece.size());
    if (!over && at - part_start >= budget) over = true;
    // A line longer than another budget is cut where it stands.
    if (over && (piece.back() == '\r' || at - part_start >= 2 * budget)) {
      points.push_back(at);
      part_start = at;
      over = false;
    }
  }
  if (points.empty() || points.back() != end) points.push_back(end);
  return points;
}

// ---------------------------------------------------------------------------

bool gate_new_ftn_msg(const GateEntry& e, GateOut* out, const char* subject, const char* from, const char* to,
                      bool attach, const char* date, const FtnAddr& dest) {
  uint8_t kind = gate_entry_kind(e);
  uint32_t flags = MSG_WF_NO_MSGID | MSG_WF_PID;
  if (is_private_kind(kind)) flags |= MSG_ATTR_PVT;
  if (attach) flags |= MSG_ATTR_FIL;
  // A *.MSG made here is local mail of this system: the tosser exports
  // only those. A file attach stays non-local: its plain name then means a
  // file of the inbound, never a path of ours.
  if (out->mode == 0 && !attach) flags |= MSG_ATTR_LOCAL;
  bool in_packet = out->mode != 0;
  if (in_packet && is_echo_kind(kind)) flags |= MSG_WF_AREA;
  const char* when = date != nullptr && *date != '\0' ? date : nullptr;
  const FtnAddr& orig = entry_aka(e);
  std::string s = gate_inet_clean(subject), f = gate_inet_clean(from), t = gate_inet_clean(to);
  if (out->mode == 0) {
    if (!msg_netmail_begin(&out->draft)) return false;
    out->text = out->draft.file;
    if (msg_write_header(MSG_FORM_STORED, out->text, f.c_str(), t.c_str(), &flags, s.c_str(), when, &orig, &dest,
                         nullptr) != 1) {
      msg_netmail_abort(&out->draft);
      out->text = nullptr;
      return false;
    }
    return true;
  }
  int form = out->mode == 4 ? MSG_FORM_P2K : MSG_FORM_PACKED;
  if (msg_write_header(form, out->packet, f.c_str(), t.c_str(), &flags, s.c_str(), when, &orig, &dest, e.area) != 1)
    return false;
  if (out->mode != 4) {
    out->text = out->packet;
    return true;
  }
  // P2K: the text is gathered apart and converted when it is complete.
  char buf[CFG_PATH_SIZE + 32];
  for (int i = 0; i < 100; ++i) {
    fio_temp_name(buf, with_slash(g_cfg.temp_dir).c_str());
    out->text = fio_open(buf, "n+bCs");
    if (out->text != nullptr) {
      out->p2k_temp = buf;
      return true;
    }
    if (errno != EEXIST) break;
  }
  return false;
}

bool gate_end_ftn_msg(GateOut* out) {
  if (out->text == nullptr) return false;
  if (out->mode == 0) {
    bool ok = fio_putc(0, out->text) != EOF;
    out->text = nullptr;
    if (!ok) {
      msg_netmail_abort(&out->draft);
      return false;
    }
    bool done = msg_netmail_commit(&out->draft) == 1;
    if (done) {
      sync_dir(out->draft.final_path);
      out->written.push_back(out->draft.final_path);
    }
    return done;
  }
  if (out->mode != 4) {
    out->text = nullptr;
    return fio_putc(0, out->packet) != EOF;
  }
  FileHandle* t = out->text;
  out->text = nullptr;
  bool ok = fio_flush(t) == 0 && fio_seek(t, 0, SEEK_SET) == 0 && msg_copy_text(t, out->packet, MSG_FORM_P2K) == 1;
  fio_close(t);
  fio_delete_name(out->p2k_temp.c_str());
  out->p2k_temp.clear();
  return ok;
}

uint32_t gate_new_msgno_cb() {
  std::string dir = with_slash(g_cfg.work_dir);
  for (;;) {
    uint32_t n = util_unique_next();
    char name[24];
    std::snprintf(name, sizeof name, "%lx.msg", static_cast<unsigned long>(n));
    if (n != 0 && !fio_exists_name((dir + name).c_str())) return n;
  }
}


bool gate_inet_publish_packets() {
  GateConfig* c = g_gate_cfg;
  if (c == nullptr || c->entries == nullptr) return true;
  mend_orphans(c);
  bool all_safe = true;
  for (unsigned i = 0; i < c->entry_count; ++i) {
    GateEntry& e = c->entries[i];
    os_mutex_lock(&e.mutex);
    if (e.open_packet != 0) {
      std::string temp = packet_name(e.open_packet, kTempExt);
      if (e.packet_unsynced && !sync_packet(temp)) {
        // Left under its temporary name: the next run mends it. What it
        // holds is not known to be on disk, so nothing may count as done.
        log_msg(LOG_ERROR, kMsgNotPublished, temp.c_str());
        all_safe = false;
      } else {
        publish(temp, gate_entry_packet_mode(e), e.open_packet);
      }
      e.open_packet = 0;
      e.packet_unsynced = false;
    }
    os_mutex_unlock(&e.mutex);
  }
  if (!all_safe) log_msg(LOG_ERROR, kMsgMarksDropped);
  return all_safe;
}

void gate_inet_defer_sync(bool on) { t_defer_sync = on; }

int gate_inet_to_ftn(FileHandle* message, int entry_no, const char* recipient, const char* from,
                     const char* subject, const char* reply_to, const std::vector<std::string>& attached,
                     const char* date, const HdrNode* headers, const HdrRuleSet** matched) {
  (void)reply_to;
  GateConfig* cfg = gate_cfg_acquire();
  if (message == nullptr || cfg->entries == nullptr || entry_no < 1 || unsigned(entry_no) > cfg->entry_count)
    return GATE_INET_FAILED;
  GateEntry* entry = &cfg->entries[entry_no - 1];
  time_t now = time(nullptr);
  Conv cv;
  cv.e = entry;
  gate_work_init(&cv.w, *cfg);
  if (entry->overrides != nullptr) gate_apply_overrides(&cv.w, *entry->overrides);
  cv.kind = gate_entry_kind(*entry);
  HeaderList own;
  if (headers == nullptr) {
    fio_seek(message, 0, SEEK_SET);
    own.list = hdr_list_read(message);
    hdr_list_lowercase(own.list);
    headers = own.list;
  }

  // Inbound rules.
  if (const HdrRuleSet* r = inbound_refusal(cv, headers)) {
    unsigned code = hdr_ruleset_action(*r);
    if (matched != nullptr) *matched = r;
    if (code <= 1)
      log_msg(LOG_DETAIL, kMsgRuleBase + code);
    else
      log_msg(LOG_DETAIL, kMsgRuleOther, code);
    return int(code) + 1;
  }

  // Character sets.
  cv.translate = (cv.w.settings.flags & GATE_TRANSLATE) != 0;
  if (cv.translate && !cpage_load(CPAGE_REVERSE | CPAGE_TO_UNICODE, nullptr, cv.w.settings.ftn_charset, &cv.ftn.cs))
    cv.translate = false;
  std::string from_text = decode_words(cv, from);
  std::string rcpt = decode_words(cv, recipient);
  std::string subj = decode_words(cv, subject);

  Scan s;
  scan_header_block(cv, message, s);
  if (cv.translate) {
    if (!s.charset.empty()) cpage_load(CPAGE_SECOND_NAME | CPAGE_TO_UNICODE, s.charset.c_str(), 0, &cv.src.cs);
    if (!cv.src.loaded() && cv.word.loaded())
      cpage_load(CPAGE_TO_UNICODE, nullptr, cv.word.cs.index, &cv.src.cs);
    if (!cv.src.loaded()) cpage_load(CPAGE_TO_UNICODE, nullptr, cv.w.settings.inet_default_charset, &cv.src.cs);
  }

  // The gateway's own mailing lists.
  if (cv.kind == GATE_KIND_LIST || cv.kind == GATE_KIND_ROBOT) {
    std::string domain = gate_ftn_to_domain(*entry, entry->ftn_addr, "@");
    fio_seek(message, 0, SEEK_SET);
    // A mail no list took and that goes nowhere else stays where it is:
    // it is never dropped unread.
    bool taken = cv.kind == GATE_KIND_ROBOT ? gate_list_robot(from_text.c_str(), *entry, message, domain.c_str())
                                            : gate_list_post(from_text.c_str(), *entry, message, domain.c_str());
    bool echo = cv.kind == GATE_KIND_LIST && entry->area != nullptr && *entry->area != '\0' &&
                !(entry->flags & GE_SKIP_INET);
    if (!echo) {
      if (taken) return 0;
      log_msg(LOG_ERROR, kMsgListNotTaken, gate_inet_clean(entry->local_name).c_str());
      return GATE_INET_FAILED;
    }
  }

  // Destination and to-name.
  Message m;
  m.subject = subj;
  m.date = gate_inet_date(date);
  m.dest = entry->ftn_addr;
  GateEntry fallback{};
  const GateEntry* e = entry;
  if (cv.kind == GATE_KIND_USER) {
    m.to_name = entry->full_name != nullptr ? entry->full_name : "";
  } else if (is_echo_kind(cv.kind) && cv.kind != GATE_KIND_EXACT_DOMAIN) {
    m.to_name = s.x_fido_to.empty() ? msg(kMsgAllName) : s.x_fido_to;
    if (echo_loop(cv, s)) return 0;
  } else {
    std::string local;
    std::vector<char> buf(rcpt.begin(), rcpt.end());
    buf.push_back('\0');
    hdr_bare_address(buf.data());
    if (const MailAccount* a = gate_entry_account(*entry)) gate_unhack_address(buf.data(), *a);
    std::string bare = buf.data();
    size_t at = bare.find('@');
    if (at != std::string::npos) {
      local = bare.substr(0, at);
      if (cv.kind == GATE_KIND_PFNZ) gate_parse_pfnz(bare.c_str() + at + 1, &m.dest);
    }
    if (local.empty()) {
      log_msg(LOG_ERROR, kMsgNoRecipient);
      static char kEmpty[] = "";
      fallback.aka = entry->aka;
      fallback.kind = uint8_t(GATE_KIND_USER | (2 << GATE_PACKET_MODE_SHIFT));
      fallback.full_name = g_cfg.sysop_name;
      fallback.area = kEmpty;
      fallback.local_name = fallback.subdomain = fallback.sender_address = fallback.address_masks = kEmpty;
      fallback.cut_marker = fallback.origin = kEmpty;
      e = &fallback;
      cv.e = e;
      cv.kind = GATE_KIND_USER;
      m.dest = g_cfg.akas != nullptr ? g_cfg.akas[0] : FtnAddr{};
      m.to_name = g_cfg.sysop_name;
    } else {
      char blank = cv.w.settings.blank_char;
      if (blank != '\0' && blank != ' ') std::replace(local.begin(), local.end(), blank, ' ');
      m.to_name = local;
    }
  }
  m.from_name = gate_inet_from_name(from_text.c_str());

  // Kludges after the header block.
  const FtnAddr& aka = entry_aka(*e);
  const char* area = e->area != nullptr ? e->area : "";
  std::string after;
  if (!(cv.w.settings.flags2 & GATE2_NO_REPLY_KLUDGES) &&
      (!s.reply_to.empty() || !s.from.empty() || !s.sender.empty())) {
    const char* gw = cv.w.settings.gateway_name[0] != '\0' ? cv.w.settings.gateway_name : kDefaultReplyName;
    after += "\x01REPLYTO " + aka_text(aka) + " " + gate_inet_clean(std::string(gw, strnlen(gw, 40)).c_str()) + "\r";
    // The Reply-To and From addresses that differ; a Sender only when
    // neither is there.
    std::vector<std::string> addrs;
    if (!s.reply_to.empty()) addrs.push_back(s.reply_to);
    if (!s.from.empty() && (addrs.empty() || strcasecmp(addrs[0].c_str(), s.from.c_str()) != 0))
      addrs.push_back(s.from);
    if (addrs.empty()) addrs.push_back(s.sender);
    for (size_t i = 0; i < addrs.size(); ++i)
      after += std::string(i == 0 ? "\x01REPLYADDR " : "\x01REPLYALSO ") + addrs[i] + "\r";
  }
  if (s.msgid.empty()) {
    // The serial rises with every message of the run, so that many mails
    // within one second never share a MSGID.
    s.msgid = "\x01MSGID: " + aka_text(aka) + " " + hex(msg_unique_number()) + "\r";
  }
  if (!s.pending_reply.empty() && !s.reply_written) {
    std::string ms;
    if (gate_msgid_from_message_id(s.pending_reply.c_str(), &ms) == 1)
      after += "\x01REPLY: " + gate_inet_clean(ms.c_str()) + "\r";
    else
      after += "\x01REPLY: " + s.pending_reply + " " + hex(crc_of(s.pending_reply, area)) + "\r";
  }
  if (cv.translate) after += "\x01" "CHRS: " + std::string(cv.ftn.cs.first_name, strnlen(cv.ftn.cs.first_name, 20)) + " 2\r";
  s.kludges += after;
  if (!s.nomsgid_date.empty()) m.date = s.nomsgid_date;

  std::string origin;
  if (is_echo_kind(cv.kind)) {
    std::string text = !s.organization.empty() ? s.organization
                       : (e->origin != nullptr && *e->origin != '\0')
                           ? std::string(e->origin)
                           : msg(kMsgOriginText) + " " + std::string(g_cfg.system_name);
    origin = gate_inet_origin(text, aka);
  }

  // The body and its parts.
  fio_seek(message, 0, SEEK_END);
  long size = fio_tell(message);
  long body_end = cv.kind == GATE_KIND_INET_LIST ? cut_offset(message, s.body_start, size, e->cut_marker) : size;
  int mode = gate_entry_packet_mode(*e);
  if (mode > 4) mode = 2;
  uint32_t split = cv.w.settings.split_size;
  std::vector<long> points{body_end};
  unsigned split_id = 0;
  if (split != 0 && long(split) < size) {
    long overhead = (mode == 0 ? long(MSG_HEADER_SIZE) : long(MSG_PACKED_HEADER_SIZE) + 110) + 160 + 80 +
                    long(s.kludges.size() + s.msgid.size() + s.kept.size()) + 1 + long(origin.size());
    long budget = std::max<long>(long(split) - overhead, kMinPartBudget);
    points = gate_inet_split_points(message, s.body_start, body_end, budget);
    split_id = util_unique_next() % 32767;
  }

  GateOut out;
  out.mode = mode;
  OpenPacket pk;
  bool own_entry_lock = mode != 0 && e == entry;
  if (mode != 0) {
    g_mail_arrived = 1;
    if (own_entry_lock) os_mutex_lock(&entry->mutex);
    if (!open_packet(*e, mode, m.dest, &pk)) {
      if (own_entry_lock) os_mutex_unlock(&entry->mutex);
      log_msg(LOG_ERROR, kMsgNotWritten, inbound_dir().c_str());
      return GATE_INET_FAILED;
    }
    out.packet = pk.h;
  }

  bool ok = true;
  unsigned count = unsigned(points.size());
  long from_off = s.body_start;
  for (unsigned part = 1; ok && part <= count; ++part) {
    ok = gate_new_ftn_msg(*e, &out, m.subject.c_str(), m.from_name.c_str(), m.to_name.c_str(), false,
                          m.date.c_str(), m.dest);
    if (!ok) break;
    std::string kl;
    if (count > 1) kl += gate_inet_split_kludge(now, aka, split_id, part, count);
    if (part == 1) kl += s.msgid;
    kl += s.kludges;
    kl += s.kept + "\r";
    bool line_start = true;
    ok = write_text(out.text, kl) && copy_body(cv, message, from_off, points[part - 1], out.text, &line_start);
    from_off = points[part - 1];
    if (ok && !origin.empty()) ok = write_text(out.text, origin);
    if (ok) ok = gate_end_ftn_msg(&out);
    else if (mode == 0) msg_netmail_abort(&out.draft);
  }

  // Attached files.
  bool local_user = mode == 0 && (g_cfg.outbound_flags & kOutboundSkipEmpty) &&
                    (cv.kind == GATE_KIND_USER || cv.kind == GATE_KIND_DOMAIN) && addr_is_own_aka(m.dest);
  for (const std::string& path : attached) {
    if (!ok || local_user) break;
    std::string name = attach_name(path);
    if (name.empty()) {
      log_msg(LOG_ERROR, kMsgAttachElsewhere, gate_inet_clean(path.c_str()).c_str());
      continue;
    }
    ok = write_attach(*e, &out, m, name);
  }

  if (mode != 0) {
    // The fallback has no entry to keep its packet unsynced in.
    bool defer = t_defer_sync && e == entry;
    ok = close_packet(mode, &pk, !ok, defer, &entry->packet_unsynced) && ok;
    if (ok && e == entry) entry->open_packet = pk.number;
    if (own_entry_lock) os_mutex_unlock(&entry->mutex);
    // The fallback has no entry to keep its packet open in: it is done.
    if (ok && e != entry) ok = publish(pk.path, mode, pk.number);
  }
  if (!ok) {
    // The mail stays where it is and comes again: no part of it may stay
    // behind as well.
    for (const std::string& p : out.written) fio_delete_name(p.c_str());
    log_msg(LOG_ERROR, kMsgNotWritten, mode == 0 ? g_cfg.netmail_dir : inbound_dir().c_str());
    return GATE_INET_FAILED;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The mail intake's hooks.

namespace {

// The routing hook: the entry number rides in the class's entry pointer,
// so that nothing points into a configuration that a release may free.
void* route_hook(int addressed, char** to, const char* envelope, MailAccount* account, HdrNode* headers,
                 int* kind) {
  if (kind != nullptr) *kind = 0;
  std::string to_text = to != nullptr && *to != nullptr ? *to : "";
  int n = gate_route_inet(addressed, &to_text, envelope, account, headers);
  if (n <= 0) return nullptr;
  if (to != nullptr && (*to == nullptr || to_text != *to)) {
    if (char* copy = ::strdup(to_text.c_str())) {
      std::free(*to);
      *to = copy;
    }
  }
  if (kind != nullptr) *kind = gate_entry_intake_mode(unsigned(n));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(n));
}

int convert_hook(MailClass* cls, FileHandle* text, const std::vector<std::string>* files) {
  int n = int(reinterpret_cast<uintptr_t>(cls->gate_entry));
  const char* rcpt = cls->envelope != nullptr && *cls->envelope != '\0' ? cls->envelope : cls->to;
  const HdrRuleSet* matched = nullptr;
  static const std::vector<std::string> kNone;
  int r = gate_inet_to_ftn(text, n, rcpt, cls->from, cls->subject, cls->reply_to, files != nullptr ? *files : kNone,
                           cls->date, cls->headers, &matched);
  return r == GATE_INET_FAILED ? MDEC_RETRY : r;
}

}  // namespace

void gate_inet_install() {
  g_mbox_hooks.gate_route_inet = route_hook;
  g_mdec_hooks.gate_inet_to_ftn = convert_hook;
}
