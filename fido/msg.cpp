// Netmail messages and the netmail folder.
#include "fido/msg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_thread.h"
#include "core/os_time.h"
#include "core/sys_state.h"
#include "fido/fix.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "fido/pkt.h"
#include "fido/route.h"

// Texts this file logs that the language file does not name yet.
constexpr uint32_t TXT_NETMAIL_CREATED = 379;
constexpr uint32_t TXT_DEFAULT_SUBJECT = 380;
constexpr uint32_t TXT_FIX_NO_NODE = 388;
constexpr uint32_t TXT_FIX_SUBJECT = 389;
constexpr uint32_t TXT_LOCKED = 390;
constexpr uint32_t TXT_FIX_BAD_PASSWORD = 258;
constexpr uint32_t TXT_FIX_BAD_PASSWORD_REPLY = 259;
// Not in the language file yet (see the report to the lead).
constexpr uint32_t TXT_NETMAIL_NOT_WRITABLE = 770;
constexpr uint32_t TXT_ATTACH_REFUSED = 771;

MsgGateHooks g_msg_gate_hooks{};

// ---------------------------------------------------------------------------
// The stored header.

static const RecField kMsgHeaderFields[] = {
    REC_FIELD(MsgHeader, from, MSG_OFF_FROM, MSG_FROM_SIZE, RK_TEXT),
    REC_FIELD(MsgHeader, to, MSG_OFF_TO, MSG_TO_SIZE, RK_TEXT),
    REC_FIELD(MsgHeader, subject, MSG_OFF_SUBJECT, MSG_SUBJECT_SIZE, RK_TEXT),
    REC_FIELD(MsgHeader, date, MSG_OFF_DATE, MSG_DATE_SIZE, RK_TEXT),
    REC_FIELD(MsgHeader, times_read, MSG_OFF_TIMES_READ, 2, RK_U16),
    REC_FIELD(MsgHeader, dest_node, MSG_OFF_DEST_NODE, 2, RK_U16),
    REC_FIELD(MsgHeader, orig_node, MSG_OFF_ORIG_NODE, 2, RK_U16),
    REC_FIELD(MsgHeader, cost, MSG_OFF_COST, 2, RK_U16),
    REC_FIELD(MsgHeader, orig_net, MSG_OFF_ORIG_NET, 2, RK_U16),
    REC_FIELD(MsgHeader, dest_net, MSG_OFF_DEST_NET, 2, RK_U16),
    REC_FIELD(MsgHeader, dest_zone, MSG_OFF_DEST_ZONE, 2, RK_U16),
    REC_FIELD(MsgHeader, orig_zone, MSG_OFF_ORIG_ZONE, 2, RK_U16),
    REC_FIELD(MsgHeader, dest_point, MSG_OFF_DEST_POINT, 2, RK_U16),
    REC_FIELD(MsgHeader, orig_point, MSG_OFF_ORIG_POINT, 2, RK_U16),
    REC_FIELD(MsgHeader, reply_to, MSG_OFF_REPLY_TO, 2, RK_U16),
    REC_FIELD(MsgHeader, attr, MSG_OFF_ATTR, 2, RK_U16),
    REC_FIELD(MsgHeader, next_reply, MSG_OFF_NEXT_REPLY, 2, RK_U16),
};
const RecTable g_msg_header_table = {"MsgHeader", MSG_HEADER_SIZE, kMsgHeaderFields,
                                     sizeof kMsgHeaderFields / sizeof kMsgHeaderFields[0]};

void msg_header_decode(const uint8_t in[MSG_HEADER_SIZE], MsgHeader* h) {
  std::memset(h, 0, sizeof *h);
  rec_decode(g_msg_header_table, in, h);
}

void msg_header_encode(const MsgHeader& h, uint8_t out[MSG_HEADER_SIZE]) {
  std::memset(out, 0, MSG_HEADER_SIZE);
  rec_encode(g_msg_header_table, &h, out);
}

// ---------------------------------------------------------------------------
// Attribute names.

namespace {
struct FlagName {
  const char name[4];
  uint32_t bit;
};
constexpr FlagName kFlagNames[] = {
    {"PVT", MSG_ATTR_PVT}, {"HLD", MSG_ATTR_HLD}, {"CRA", MSG_ATTR_CRA}, {"K/S", MSG_ATTR_KS},
    {"SNT", MSG_ATTR_SNT}, {"RCV", MSG_ATTR_RCV}, {"A/S", MSG_ATTR_AS},  {"ZON", MSG_ATTR_ZON},
    {"FIL", MSG_ATTR_FIL}, {"FRQ", MSG_ATTR_FRQ}, {"IMM", MSG_ATTR_IMM}, {"XMA", MSG_ATTR_XMA},
    {"KFS", MSG_ATTR_KFS}, {"TFS", MSG_ATTR_TFS}, {"DIR", MSG_ATTR_DIR}, {"HUB", MSG_ATTR_HUB},
    {"LOK", MSG_ATTR_LOK}, {"RRQ", MSG_ATTR_RRQ}, {"CFM", MSG_ATTR_CFM}, {"HIR", MSG_ATTR_HIR},
    {"COV", MSG_ATTR_COV}, {"SIG", MSG_ATTR_SIG}, {"LET", MSG_ATTR_LET},
};
}  // namespace

uint32_t msg_flag_bit(const char* word) {
  if (word == nullptr || std::strlen(word) < 3) return 0;
  for (const FlagName& f : kFlagNames)
    if (strncasecmp(word, f.name, 3) == 0) return f.bit;
  return 0;
}

// ---------------------------------------------------------------------------
// The record.

void msg_record_free(MessageRecord* m) {
  std::free(m->area);
  std::free(m->packet_path);
  std::free(m->packet_password);
  std::memset(m, 0, sizeof *m);
}

std::string msg_file_path(const MessageRecord& m, const char* dir) {
  std::string p = dir ? dir : "";
  if (m.file_name[0]) return p + m.file_name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lu.msg", static_cast<unsigned long>(m.number));
  return p + buf;
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

constexpr int kKludgeLineMax = 254;

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Puts a byte just read back; an unbuffered handle has no push-back, so it
// steps back instead.
void put_back(int c, FileHandle* h) {
  if (fio_ungetc(c, h) == -2) fio_seek(h, -1, 1);
}

// One line up to CR, NUL or the end of the file, at most 254 characters
// kept (the rest of a longer line is read and dropped). A CR followed by
// anything but LF puts that byte back. False at the end of the file with
// nothing read.
bool read_kludge_line(FileHandle* h, char* out, bool* ended_by_nul) {
  int n = 0;
  bool any = false;
  *ended_by_nul = false;
  for (;;) {
    int c = fio_getc(h);
    if (c == EOF) break;
    any = true;
    if (c == 0) {
      *ended_by_nul = true;
      break;
    }
    if (c == '\r') {
      int d = fio_getc(h);
      if (d != '\n' && d != EOF) put_back(d, h);
      break;
    }
    if (n < kKludgeLineMax) out[n++] = char(c);
  }
  out[n] = 0;
  return any;
}

// The blank-separated word at *p copied into out (bounded), *p moved
// behind it.
const char* next_word(const char** p, char* out, size_t size) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  size_t n = 0;
  while (*s && *s != ' ' && *s != '\t') {
    if (n + 1 < size) out[n++] = *s;
    ++s;
  }
  out[n] = 0;
  *p = s;
  return n ? out : nullptr;
}

bool parse_u16_text(const char* s, uint16_t* out) {
  while (*s == ' ' || *s == '\t') ++s;
  if (*s < '0' || *s > '9') return false;
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + uint32_t(*s - '0');
    if (v > 0xFFFF) return false;
    ++s;
  }
  *out = uint16_t(v);
  return true;
}

bool addr_valid(const FtnAddr& a) { return a.zone || a.net || a.node || a.point; }

bool starts_with_ci(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

// One control entry (the text after its ^A).
void apply_kludge(const char* e, MessageRecord* m, bool* intl_seen) {
  if (starts_with_ci(e, "FLAGS")) {
    const char* p = e + 5;
    char word[32];
    while (next_word(&p, word, sizeof word)) m->attributes |= msg_flag_bit(word);
    return;
  }
  if (m->flags & MSGF_ECHO) return;
  if (starts_with_ci(e, "INTL")) {
    const char* p = e + 4;
    char word[64];
    if (next_word(&p, word, sizeof word)) {
      FtnAddr d = addr_parse(word);
      if (addr_valid(d)) {
        m->dest.zone = d.zone;
        m->dest.net = d.net;
        m->dest.node = d.node;
      }
    }
    if (next_word(&p, word, sizeof word)) {
      FtnAddr o = addr_parse(word);
      if (addr_valid(o)) {
        m->orig.zone = o.zone;
        m->orig.net = o.net;
        m->orig.node = o.node;
      }
    }
    *intl_seen = true;
    m->flags |= MSGF_ORIG_KLUDGE | MSGF_INTL;
  } else if (starts_with_ci(e, "TOPT")) {
    if (parse_u16_text(e + 4, &m->dest.point)) m->flags |= MSGF_POINT_KLUDGE;
  } else if (starts_with_ci(e, "FMPT")) {
    if (parse_u16_text(e + 4, &m->orig.point)) m->flags |= MSGF_POINT_KLUDGE;
  } else if (starts_with_ci(e, "MSGID")) {
    if (m->orig.zone != 0 || *intl_seen) return;
    const char* p = e + 5;
    if (*p == ':') ++p;
    char word[80];
    if (!next_word(&p, word, sizeof word)) return;
    FtnAddr o = addr_parse(word);
    if (!o.zone) return;
    m->orig = o;
    m->flags |= MSGF_ORIG_KLUDGE;
  } else if (starts_with_ci(e, "DOMAIN")) {
    const char* p = e + 6;
    char dd[32], da[64], od[32], oa[64];
    const char* w1 = next_word(&p, dd, sizeof dd);
    const char* w2 = next_word(&p, da, sizeof da);
    const char* w3 = next_word(&p, od, sizeof od);
    const char* w4 = next_word(&p, oa, sizeof oa);
    (void)w2;
    (void)w4;
    if (w1) m->dest.domain = addr_find_domain(w1, m->dest.zone);
    if (w3) m->orig.domain = addr_find_domain(w3, m->orig.zone);
    if (m->dest.domain || m->orig.domain) m->flags |= MSGF_DOMAIN;
  }
}

// Nothing but blanks up to the end of the file or a NUL.
bool only_blanks_follow(FileHandle* h) {
  for (;;) {
    int c = fio_getc(h);
    if (c == EOF || c == 0) return true;
    if (!is_blank(c)) return false;
  }
}

}  // namespace

void msg_parse_kludges(FileHandle* h, MessageRecord* m) {
  char line[kKludgeLineMax + 1];
  bool intl_seen = false;
  for (;;) {
    long start = fio_tell(h);
    bool nul = false;
    if (!read_kludge_line(h, line, &nul)) {
      fio_seek(h, start, 0);
      break;
    }
    if (line[0] == 0x01) {
      // Split at every ^A into control entries.
      char* p = line;
      while (p) {
        char* e = p + 1;
        char* next = std::strchr(e, 0x01);
        if (next) *next = 0;
        apply_kludge(e, m, &intl_seen);
        p = next;
      }
    } else if (strncasecmp(line, "AREA:", 5) == 0) {
      size_t n = std::strlen(line);
      while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
      std::free(m->area);
      m->area = strdup(line + 5);
      m->flags |= MSGF_ECHO;
    } else {
      fio_seek(h, start, 0);
      break;
    }
    if (nul) {
      // The text ended inside the control lines: nothing follows them.
      fio_seek(h, fio_tell(h) - 1, 0);
      break;
    }
  }
  long text = fio_tell(h);
  if (only_blanks_follow(h))
    m->flags |= MSGF_EMPTY;
  else
    m->flags &= uint8_t(~MSGF_EMPTY);
  fio_seek(h, text, 0);
}

namespace {

// A NUL-terminated string of a packed message, cut to size - 1 characters;
// the rest up to its NUL is read and dropped. False when the file ends
// first.
bool read_packed_string(FileHandle* h, char* out, size_t size) {
  size_t n = 0;
  for (;;) {
    int c = fio_getc(h);
    if (c == EOF) return false;
    if (c == 0) break;
    if (n + 1 < size) out[n++] = char(c);
  }
  out[n] = 0;
  return true;
}

}  // namespace

int msg_read_header(FileHandle* h, MessageRecord* m, int form) {
  if (h == nullptr || m == nullptr) return 0;
  MsgHeader& hd = m->header;
  if (form == MSG_FORM_STORED) {
    uint8_t raw[MSG_HEADER_SIZE];
    if (fio_read(raw, 1, MSG_HEADER_SIZE, h) != MSG_HEADER_SIZE) return 0;
    std::memcpy(m->raw_header, raw, MSG_HEADER_SIZE);
    msg_header_decode(raw, &hd);
  } else if (form == MSG_FORM_PACKED) {
    uint8_t raw[MSG_PACKED_HEADER_SIZE];
    if (fio_read(raw, 1, MSG_PACKED_HEADER_SIZE, h) != MSG_PACKED_HEADER_SIZE) return 0;
    if (le_get16(raw) != 2) return 0;
    std::memset(&hd, 0, sizeof hd);
    hd.orig_node = le_get16(raw + 2);
    hd.dest_node = le_get16(raw + 4);
    hd.orig_net = le_get16(raw + 6);
    hd.dest_net = le_get16(raw + 8);
    hd.attr = le_get16(raw + 10);
    hd.cost = le_get16(raw + 12);
    std::memcpy(hd.date, raw + 14, MSG_DATE_SIZE);
    hd.date[MSG_DATE_SIZE - 1] = 0;
    if (!read_packed_string(h, hd.to, sizeof hd.to) || !read_packed_string(h, hd.from, sizeof hd.from) ||
        !read_packed_string(h, hd.subject, sizeof hd.subject))
      return 0;
  } else {
    return 0;
  }

  m->orig.domain = m->dest.domain = 0;
  m->orig.net = hd.orig_net;
  m->orig.node = hd.orig_node;
  m->dest.net = hd.dest_net;
  m->dest.node = hd.dest_node;
  if (form == MSG_FORM_STORED && (g_cfg.misc_flags2 & 0x01)) {
    m->orig.zone = hd.orig_zone;
    m->orig.point = hd.orig_point;
    m->dest.zone = hd.dest_zone;
    m->dest.point = hd.dest_point;
  }
  m->attributes = hd.attr;

  m->body_offset = uint32_t(fio_tell(h));
  int c = fio_getc(h);
  if (c != EOF) put_back(c, h);
  if (c == 0x01 || c == 'A' || c == 'a') {
    msg_parse_kludges(h, m);
  } else if (c == 0 || c == EOF) {
    m->flags |= MSGF_EMPTY;
  } else {
    m->flags &= uint8_t(~MSGF_EMPTY);
  }

  m->file = h;
  m->flags &= uint8_t(~MSGF_PACKET);
  if (!m->orig.domain) addr_set_domain_from_zone(&m->orig);
  if (!m->dest.domain) addr_set_domain_from_zone(&m->dest);
  return 1;
}

// ---------------------------------------------------------------------------
// The netmail folder.

struct MsgSearch {
  FindData fd;
  bool open;
};

void msg_netmail_search_free(MsgSearch** state) {
  if (state == nullptr || *state == nullptr) return;
  if ((*state)->open) os_find_close(&(*state)->fd);
  delete *state;
  *state = nullptr;
}

namespace {

// The leading decimal number of a file name; 0 when there is none or it
// does not fit 32 bits.
uint32_t leading_number(const char* name) {
  uint64_t v = 0;
  const char* p = name;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFull) return 0;
    ++p;
  }
  return uint32_t(v);
}

// Errors after which trying the same name again cannot help.
bool open_error_is_final(int e) {
  return e == ENOENT || e == ENOTDIR || e == EISDIR || e == EACCES || e == EPERM || e == ELOOP ||
         e == ENAMETOOLONG;
}

FileHandle* open_with_retries(const char* path, const char* mode) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt) os_sleep_ms(1000, 0);
    FileHandle* h = fio_open(path, mode);
    if (h) return h;
    if (open_error_is_final(errno)) break;
  }
  return nullptr;
}

}  // namespace

int msg_netmail_next(MessageRecord* m, MsgSearch** state) {
  if (m == nullptr || state == nullptr) return 0;
  for (;;) {
    int found;
    if (*state == nullptr) {
      if (!g_cfg.netmail_dir[0]) return 0;
      *state = new MsgSearch{};
      std::string pattern = std::string(g_cfg.netmail_dir) + "*.msg";
      found = os_find_first(pattern.c_str(), 0, &(*state)->fd) == 0;
      (*state)->open = true;
    } else {
      found = os_find_next(&(*state)->fd) == 0;
    }
    if (!found) {
      msg_netmail_search_free(state);
      return 0;
    }
    const char* name = (*state)->fd.name;
    std::string path = std::string(g_cfg.netmail_dir) + name;
    FileHandle* h = open_with_retries(path.c_str(), "rbCss");
    if (h == nullptr) continue;
    std::free(m->area);
    std::free(m->packet_path);
    std::free(m->packet_password);
    std::memset(m, 0, sizeof *m);
    if (!msg_read_header(h, m, MSG_FORM_STORED)) {
      std::free(m->area);
      m->area = nullptr;
      fio_close(h);
      continue;
    }
    if (m->orig.zone == 0 && g_cfg.akas) m->orig.zone = g_cfg.akas[0].zone;
    if (m->dest.zone == 0) m->dest.zone = m->orig.zone;
    long pos = fio_tell(h);
    m->text_start = uint32_t(pos < 0 ? 0 : pos);
    // The folder search looked at the file already; only a size too large
    // for its field is asked for again.
    int64_t size = (*state)->fd.size;
    struct stat st {};
    if ((*state)->fd.size == UINT32_MAX) size = fstat(h->fd, &st) == 0 ? int64_t(st.st_size) : 0;
    m->text_length = size > int64_t(m->text_start) ? uint32_t(std::min<int64_t>(size - m->text_start, 0xFFFFFFFF)) : 0;
    m->number = leading_number(name);
    std::snprintf(m->file_name, sizeof m->file_name, "%s", name);
    m->file = nullptr;
    fio_close(h);
    return 1;
  }
}

int msg_netmail_iterate(MessageRecord* m, int form, MsgSearch** state) {
  if (m == nullptr) return 0;
  if (m->flags & MSGF_ECHO) {
    std::free(m->area);
    m->area = nullptr;
  }
  if (form != MSG_FORM_STORED) {
    msg_netmail_search_free(state);
    return 0;
  }
  return msg_netmail_next(m, state);
}

// ---------------------------------------------------------------------------
// Numbering.

uint32_t g_netmail_highest = 0;

uint32_t msg_netmail_scan_highest(const char* dir) {
  uint32_t highest = 0;
  std::string pattern = std::string(dir) + "*.msg";
  FindData fd{};
  if (os_find_first(pattern.c_str(), 0, &fd) == 0) {
    do {
      uint32_t n = leading_number(fd.name);
      if (n > highest) highest = n;
    } while (os_find_next(&fd) == 0);
  }
  os_find_close(&fd);
  std::string lastread = std::string(dir) + "lastread";
  if (FileHandle* h = fio_open(lastread.c_str(), "rbCss")) {
    uint8_t w[2];
    if (fio_read(w, 1, 2, h) == 2 && le_get16(w) > highest) highest = le_get16(w);
    fio_close(h);
  }
  return highest;
}

namespace {

// How many taken names in a row the allocation steps over before it gives
// up: more than another program can create while we search.
constexpr int kMaxTakenInRow = 10000;

std::string netmail_path(uint32_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lu.msg", static_cast<unsigned long>(n));
  return std::string(g_cfg.netmail_dir) + buf;
}

// Takes the next free number under g_netmail_number_lock with `claim`,
// which tries one final name and returns 0 on success or the error number.
// A taken name (EEXIST) moves on to the next number; any other error ends
// the search. The number, or 0.
template <typename Claim>
uint32_t netmail_allocate(Claim claim) {
  os_mutex_lock(&g_netmail_number_lock);
  if (g_netmail_highest == 0) g_netmail_highest = msg_netmail_scan_highest(g_cfg.netmail_dir);
  uint32_t result = 0;
  for (int taken = 0; taken < kMaxTakenInRow; ++taken) {
    if (g_netmail_highest == 0xFFFFFFFFu) break;
    uint32_t n = g_netmail_highest + 1;
    int e = claim(netmail_path(n));
    if (e == 0) {
      g_netmail_highest = n;
      result = n;
      break;
    }
    if (e != EEXIST) break;
    g_netmail_highest = n;
  }
  os_mutex_unlock(&g_netmail_number_lock);
  if (result) log_msg(LOG_TRACE, TXT_NETMAIL_CREATED, static_cast<long>(result));
  return result;
}

}  // namespace

int msg_netmail_create(FileHandle** out, uint32_t* number) {
  if (out) *out = nullptr;
  if (!g_cfg.netmail_dir[0]) return 0;
  FileHandle* h = nullptr;
  uint32_t n = netmail_allocate([&](const std::string& path) {
    h = fio_open(path.c_str(), "n+bCs");
    return h ? 0 : errno;
  });
  if (!n) return 0;
  if (out)
    *out = h;
  else
    fio_close(h);
  if (number) *number = n;
  return 1;
}

namespace {

// Gives the complete file at `temp` the name `path` unless that name is
// taken (EEXIST). A hard link never replaces a name; folders on file
// systems without hard links get renameat2's no-replace, and where that is
// missing too, the name is claimed exclusively first and then replaced by
// the complete file. 0 or the error number.
int publish_noreplace(const char* temp, const char* path) {
  if (::link(temp, path) == 0) return 0;
  int e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS && e != EMLINK) return e;
  if (::syscall(SYS_renameat2, AT_FDCWD, temp, AT_FDCWD, path, 1 /* RENAME_NOREPLACE */) == 0) return 0;
  e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(temp, path) == 0) return 0;
  e = errno;
  ::unlink(path);
  return e == EEXIST ? EIO : e;
}

}  // namespace

int msg_netmail_begin(MsgNetmailDraft* d) {
  d->file = nullptr;
  d->number = 0;
  d->final_path.clear();
  d->temp_path.clear();
  if (!g_cfg.netmail_dir[0]) return 0;
  // The temporary name does not match "*.msg", so no scan picks it up.
  for (int i = 0; i < 100; ++i) {
    char buf[CFG_PATH_SIZE + 32];
    fio_temp_name(buf, g_cfg.netmail_dir);
    d->file = fio_open(buf, "n+bCs");
    if (d->file) {
      d->temp_path = buf;
      return 1;
    }
    if (errno != EEXIST) break;
  }
  return 0;
}

int msg_netmail_commit(MsgNetmailDraft* d) {
  if (d->file == nullptr) return 0;
  int ok = fio_sync(d->file) == 0;
  if (fio_close(d->file) != 0) ok = 0;
  d->file = nullptr;
  if (ok) {
    // link() never replaces a name: the message appears whole under the
    // first free number, or not at all.
    d->number = netmail_allocate([&](const std::string& path) {
      int e = publish_noreplace(d->temp_path.c_str(), path.c_str());
      if (e == 0) d->final_path = path;
      return e;
    });
    ok = d->number != 0;
  }
  ::unlink(d->temp_path.c_str());
  d->temp_path.clear();
  return ok;
}

void msg_netmail_abort(MsgNetmailDraft* d) {
  if (d->file) fio_close(d->file);
  d->file = nullptr;
  if (!d->temp_path.empty()) ::unlink(d->temp_path.c_str());
  d->temp_path.clear();
}

// ---------------------------------------------------------------------------
// Writing.

std::string msg_date_text(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%d %b %y  %T", &tm);
  buf[MSG_DATE_SIZE - 1] = 0;
  return buf;
}

std::string msg_tzutc_text(long off) {
  // The sign belongs to the whole offset, so that -00:30 stays negative.
  long a = off < 0 ? -off : off;
  if (a > 99 * 3600L) a = 99 * 3600L;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return buf;
}

namespace {

void copy_cut(char* dst, size_t field, const char* src) {
  std::memset(dst, 0, field);
  if (src) std::memcpy(dst, src, strnlen(src, field - 1));
}

// zone:net/node, the form the INTL and DOMAIN lines carry (points go in
// TOPT and FMPT).
std::string addr_3d(const FtnAddr& a) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%u:%u/%u", unsigned(a.zone), unsigned(a.net), unsigned(a.node));
  return buf;
}

const char* domain_name(uint16_t index) {
  if (!index || index > g_cfg.domain_count || !g_cfg.domains) return nullptr;
  return g_cfg.domains[index - 1].name;
}

bool put_line(FileHandle* h, bool kludge, const std::string& text) {
  if (kludge && fio_putc(0x01, h) == EOF) return false;
  if (fio_write(text.data(), 1, text.size(), h) != text.size()) return false;
  return fio_putc('\r', h) != EOF;
}

// The MSGID serial: the time plus the processor time used, raised above
// the last one handed out, so that two messages of one run never share a
// serial however fast they are written (FTS-0009: eight hex digits).
unsigned long msgid_serial() {
  static std::atomic<uint32_t> last{0};
  uint32_t want = uint32_t(static_cast<unsigned long>(time(nullptr)) + static_cast<unsigned long>(clock()));
  uint32_t prev = last.load();
  uint32_t next;
  do {
    next = int32_t(want - prev) > 0 ? want : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return next;
}

long standard_offset_east() {
  tzset();
  return -long(timezone);
}

}  // namespace

void msg_build_stored_header(uint8_t out[MSG_HEADER_SIZE], const char* from, const char* to, uint16_t attr,
                             const char* subject, const char* date, const FtnAddr& orig, const FtnAddr& dest) {
  MsgHeader h{};
  copy_cut(h.from, MSG_FROM_SIZE, from);
  copy_cut(h.to, MSG_TO_SIZE, to);
  copy_cut(h.subject, MSG_SUBJECT_SIZE, subject);
  copy_cut(h.date, MSG_DATE_SIZE, date);
  h.orig_zone = orig.zone;
  h.orig_net = orig.net;
  h.orig_node = orig.node;
  h.orig_point = orig.point;
  h.dest_zone = dest.zone;
  h.dest_net = dest.net;
  h.dest_node = dest.node;
  h.dest_point = dest.point;
  h.attr = attr;
  msg_header_encode(h, out);
}

int msg_write_header(int form, FileHandle* h, const char* from, const char* to, const uint32_t* flags,
                     const char* subject, const char* date, const FtnAddr* orig, const FtnAddr* dest,
                     const char* area) {
  if (h == nullptr) return 0;
  static const FtnAddr kNone{};
  const FtnAddr& main_aka = g_cfg.akas ? g_cfg.akas[0] : kNone;
  const FtnAddr& o = orig ? *orig : main_aka;
  const FtnAddr& d = dest ? *dest : main_aka;
  uint32_t fw = flags ? *flags : MSG_ATTR_PVT;
  std::string subj = subject ? subject : msg(TXT_DEFAULT_SUBJECT);
  std::string when = date ? date : msg_date_text(time(nullptr));

  uint8_t raw[MSG_HEADER_SIZE];
  msg_build_stored_header(raw, from ? from : MSG_PRODUCT, to ? to : g_cfg.sysop_name, uint16_t(fw), subj.c_str(),
                          when.c_str(), o, d);
  MsgHeader hd;
  msg_header_decode(raw, &hd);

  int ok;
  if (form == MSG_FORM_STORED)
    ok = fio_write(raw, 1, MSG_HEADER_SIZE, h) == MSG_HEADER_SIZE;
  else if (form == MSG_FORM_PACKED)
    ok = pkt_write_msg_header(hd, h) == 0;
  else if (form == MSG_FORM_P2K)
    return pkt_write_p2k_msg_header(hd, h, area) == 0 ? 1 : 0;
  else
    return 0;
  if (!ok) return 0;

  if (fw & MSG_WF_AREA) {
    if (!put_line(h, false, std::string("AREA:") + (area ? area : ""))) return 0;
  } else {
    if (!put_line(h, true, "INTL " + addr_3d(d) + " " + addr_3d(o))) return 0;
    if (d.point && !put_line(h, true, "TOPT " + std::to_string(d.point))) return 0;
    if (o.point && !put_line(h, true, "FMPT " + std::to_string(o.point))) return 0;
    const char* dd = domain_name(d.domain);
    const char* od = domain_name(o.domain);
    if (dd && od && !put_line(h, true, std::string("DOMAIN ") + dd + " " + addr_3d(d) + " " + od + " " + addr_3d(o)))
      return 0;
  }
  if (!(fw & MSG_WF_NO_MSGID)) {
    char buf[24];
    char line[64];
    unsigned long serial = msgid_serial();
    std::snprintf(line, sizeof line, "MSGID: %s %08lX", addr_format(buf, o), serial);
    if (!put_line(h, true, line)) return 0;
  }
  if ((fw & MSG_WF_PID) && !put_line(h, true, std::string("PID ") + MSG_PRODUCT)) return 0;
  if (!put_line(h, true, "TZUTC " + msg_tzutc_text(standard_offset_east()))) return 0;
  return 1;
}

int msg_write_header_opt(uint8_t cond, int form, FileHandle* h, const char* from, const char* to,
                         const uint32_t* flags, const char* subject, const char* date, const FtnAddr* orig,
                         const FtnAddr* dest, const char* area) {
  if (cond != 1) return 1;
  return msg_write_header(form, h, from, to, flags, subject, date, orig, dest, area);
}

int msg_copy_text(FileHandle* src, FileHandle* dst, int form) {
  if (src == nullptr || dst == nullptr) return 0;
  if (form == MSG_FORM_P2K) return pkt_copy_p2k_text(src, dst) == 0 ? 1 : 0;
  // The text ends at its first NUL: bytes a tosser left behind it must not
  // become part of a packet.
  char buf[8192];
  for (;;) {
    size_t n = fio_read(buf, 1, sizeof buf, src);
    if (n == 0) break;
    const void* nul = std::memchr(buf, 0, n);
    size_t take = nul ? size_t(static_cast<const char*>(nul) - buf) : n;
    if (take && fio_write(buf, 1, take, dst) != take) return 0;
    if (nul) break;
  }
  return fio_putc(0, dst) != EOF;
}

// ---------------------------------------------------------------------------
// Unique numbers.

static OsMutex s_unique_lock = PTHREAD_MUTEX_INITIALIZER;
// The numbers handed out so far are kept in unique.no of the queue
// directory as a bound reserved ahead, so that a run started soon after
// one that gated many messages in a few seconds does not hand out the same
// MSGID serials and packet names again (tossers drop such messages as
// duplicates). The bound is written before a number above the last one is
// used; a crash only skips numbers.
constexpr uint32_t kUniqueReserve = 64;
static bool s_unique_loaded = false;
static uint32_t s_unique_bound = 0;

static std::string unique_path() {
  if (g_cfg.queue_dir[0] == '\0') return std::string();
  return std::string(g_cfg.queue_dir) + "unique.no";
}

static void unique_load() {
  s_unique_loaded = true;
  std::string path = unique_path();
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  uint8_t raw[4];
  if (::read(fd, raw, sizeof raw) == ssize_t(sizeof raw)) {
    uint32_t stored = le_get32(raw);
    if (stored > g_cfg.last_unique_number) g_cfg.last_unique_number = stored;
    s_unique_bound = stored;
  }
  ::close(fd);
}

// Writes the new bound by temporary name, sync and rename; false when it
// could not be written (the numbers are still handed out: refusing them
// would stop all mail, and the clock still orders most of them).
static bool unique_store(uint32_t bound) {
  std::string path = unique_path();
  if (path.empty()) return false;
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  uint8_t raw[4];
  le_put32(raw, bound);
  bool ok = ::write(fd, raw, sizeof raw) == ssize_t(sizeof raw) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

uint32_t msg_unique_number() {
  os_mutex_lock(&s_unique_lock);
  if (!s_unique_loaded) unique_load();
  uint32_t now = uint32_t(time(nullptr));
  uint32_t v = now > g_cfg.last_unique_number ? now : g_cfg.last_unique_number + 1;
  g_cfg.last_unique_number = v;
  if (v > s_unique_bound) {
    uint32_t bound = v + kUniqueReserve;
    if (unique_store(bound)) s_unique_bound = bound;
  }
  os_mutex_unlock(&s_unique_lock);
  return v;
}

void msg_unique_reset_for_tests() {
  os_mutex_lock(&s_unique_lock);
  s_unique_loaded = false;
  s_unique_bound = 0;
  os_mutex_unlock(&s_unique_lock);
}

// ---------------------------------------------------------------------------
// File requests.

// The work file has one fixed name, so two requests at once must not share
// it.
static OsMutex s_freq_lock = PTHREAD_MUTEX_INITIALIZER;

QueueNode* msg_send_file_request(const char* request, const FtnAddr* dest) {
  if (request == nullptr || dest == nullptr) return nullptr;
  os_mutex_lock(&s_freq_lock);
  std::string path = std::string(g_cfg.work_dir) + "0.msg";
  FileHandle* h = fio_open(path.c_str(), "c+bCs");
  if (h == nullptr) {
    os_mutex_unlock(&s_freq_lock);
    return nullptr;
  }
  QueueNode* q = q_node_for_addr(dest, 0);
  const char* to = (q && q->node && q->node->name && q->node->name[0]) ? q->node->name : "Sysop";
  const uint32_t fw = MSG_ATTR_PVT | MSG_ATTR_KS | MSG_ATTR_FRQ | MSG_ATTR_DIR;
  uint8_t raw[MSG_HEADER_SIZE];
  msg_build_stored_header(raw, "Kovaline", to, uint16_t(fw), request, msg_date_text(time(nullptr)).c_str(),
                          *addr_pick_aka(*dest), *dest);
  bool ok = fio_write(raw, 1, MSG_HEADER_SIZE, h) == MSG_HEADER_SIZE && fio_putc(0, h) != EOF &&
            fio_flush(h) == 0;
  QueueNode* exported = nullptr;
  if (ok) {
    MessageRecord m{};
    fio_seek(h, 0, 0);
    ok = msg_read_header(h, &m, MSG_FORM_STORED) == 1;
    m.file = nullptr;
    fio_close(h);
    h = nullptr;
    if (ok) {
      m.number = 0;
      m.attributes |= fw & 0xFFFF0000u;
      // The message has no INTL line: read back, its header would give
      // zone 0 unless header zones are trusted. The addresses are known.
      m.orig = *addr_pick_aka(*dest);
      m.dest = *dest;
      exported = msg_export_to_packet(&m, g_cfg.work_dir, 0);
    }
    msg_record_free(&m);
  }
  if (h) fio_close(h);
  fio_delete_name(path.c_str());
  os_mutex_unlock(&s_freq_lock);
  return exported ? q : nullptr;
}

// ---------------------------------------------------------------------------
// The netmail scan.

bool msg_attach_name_allowed(const char* name, bool local) {
  if (name == nullptr || !name[0]) return false;
  if (local) return true;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  // Anything that could reach outside the inbound: directories, drives,
  // configured-path variables, and wildcards that would pick up files the
  // message never named.
  return std::strpbrk(name, "/\\:<>*?[]") == nullptr;
}

namespace {

// Reads the text lines of the robot request (from the text start) and runs
// each through the robot.
void fix_run_lines(FileHandle* req, const MessageRecord& m, NodeRecord* node, FileHandle* reply) {
  fio_seek(req, long(m.text_start), 0);
  std::string line;
  constexpr size_t kLineMax = 255;
  for (;;) {
    int c = fio_getc(req);
    if (c == EOF || c == 0 || c == '\r') {
      if (!line.empty() && line[0] != 0x01) fix_command(line.c_str(), node, reply);
      line.clear();
      if (c != '\r') break;
      continue;
    }
    if (c == '\n' && line.empty()) continue;
    if (line.size() < kLineMax) line += char(c);
  }
}

// The robot's part of the scan. False when the folder cannot be written:
// the scan then ends.
bool fix_handle(MessageRecord* m) {
  std::string path = msg_file_path(*m, g_cfg.netmail_dir);
  FileHandle* req = fio_open(path.c_str(), "+bCss");
  if (req == nullptr) {
    if (errno == ENOENT) return true;
    log_msg(LOG_ERROR, TXT_NETMAIL_NOT_WRITABLE, g_cfg.netmail_dir);
    return false;
  }
  MessageRecord r{};
  if (!msg_read_header(req, &r, MSG_FORM_STORED)) {
    msg_record_free(&r);
    fio_close(req);
    return true;
  }
  r.orig = m->orig;
  r.dest = m->dest;
  r.number = m->number;
  r.text_start = uint32_t(fio_tell(req));
  std::memcpy(r.file_name, m->file_name, sizeof r.file_name);

  char abuf[24];
  NodeRecord* node = route_node_by_addr(r.orig);
  if (node == nullptr) {
    log_msg(LOG_ERROR, TXT_FIX_NO_NODE, addr_format(abuf, r.orig));
    msg_record_free(&r);
    fio_close(req);
    return true;
  }

  MsgNetmailDraft draft;
  if (!msg_netmail_begin(&draft)) {
    log_msg(LOG_ERROR, TXT_NETMAIL_NOT_WRITABLE, g_cfg.netmail_dir);
    msg_record_free(&r);
    fio_close(req);
    return false;
  }
  const uint32_t fw = MSG_ATTR_PVT | MSG_ATTR_LOCAL;
  std::string subject = msg(TXT_FIX_SUBJECT);
  bool ok = msg_write_header(MSG_FORM_STORED, draft.file, "KovFix", node->name, &fw, subject.c_str(), nullptr,
                             addr_pick_aka(r.orig), &r.orig, nullptr) == 1;
  const char* password = node->secrets ? node->secrets->fix_password : nullptr;
  if (ok) {
    // A node without a KovFix password cannot prove who wrote the request:
    // it is refused like a wrong password. The subject holds what the
    // sender gave as the password: never logged.
    char from[64];
    bool refused = true;
    if (!password || !password[0])
      log_msg(LOG_ERROR, FIX_MSG_NO_PASSWORD, addr_format(from, r.orig));
    else if (!fix_password_matches(node, r.header.subject))
      log_msg(LOG_ERROR, TXT_FIX_BAD_PASSWORD, addr_format(from, r.orig));
    else
      refused = false;
    if (refused) {
      std::string text = msg(TXT_FIX_BAD_PASSWORD_REPLY);
      ok = fio_write(text.data(), 1, text.size(), draft.file) == text.size();
    } else {
      fix_run_lines(req, r, node, draft.file);
    }
  }
  if (ok) ok = fio_putc(0, draft.file) != EOF;
  if (!ok) {
    msg_netmail_abort(&draft);
    ok = false;
  } else {
    ok = msg_netmail_commit(&draft) == 1;
  }
  if (!ok) {
    log_msg(LOG_ERROR, TXT_NETMAIL_NOT_WRITABLE, g_cfg.netmail_dir);
    msg_record_free(&r);
    fio_close(req);
    return false;
  }

  // Mark the request received and blank its subject, which carried the
  // password, keeping every other byte of its header.
  uint8_t raw[MSG_HEADER_SIZE];
  std::memcpy(raw, r.raw_header, MSG_HEADER_SIZE);
  le_put16(raw + MSG_OFF_ATTR, uint16_t(le_get16(raw + MSG_OFF_ATTR) | MSG_ATTR_RCV));
  std::memset(raw + MSG_OFF_SUBJECT, 0, MSG_SUBJECT_SIZE);
  bool marked = fio_seek(req, 0, 0) == 0 && fio_write(raw, 1, MSG_HEADER_SIZE, req) == MSG_HEADER_SIZE;
  if (fio_close(req) != 0) marked = false;
  msg_record_free(&r);
  if (!marked) {
    log_msg(LOG_ERROR, TXT_NETMAIL_NOT_WRITABLE, g_cfg.netmail_dir);
    return false;
  }
  if (g_cfg.netmail_kill_handled) fio_delete_name(path.c_str());
  return true;
}

// The names of the subject that may be queued, blank-separated.
std::string attach_names(const char* subject, bool local) {
  std::string out;
  const char* p = subject;
  char word[MSG_SUBJECT_SIZE];
  while (next_word(&p, word, sizeof word)) {
    if (!msg_attach_name_allowed(word, local)) {
      log_msg(LOG_ERROR, TXT_ATTACH_REFUSED, static_cast<const char*>(word));
      continue;
    }
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// One outgoing netmail; false ends the scan.
bool scan_one(MessageRecord* m) {
  const uint32_t a = m->attributes;
  if (g_cfg.fix_enabled && strcasecmp(m->header.to, "KovFix") == 0 && addr_is_own_aka(m->dest) &&
      !(a & MSG_ATTR_RCV))
    return fix_handle(m);
  if (addr_is_own_aka(m->dest)) return true;

  uint32_t qflags = 0;
  uint32_t attach_extra = 0;
  const bool lok = (a & MSG_ATTR_LOK) != 0;
  if (lok) {
    log_msg(LOG_TRACE, TXT_LOCKED, static_cast<long>(m->number));
    attach_extra = Q_ADD_COUNT_ONLY;
  } else {
    if (a & (MSG_ATTR_SNT | MSG_ATTR_RCV)) return true;
    if ((a & MSG_ATTR_FRQ) && !g_cfg.foreign_freqs) return true;
    if ((a & MSG_ATTR_HLD) && !g_cfg.send_hold) {
      qflags = Q_ADD_HOLD;
    } else if (a & (MSG_ATTR_CRA | MSG_ATTR_IMM)) {
      if (!g_cfg.send_crash)
        qflags = Q_ADD_HOLD;
      else if (g_cfg.crash_now)
        qflags = Q_ADD_CRASH;
    }
  }
  if (m->attributes & MSG_ATTR_FRQ) m->attributes |= MSG_ATTR_DIR;
  if ((m->attributes & MSG_ATTR_DIR) && addr_is_own_aka(m->orig)) qflags |= Q_ADD_NO_ROUTE;

  const MsgGateHooks& gate = g_msg_gate_hooks;
  if (gate.route && gate.convert &&
      ((g_cfg.queue_flags & 0x08) ||
       (qflags == Q_ADD_CRASH && gate.netmail_enabled && gate.netmail_enabled(m->dest)))) {
    // A negative entry matched but may not pass: the message goes on as
    // ordinary netmail.
    int entry = gate.route(*m);
    if (entry > 0) {
      std::string path = msg_file_path(*m, g_cfg.netmail_dir);
      if (FileHandle* h = fio_open(path.c_str(), "rbCssb")) {
        int handled = gate.convert(m, h, entry);
        fio_close(h);
        if (handled) return true;
      }
    }
  }

  // Only a message written here may name local paths as attachments.
  const bool local = (a & MSG_ATTR_LOCAL) != 0;
  QueueNode* q = nullptr;
  if (!((g_cfg.outbound_flags & 0x1) && (m->flags & MSGF_EMPTY) && !(a & MSG_ATTR_FRQ))) {
    const uint32_t clear = MSG_ATTR_RCV | MSG_ATTR_LOCAL | MSG_ATTR_HLD;
    m->attributes &= ~clear;
    m->header.attr = uint16_t(m->header.attr & ~(clear | MSG_ATTR_CRA));
    q = msg_export_to_packet(m, g_cfg.netmail_dir, (qflags & Q_ADD_HOLD) ? 1 : 0);
    if (q == nullptr) return true;
  }

  QueueNode* files = nullptr;
  if (a & MSG_ATTR_FIL) {
    std::string names = attach_names(m->header.subject, local);
    if (!names.empty()) {
      uint32_t f = Q_ADD_LIST | Q_ADD_KEEP_OPEN | qflags | attach_extra;
      f |= q ? Q_ADD_QUEUE : Q_ADD_ADDR;
      if (a & MSG_ATTR_KFS)
        f |= Q_ADD_DELETE;
      else if (a & MSG_ATTR_TFS)
        f |= Q_ADD_TRUNCATE;
      const void* dest = q ? static_cast<const void*>(q) : static_cast<const void*>(&m->dest);
      files = q_add_files(dest, names.c_str(), nullptr, f);
    }
  }

  QueueNode* target = files ? files : q;
  if (target) {
    std::string path = msg_file_path(*m, g_cfg.netmail_dir);
    if (a & (MSG_ATTR_KS | MSG_ATTR_TRANSIT)) {
      q_add_action(target, QA_DELETE | QA_CLOSE_HELD, path.c_str(), 0, nullptr, 0);
    } else {
      // The stored header as it stands, marked sent.
      uint8_t raw[MSG_HEADER_SIZE];
      std::memcpy(raw, m->raw_header, MSG_HEADER_SIZE);
      le_put16(raw + MSG_OFF_ATTR, uint16_t(le_get16(raw + MSG_OFF_ATTR) | MSG_ATTR_SNT));
      q_add_action(target, QA_WRITE | QA_CLOSE_HELD, path.c_str(), 0, raw, MSG_HEADER_SIZE);
    }
  }
  return true;
}

}  // namespace

void msg_netmail_scan() {
  if (!g_cfg.netmail_dir[0]) return;
  g_attach_dir = g_cfg.inbound_dir;
  // A folder we cannot write is one where nothing can be marked sent: every
  // scan would send the same netmail again.
  struct stat st {};
  // The effective ids: a thread may run under another account.
  if (::stat(g_cfg.netmail_dir, &st) == 0 && ::faccessat(AT_FDCWD, g_cfg.netmail_dir, W_OK, AT_EACCESS) != 0) {
    log_msg(LOG_ERROR, TXT_NETMAIL_NOT_WRITABLE, g_cfg.netmail_dir);
    return;
  }
  MessageRecord m{};
  MsgSearch* search = nullptr;
  unsigned count = 0;
  while (msg_netmail_iterate(&m, MSG_FORM_STORED, &search)) {
    if (++count % 10 == 0) os_sleep_ms(1, 2);
    if (!scan_one(&m)) {
      msg_netmail_search_free(&search);
      break;
    }
  }
  msg_record_free(&m);
}
