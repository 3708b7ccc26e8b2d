#include "services/gate_ftn.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/util.h"
#include "core/wild.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "fido/q_add.h"
#include "fido/q_behind.h"
#include "fido/q_sess.h"
#include "fido/q_store.h"
#include "mailxport/cpage.h"
#include "mailxport/hdr.h"
#include "mailxport/mdisp.h"
#include "services/gate_cfg.h"
#include "services/gate_route.h"
#include "services/news_head.h"

namespace {

constexpr uint32_t TXT_GATED = 210;              // %s, %s %s: the message, To: and its value
constexpr uint32_t TXT_ATTACH_NOT_SENT = 211;    // %s: the message
constexpr uint32_t TXT_RETURN_SUBJECT = 264;
constexpr uint32_t TXT_RETURN_FROM = 510;
constexpr uint32_t TXT_RETURN_TO = 511;
constexpr uint32_t TXT_LIST_TO = 591;            // %s: the to-name
constexpr uint32_t TXT_NEWS_TO_REFUSED = 613;    // %s, %s: the message, the To: value
constexpr uint32_t TXT_NEWS_GATED = 635;         // %s, %s %s: the message, From: and its value
constexpr uint32_t TXT_RETURN_SUBJECT_LABEL = 604;
constexpr uint32_t TXT_RETURN_NO_TEXT = 609;
constexpr uint32_t TXT_NO_ENTRY_ECHO = 636;      // %lu, %s, %s, %s
constexpr uint32_t TXT_NO_ENTRY_NETMAIL = 637;   // %lu, %s, %s, %s
constexpr uint32_t TXT_ATTACH_REFUSED = 1200;    // %s, %s: the file, the message
constexpr uint32_t TXT_NO_RECIPIENT = 1201;      // %s: the message
constexpr uint32_t TXT_BAD_ADDRESS = 1202;       // %s, %s: the address, the message
constexpr uint32_t TXT_P2K_NOT_GATED = 1203;     // %s: the message

constexpr const char kMailer[] = "Kovaline gateway (2.24)";
constexpr size_t kLineMax = 4095;

// The standard headers, in the order their index is used.
enum Std : int {
  H_MIME,
  H_CTYPE,
  H_CTE,
  H_NEWSGROUPS,
  H_FROM,
  H_TO,
  H_SUBJECT,
  H_MSGID,
  H_DATE,
  H_MAILER,
  H_REPLY,
  H_ORG,
  H_COUNT
};
const char* const kStdNames[H_COUNT] = {"MIME-Version:", "Content-Type:", "Content-Transfer-Encoding:",
                                        "Newsgroups:",   "From:",         "To:",
                                        "Subject:",      "Message-ID:",   "Date:",
                                        "X-Mailer:",     "In-Reply-To:",  "Organization:"};

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool starts_ci(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }

// The "+hhmm" of a local time.
std::string local_offset(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  long off = lt.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, (off / 3600) % 100, (off / 60) % 60);
  return buf;
}

std::string format_date(const struct tm& t, const std::string& offset) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[(t.tm_wday % 7 + 7) % 7], t.tm_mday,
                kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
                offset.c_str());
  return buf;
}

// ---------------------------------------------------------------- reading

// Reads the FTN text line by line between `pos` and `end`: a CR ends a
// line (a LF right after it belongs to the end), a NUL ends the text. A
// line longer than kLineMax is cut into pieces.
struct TextReader {
  FileHandle* h;
  long pos;
  long end;
  bool done = false;
  bool next(std::string* line) {
    line->clear();
    if (done) return false;
    bool any = false;
    while (pos < end) {
      int c = fio_getc(h);
      if (c < 0 || c == 0) {
        done = true;
        return any;
      }
      ++pos;
      any = true;
      if (c == '\r') {
        if (pos < end) {
          int d = fio_getc(h);
          if (d == '\n') {
            ++pos;
          } else if (d >= 0) {
            fio_seek(h, pos, SEEK_SET);
          }
        }
        return true;
      }
      line->push_back(char(c));
      if (line->size() >= kLineMax) return true;
    }
    done = true;
    return any;
  }
};

long text_end(const MessageRecord& m) {
  long end = long(m.text_start) + long(m.text_length);
  return end < long(m.text_start) ? long(m.text_start) : end;
}

long text_begin(const MessageRecord& m) { return (m.flags & MSGF_P2K) ? long(m.text_start) : long(m.body_offset); }

// ---------------------------------------------------------------- sets

struct Sets {
  bool translate = false;
  Charset inet{};
  Charset source{};
  bool source_named = false;  // a kludge named the message's set
  ~Sets() {
    cpage_free(&inet);
    cpage_free(&source);
  }
  void load_source(const char* first_name) {
    Charset cs{};
    if (cpage_load(CPAGE_FIRST_NAME | CPAGE_TO_UNICODE, first_name, 0, &cs) == 1) {
      cpage_free(&source);
      source = cs;
      source_named = true;
    }
  }
};

std::string charset_name(const Charset& cs) {
  std::string n = field(cs.second_name, sizeof cs.second_name);
  if (n.empty()) n = field(cs.first_name, sizeof cs.first_name);
  gate_ftn_header_clean(&n);
  for (char& c : n)
    if (c == '"' || c == ' ') c = '_';
  return n;
}

// ---------------------------------------------------------------- conversion

struct Attachment {
  std::string path;
  uint32_t treatment;  // Q_ADD_DELETE, Q_ADD_TRUNCATE or 0 (kept)
};

struct Conversion {
  MessageRecord* m = nullptr;
  const GateEntry* entry = nullptr;
  uint8_t kind = 0;
  GateWork w{};
  std::string value[H_COUNT];
  std::vector<std::string> extra;  // whole header lines from the text's top
  std::string sender_domain;       // with its "@" (or the style's separator)
  std::string sender;              // the bare sender address
  std::string tz;                  // a TZUTC offset, or empty
  int iso_charset = 0;             // CHRS without translation: ISO 8859 part
  long body_pos = 0;
  bool eight_bit = false;
  Sets sets;
  std::string where;  // "%li.msg" or "%li / %s", for the log
  uint32_t work_number = 0;  // the work file's number, in the boundary
  bool multipart = false;    // the files go as parts of the mail
  std::vector<Attachment> files;
  bool has_msgid = false;    // a MSGID kludge was read
  uint32_t msgid_crc = 0;    // the CRC-32 register of its text
};

// The unique number of a Message-ID made without MSGID. The run's counter
// starts at 0 in every run: the process id keeps two runs within one
// second apart.
unsigned long unique_number() {
  return (static_cast<unsigned long>(::getpid()) << 16) + (util_unique_next() & 0xFFFFu);
}

bool is_gateway_name(const char* to, const GateWork& w) {
  if (strcasecmp(to, "Kovaline") == 0 || strcasecmp(to, "Kovi") == 0) return true;
  std::string gw = field(w.settings.gateway_name, sizeof w.settings.gateway_name);
  return !gw.empty() && strcasecmp(to, gw.c_str()) == 0;
}

// The address at the start of a MSGID or REPLY text, or the fallback.
FtnAddr kludge_addr(const std::string& text, const FtnAddr& fallback) {
  std::string word = text.substr(0, text.find(' '));
  if (word.empty() || word[0] == '<') return fallback;
  FtnAddr a = addr_parse(word.c_str());
  if (a.zone == 0 && a.net == 0 && a.node == 0) return fallback;
  if (a.domain == 0) addr_set_domain_from_zone(&a);
  return a;
}

// A Message-ID (or In-Reply-To) from a MSGID or REPLY text: the reversible
// MSGID form with flags2 bit 0, else the References form.
bool id_of(const Conversion& c, const std::string& text, std::string* out) {
  std::string t = text;
  gate_ftn_header_clean(&t);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (c.w.settings.flags2 & GATE2_REVERSIBLE_IDS) return gate_message_id(out, t.c_str(), *c.m, 0);
  return gate_reply_to_references(out, t.c_str(), kludge_addr(t, c.m->orig));
}

void kludge(Conversion& c, const std::string& k) {
  auto value_after = [&](size_t n) {
    std::string v = k.substr(std::min(n, k.size()));
    size_t s = v.find_first_not_of(' ');
    return s == std::string::npos ? std::string() : v.substr(s);
  };
  if (starts_ci(k, "MSGID:")) {
    std::string text = value_after(6);
    c.has_msgid = true;
    c.msgid_crc = util_crc32_update(text.data(), text.size(), 0xFFFFFFFFu);
    std::string id;
    if (id_of(c, value_after(6), &id)) c.value[H_MSGID] = id;
  } else if (starts_ci(k, "REPLY:")) {
    std::string id;
    if (id_of(c, value_after(6), &id)) c.value[H_REPLY] = id;
  } else if (starts_ci(k, "CHRS:")) {
    std::string v = value_after(5);
    std::string word = v.substr(0, v.find(' '));
    if (c.sets.translate) {
      if (strcasecmp(word.c_str(), "+7_FIDO") == 0) word = "CP866";
      if (!word.empty() && strcasecmp(word.c_str(), "IBMPC") != 0) c.sets.load_source(word.c_str());
    } else {
      static const char* const kNamed[] = {"Cyrillic", "Arabic", "Greek", "Hebrew", "Latin-5"};
      for (int i = 0; i < 5; ++i)
        if (strcasecmp(word.c_str(), kNamed[i]) == 0) c.iso_charset = 5 + i;
      if (word.size() == 7 && strncasecmp(word.c_str(), "Latin-", 6) == 0 && word[6] >= '1' && word[6] <= '4')
        c.iso_charset = word[6] - '0';
    }
  } else if (starts_ci(k, "CODEPAGE:")) {
    std::string v = value_after(9);
    v = v.substr(0, v.find(' '));
    if (c.sets.translate && !v.empty() && v.size() < 16) c.sets.load_source(("CP" + v).c_str());
  } else if (starts_ci(k, "TZUTC")) {
    std::string v = value_after(5);
    if (!v.empty() && v[0] == ':') v = v.substr(1);
    std::string tz = gate_ftn_tzutc(util_skip_blanks(v.c_str()));
    if (!tz.empty()) c.tz = tz;
  }
}

int std_index(const std::string& name) {
  for (int i = 0; i < H_COUNT; ++i)
    if (strcasecmp(name.c_str(), kStdNames[i]) == 0) return i;
  return -1;
}

// The action of header-name list B for a name: the first item whose name
// starts the line's name (ignoring case), else the last item; no list:
// dropped.
uint8_t list_b_action(const GateWork& w, const std::string& name) {
  unsigned n = w.settings.outbound_header_count;
  if (n == 0 || !w.headers_b) return GATE_HDR_DROP;
  for (unsigned i = 0; i + 1 < n; ++i) {
    const char* item = w.headers_b[i].name;
    if (!item || !*item) continue;
    size_t len = std::strlen(item);
    if (strncasecmp(name.c_str(), item, len) == 0) return uint8_t(w.headers_b[i].action & GATE_HDR_ACTION_MASK);
  }
  return uint8_t(w.headers_b[n - 1].action & GATE_HDR_ACTION_MASK);
}

void header_line(Conversion& c, const std::string& name, const std::string& value) {
  uint8_t action = list_b_action(c.w, name);
  int std = std_index(name);
  std::string v = value;
  gate_ftn_header_clean(&v);
  if (action == GATE_HDR_DROP) return;
  if (std >= 0) {
    if (action != GATE_HDR_KLUDGE) return;
    if (std == H_NEWSGROUPS || (std == H_MSGID && c.kind == GATE_KIND_INET_LIST)) return;
    // (A Content-Transfer-Encoding value is taken but never written: the
    // body's encoding is the one the gateway gives it.)
    c.value[std] = v;
    return;
  }
  c.extra.push_back(name + " " + v);
}

// Reads the top of the text: kludges, header lines; leaves body_pos at the
// first line of the body and eight_bit set when the body holds a byte of
// 0x80 or more.
void read_top(Conversion& c) {
  MessageRecord* m = c.m;
  long begin = text_begin(*m);
  fio_seek(m->file, begin, SEEK_SET);
  TextReader r{m->file, begin, text_end(*m)};
  std::string line, name, value;
  bool headers = false;
  c.body_pos = begin;
  for (;;) {
    long at = r.pos;
    if (!r.next(&line)) {
      c.body_pos = r.pos;
      break;
    }
    if (!line.empty() && line[0] == '\x01') {
      kludge(c, line.substr(1));
      c.body_pos = r.pos;
      continue;
    }
    if (starts_ci(line, "AREA:")) {
      c.body_pos = r.pos;
      continue;
    }
    if (gate_ftn_header_line(line, &name, &value)) {
      header_line(c, name, value);
      headers = true;
      c.body_pos = r.pos;
      continue;
    }
    // The empty line that ends header lines is theirs, not the body's.
    c.body_pos = (line.empty() && headers) ? r.pos : at;
    if (!(line.empty() && headers))
      for (unsigned char ch : line) c.eight_bit = c.eight_bit || ch >= 0x80;
    break;
  }
  while (r.next(&line))
    for (unsigned char ch : line) c.eight_bit = c.eight_bit || ch >= 0x80;
}

// ---------------------------------------------------------------- outbound rules

HdrNode* make_node(const std::string& name, const std::string& value, int kind) {
  std::string text = name + " " + value;
  char* line = strdup(text.c_str());
  if (!line) return nullptr;
  HdrNode* n = hdr_line_parse(line);
  if (n && kind >= 0) n->kind = uint8_t(kind);
  return n;
}

bool is_cc_name(const std::string& name) {
  return strcasecmp(name.c_str(), "cc:") == 0 || strcasecmp(name.c_str(), "bcc:") == 0 ||
         strcasecmp(name.c_str(), "gw-cc:") == 0 || strcasecmp(name.c_str(), "gw-bcc:") == 0;
}

std::string line_name(const std::string& line) { return line.substr(0, line.find(':') + 1); }
std::string line_value(const std::string& line) {
  size_t p = line.find(':');
  if (p == std::string::npos) return std::string();
  size_t s = line.find_first_not_of(' ', p + 1);
  return s == std::string::npos ? std::string() : line.substr(s);
}

HdrNode* rule_headers(const Conversion& c, const char* origin) {
  HdrNode* list = nullptr;
  auto add = [&](HdrNode* n) {
    if (!n) return;
    n->next = list;
    list = n;
  };
  for (int i = 0; i < H_COUNT; ++i)
    if (!c.value[i].empty()) add(make_node(kStdNames[i], c.value[i], -1));
  for (const std::string& l : c.extra) {
    std::string n = line_name(l);
    add(make_node(n, line_value(l), is_cc_name(n) ? HDR_TO_CC : -1));
  }
  std::string from = field(c.m->header.from, sizeof c.m->header.from);
  gate_ftn_header_clean(&from);
  add(make_node("X-Fido-From:", from + ", " + origin, -1));
  hdr_list_lowercase(list);
  return list;
}

enum RuleVerdict { RULE_NONE, RULE_CONSUME, RULE_LEAVE };

RuleVerdict outbound_rules(Conversion& c, const char* origin) {
  const GateOverrides* o = c.entry->overrides;
  bool own = o && o->outbound_rule_count && o->outbound_rules && !(o->override_flags & GO_OUTBOUND_RULES);
  if (!own && (c.w.outbound_rule_count == 0 || !c.w.outbound_rules)) return RULE_NONE;
  HdrNode* list = rule_headers(c, origin);
  RuleVerdict verdict = RULE_NONE;
  auto test = [&](const HdrRuleSet* items, unsigned count) {
    for (unsigned i = 0; i < count && verdict == RULE_NONE; ++i) {
      const HdrRuleSet& it = items[i];
      if (!hdr_rules_match(hdr_ruleset_count(it), it.rules, list, 0)) continue;
      switch (hdr_ruleset_action(it)) {
        case 0:
          verdict = RULE_CONSUME;
          break;
        case 1:
          verdict = RULE_LEAVE;
          break;
        case 2: {
          std::vector<char> work(4096);
          gate_return_ftn(c.m, *c.entry, it, work.data());
          verdict = RULE_CONSUME;
          break;
        }
        default:
          break;
      }
    }
  };
  if (own) test(o->outbound_rules, o->outbound_rule_count);
  if (c.w.outbound_rules) test(c.w.outbound_rules, c.w.outbound_rule_count);
  hdr_list_free(list);
  return verdict;
}

// ---------------------------------------------------------------- writing

// A header value for the mail: RFC 2047 words for 8-bit text when an
// Internet set is loaded.
std::string encoded(Conversion& c, const std::string& value, bool address_form) {
  if (!c.sets.translate || c.sets.inet.page_count == 0) return value;
  std::vector<char> text(value.begin(), value.end());
  text.push_back('\0');
  std::vector<char> out(value.size() * 3 + 64);
  const Charset* src = c.sets.source.page_count ? &c.sets.source : nullptr;
  long n = hdr_rfc2047_encode(text.data(), out.data(), out.size(), src, &c.sets.inet, address_form);
  if (n < 0) return value;
  return std::string(out.data(), size_t(n));
}

// Splits an address list into its bare addresses.
std::vector<std::string> addresses(const std::string& text) {
  std::vector<std::string> out;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char** list = hdr_address_list(buf.data());
  if (!list) return out;
  for (char** p = list; *p; ++p)
    if (std::strchr(*p, '@')) out.emplace_back(*p);
  std::free(list);
  return out;
}

bool write_str(FileHandle* f, const std::string& s) { return fio_write(s.data(), 1, s.size(), f) == s.size(); }

// The files a message may send along. Only a message written on this
// system (local, in the netmail folder) names files here; from a netmail
// that came from elsewhere, and from a packet, no file is taken: its
// subject could name any file of the system, and sending or deleting it
// would be the sender's choice, not the sysop's.
std::vector<Attachment> attachments(const Conversion& c) {
  std::vector<Attachment> out;
  const MessageRecord& m = *c.m;
  std::string subject = field(m.header.subject, sizeof m.header.subject);
  const bool local = (m.attributes & MSG_ATTR_LOCAL) && !(m.flags & MSGF_PACKET);
  uint32_t treatment = 0;
  if (m.attributes & MSG_ATTR_KFS)
    treatment = Q_ADD_DELETE;
  else if (m.attributes & MSG_ATTR_TFS)
    treatment = Q_ADD_TRUNCATE;
  char* pos = nullptr;
  std::vector<char> buf(subject.begin(), subject.end());
  buf.push_back('\0');
  for (char* w = util_strtok(buf.data(), " \t", &pos); w; w = util_strtok(nullptr, " \t", &pos)) {
    if (!local || !msg_attach_name_allowed(w, true)) {
      log_msg(LOG_ERROR, TXT_ATTACH_REFUSED, static_cast<const char*>(w), c.where.c_str());
      continue;
    }
    std::string path = w;
    if (path.find('/') == std::string::npos && g_cfg.inbound_dir[0]) path = std::string(g_cfg.inbound_dir) + path;
    out.push_back({path, treatment});
  }
  return out;
}

std::string msg_where(const MessageRecord& m) {
  char buf[320];
  if (m.flags & MSGF_PACKET)
    std::snprintf(buf, sizeof buf, "%lu / %s", static_cast<unsigned long>(m.number),
                  m.packet_path ? util_path_basename(m.packet_path) : "");
  else
    std::snprintf(buf, sizeof buf, "%lu.msg", static_cast<unsigned long>(m.number));
  return buf;
}

// The post-send mark of the source: the packet's attribute word, or the
// .MSG's (deleted instead with settings flag 0x08).
void mark_after_send(QueueNode* q, const Conversion& c) {
  const MessageRecord& m = *c.m;
  if (m.flags & MSGF_PACKET) {
    if (!m.packet_path || (m.flags & MSGF_P2K)) return;
    uint8_t attr[2];
    uint16_t word = uint16_t(m.header.attr | MSG_ATTR_SNT);
    attr[0] = uint8_t(word & 0xFF);
    attr[1] = uint8_t(word >> 8);
    q_add_action(q, QA_WRITE, m.packet_path, m.packet_offset + 10, attr, 2);
    return;
  }
  std::string path = msg_file_path(m, g_cfg.netmail_dir);
  if (c.w.settings.flags & GATE_DELETE_SENT) {
    q_add_action(q, QA_DELETE, path.c_str(), 0, nullptr, 0);
  } else {
    uint8_t attr[2];
    uint16_t word = uint16_t((m.raw_header[MSG_OFF_ATTR] | (m.raw_header[MSG_OFF_ATTR + 1] << 8)) | MSG_ATTR_SNT);
    attr[0] = uint8_t(word & 0xFF);
    attr[1] = uint8_t(word >> 8);
    q_add_action(q, QA_WRITE, path.c_str(), MSG_OFF_ATTR, attr, 2);
  }
}

// A .MSG consumed by a rule is done with at once: marked sent (or deleted),
// so that the next scan does not consume (or answer) it again.
void mark_now(const Conversion& c) {
  const MessageRecord& m = *c.m;
  if (m.flags & MSGF_PACKET) return;
  std::string path = msg_file_path(m, g_cfg.netmail_dir);
  if (c.w.settings.flags & GATE_DELETE_SENT) {
    fio_delete_name(path.c_str());
    return;
  }
  if (FileHandle* f = fio_open(path.c_str(), "+Cs")) {
    uint8_t attr[2] = {uint8_t(m.raw_header[MSG_OFF_ATTR] | MSG_ATTR_SNT), m.raw_header[MSG_OFF_ATTR + 1]};
    if (fio_seek(f, MSG_OFF_ATTR, SEEK_SET) == 0) fio_write(attr, 1, 2, f);
    fio_close(f);
  }
}

bool write_body(Conversion& c, FileHandle* out, const std::string& encoding) {
  MessageRecord* m = c.m;
  fio_seek(m->file, c.body_pos, SEEK_SET);
  TextReader r{m->file, c.body_pos, text_end(*m)};
  unsigned width = 46u + c.w.settings.line_width;
  GateBodyWriter body(width, encoding == "quoted-printable");
  const Charset* src = c.sets.source.page_count ? &c.sets.source : nullptr;
  const bool tr = c.sets.translate && c.sets.inet.page_count;
  std::string line;
  while (!body.ended() && r.next(&line)) {
    if (tr && !line.empty()) cpage_translate(line.data(), line.size(), src, &c.sets.inet);
    body.line(line);
    if (body.out().size() > 16384 && !write_str(out, body.take())) return false;
  }
  body.finish();
  return write_str(out, body.take());
}

// The work file's header block.
bool write_headers(Conversion& c, FileHandle* out, const MailAccount* account, const std::string& encoding,
                   const char* origin) {
  bool ok = true;
  if (account && cfg_account_type(*account) == MAT_UUCP)
    ok = fio_printf(out, "From %s remote %s\n", c.sender.c_str(),
                    field(account->uucp_system, sizeof account->uucp_system).c_str()) >= 0;
  std::string from = field(c.m->header.from, sizeof c.m->header.from);
  gate_ftn_header_clean(&from);
  for (char& ch : from)
    if (ch == '(' || ch == ')' || ch == '\\') ch = ' ';
  char dest[32];
  addr_format(dest, c.m->dest);
  ok = ok && fio_printf(out, "Received: from %s (user %s) by gateway (Kovaline 2.24, %s); %s\n", origin,
                        from.c_str(), dest, gate_ftn_date_of(std::time(nullptr)).c_str()) >= 0;
  for (int i = H_NEWSGROUPS; i <= H_ORG; ++i) {
    if (c.value[i].empty()) continue;
    std::string v = encoded(c, c.value[i], i == H_FROM || i == H_TO);
    ok = ok && fio_printf(out, "%s %s\n", kStdNames[i], v.c_str()) >= 0;
  }
  for (const std::string& l : c.extra) {
    std::string n = line_name(l);
    if (strcasecmp(n.c_str(), "BCC:") == 0 || strcasecmp(n.c_str(), "Gw-BCC:") == 0) continue;
    ok = ok && fio_printf(out, "%s\n", l.c_str()) >= 0;
  }
  ok = ok && fio_printf(out, "X-Fido-From: %s, %s\n", from.c_str(), origin) >= 0;
  if (c.m->flags & MSGF_ECHO) {
    std::string to = field(c.m->header.to, sizeof c.m->header.to);
    gate_ftn_header_clean(&to);
    ok = ok && fio_printf(out, "X-Fido-To: %s\n", to.c_str()) >= 0;
  }
  if (c.multipart) {
    unsigned long b = c.work_number;
    ok = ok && fio_printf(out,
                          "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=_%lu.gate.kov_=\"\n\n"
                          "--=_%lu.gate.kov_=\nContent-Type: %s\n",
                          b, b, c.value[H_CTYPE].c_str()) >= 0;
  } else {
    ok = ok && fio_printf(out, "%s %s\n%s %s\n", kStdNames[H_MIME], c.value[H_MIME].c_str(), kStdNames[H_CTYPE],
                          c.value[H_CTYPE].c_str()) >= 0;
  }
  if (encoding != "7bit") ok = ok && fio_printf(out, "Content-Transfer-Encoding: %s\n", encoding.c_str()) >= 0;
  ok = ok && fio_putc('\n', out) != EOF;
  if (c.kind == GATE_KIND_INET_LIST || c.kind == GATE_KIND_LIST) {
    std::string to = field(c.m->header.to, sizeof c.m->header.to);
    gate_ftn_header_clean(&to);
    ok = ok && write_str(out, msg(TXT_LIST_TO, to.c_str()) + "\n");
  }
  return ok;
}

// A file's base name as a MIME parameter: what would end the quoted
// string or the header line becomes '_'.
std::string part_name(const std::string& path) {
  std::string n = util_path_basename(path.c_str());
  for (char& ch : n)
    if ((unsigned char)ch < 0x20 || ch == '"' || ch == '\\' || ch == 0x7F) ch = '_';
  return n;
}

// A small temporary file of the mail (a part header, the closing
// delimiter); its path, empty when it cannot be written.
std::string write_part_file(const char* text) {
  char path[CFG_PATH_SIZE + 32];
  FileHandle* f = nullptr;
  for (int tries = 0; tries < 5 && !f; ++tries) {
    fio_temp_name(path, g_cfg.temp_dir);
    f = fio_open(static_cast<const char*>(path), "n+bCs");
  }
  if (!f) return std::string();
  bool ok = fio_write(text, 1, std::strlen(text), f) == std::strlen(text);
  if (fio_close(f) != 0) ok = false;
  if (!ok) {
    fio_delete_name(path);
    return std::string();
  }
  return path;
}

// The envelope of a mail queued for a temporary destination: its sender
// and first recipient.
bool append_mail(QueueNode* q, const std::string& user, const std::string& domain, const std::string& recipient) {
  QueueRecord rec;
  rec.size_type = q_size_type(QR_MAIL, 0);
  rec.mail.user = user;
  rec.mail.domain = domain;
  rec.mail.recipient = recipient;
  bool ok = false;
  q_behind_wait(q);
  if (FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "+bCs")) {
    ok = q_append_encoded(&q->last_record, f, rec) == 0;
    if (fio_close(f) != 0) ok = false;
  }
  return ok;
}

// Queues the work file with its recipients for the entry's account.
bool queue_mail(Conversion& c, const std::string& work, const std::vector<std::string>& to,
                const std::vector<std::string>& more) {
  const GateEntry& e = *c.entry;
  MailDestination dest{};
  std::snprintf(dest.name, sizeof dest.name, "%s", to[0].c_str());
  std::snprintf(dest.link.address, sizeof dest.link.address, "%s", to[0].c_str());
  std::string subject = field(c.m->header.subject, sizeof c.m->header.subject);
  gate_ftn_header_clean(&subject);
  std::snprintf(dest.link.subject, sizeof dest.link.subject, "%s", subject.c_str());
  dest.link.style = uint8_t((e.flags & 0x01) << 1);
  dest.link.part_limit = e.part_limit;
  dest.link.account_mask = e.account_mask;
  QueueNode* q = q_new_mail_queue(&dest);
  if (!q) return false;

  size_t at = c.sender.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : c.sender.substr(at + 1);
  if (!append_mail(q, c.sender.substr(0, at), domain, to[0])) return false;
  for (size_t i = 1; i < to.size(); ++i) q_add_text_record(q, to[i].c_str());
  for (const std::string& a : more) q_add_text_record(q, a.c_str());

  uint32_t crash = 0;
  if ((c.m->attributes & MSG_ATTR_CRA) && gate_netmail_enabled(c.m->orig)) crash = Q_ADD_CRASH;
  constexpr uint32_t kWorkFlags = Q_ADD_DELETE | Q_ADD_QUEUE | Q_ADD_PLAIN_TEXT | Q_ADD_TEMPORARY | Q_ADD_FORWARDED;
  if (c.multipart) {
    // One mail of joined files: the text, then per file a part header and
    // the file (encoded by the mail sender), then the closing delimiter.
    if (!q_add_files(q, work.c_str(), nullptr, kWorkFlags | Q_ADD_MAIL_SPECIAL | crash)) return false;
    constexpr uint32_t kPartFlags = Q_ADD_DELETE | Q_ADD_QUEUE | Q_ADD_PLAIN_TEXT | Q_ADD_TEMPORARY;
    unsigned long b = c.work_number;
    for (const Attachment& a : c.files) {
      std::string name = part_name(a.path);
      char head[600];
      std::snprintf(head, sizeof head,
                    "\n--=_%lu.gate.kov_=\nContent-Type: application/octet-stream; name=\"%s\"\n"
                    "Content-Transfer-Encoding: Base64\nContent-Disposition: inline; filename=\"%s\"\n\n",
                    b, name.c_str(), name.c_str());
      std::string part = write_part_file(head);
      if (part.empty() || !q_add_files(q, part.c_str(), nullptr, kPartFlags | Q_ADD_MAIL_SPECIAL | crash)) {
        if (!part.empty()) fio_delete_name(part.c_str());
        return true;  // the text is queued; its mark waits for files that never go
      }
      q_add_files(q, a.path.c_str(), nullptr, Q_ADD_QUEUE | Q_ADD_MAIL_SPECIAL | a.treatment | crash);
    }
    char tail[64];
    std::snprintf(tail, sizeof tail, "\n--=_%lu.gate.kov_=--\n", b);
    std::string closing = write_part_file(tail);
    if (closing.empty() || !q_add_files(q, closing.c_str(), nullptr, kPartFlags | Q_ADD_FORWARDED | crash)) {
      if (!closing.empty()) fio_delete_name(closing.c_str());
      return true;
    }
    mark_after_send(q, c);
    return true;
  }
  if (!q_add_files(q, work.c_str(), nullptr, kWorkFlags | crash)) return false;

  if (c.m->attributes & MSG_ATTR_FIL) {
    // Entry flag bit 1 lets files go along; each goes as an attachment
    // mail of its own behind the text, encoded by the entry's choice.
    if (!(e.flags & 0x02)) {
      log_msg(LOG_SESSION, TXT_ATTACH_NOT_SENT, c.where.c_str());
    } else {
      for (const Attachment& a : c.files) q_add_files(q, a.path.c_str(), nullptr, Q_ADD_QUEUE | a.treatment | crash);
    }
  }
  mark_after_send(q, c);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces.

const char* gate_ftn_encoding(uint8_t settings_flags, bool eight_bit) {
  unsigned choice = settings_flags & GATE_BODY_ENCODING_MASK;
  if (choice == 2) return "quoted-printable";
  if (!eight_bit) return "7bit";
  return choice == 0 ? "8bit" : "quoted-printable";
}

std::string gate_ftn_tzutc(const char* value) {
  if (!value) return std::string();
  std::string v = value;
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  char sign = '+';
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    sign = v[0];
    v = v.substr(1);
  }
  if (v.size() != 4) return std::string();
  for (char ch : v)
    if (ch < '0' || ch > '9') return std::string();
  if ((v[2] - '0') * 10 + (v[3] - '0') > 59) return std::string();
  return std::string(1, sign) + v;
}

namespace {

// The moment of an FTN date text in local time (its fields normalised in
// *t); false when the text is no date.
bool ftn_date_time(const char* ftn_date, struct tm* t, time_t* when) {
  if (!ftn_date) return false;
  char text[MSG_DATE_SIZE + 1];
  std::snprintf(text, sizeof text, "%s", ftn_date);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char mon[4] = {};
  if (std::sscanf(text, "%d %3s %d %d:%d:%d", &day, mon, &year, &hour, &minute, &second) != 6) return false;
  int month = -1;
  for (int i = 0; i < 12; ++i)
    if (strcasecmp(mon, kMonths[i]) == 0) month = i;
  if (month < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60 || year < 0)
    return false;
  if (year < 80)
    year += 2000;
  else if (year < 100)
    year += 1900;
  *t = tm{};
  t->tm_mday = day;
  t->tm_mon = month;
  t->tm_year = year - 1900;
  t->tm_hour = hour;
  t->tm_min = minute;
  t->tm_sec = second;
  t->tm_isdst = -1;
  *when = mktime(t);
  return *when != time_t(-1);
}

}  // namespace

std::string gate_ftn_date(const char* ftn_date, const std::string& offset) {
  struct tm t {};
  time_t when;
  if (!ftn_date_time(ftn_date, &t, &when)) return std::string();
  // mktime normalised the fields; the weekday comes with them.
  return format_date(t, offset.empty() ? local_offset(when) : offset);
}

bool gate_ftn_date_future(const char* ftn_date, time_t now) {
  struct tm t {};
  time_t when;
  return ftn_date_time(ftn_date, &t, &when) && when > now + 60;
}

std::string gate_ftn_date_of(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  return format_date(lt, local_offset(t));
}

void gate_ftn_header_clean(std::string* text) {
  if (!text) return;
  for (char& ch : *text)
    if ((unsigned char)ch < 0x20 || ch == 0x7F) ch = ' ';
}

std::string gate_ftn_local_part(const char* name, char blank_char) {
  static const char kBad[] = "<>{}[]\"(),;:@\\ ";
  char blank = blank_char;
  if ((unsigned char)blank <= ' ' || (unsigned char)blank > '}' || std::strchr(kBad, blank) || blank == '.')
    blank = '_';
  std::string out;
  for (const char* p = name ? name : ""; *p; ++p) {
    char ch = *p;
    if ((unsigned char)ch < '!' || (unsigned char)ch > '}' || std::strchr(kBad, ch)) ch = blank;
    if (ch == '.' && (out.empty() || out.back() == '.' || p[1] == '\0')) ch = blank;
    out.push_back(ch);
  }
  if (out.empty()) out.push_back(blank);
  return out;
}

std::string gate_ftn_quoted(const std::string& name) {
  std::string out;
  for (char ch : name) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

bool gate_ftn_header_line(const std::string& line, std::string* name, std::string* value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char ch = (unsigned char)line[i];
    if (ch <= ' ' || ch >= 0x7F) return false;
  }
  if (name) *name = line.substr(0, colon + 1);
  if (value) {
    size_t s = line.find_first_not_of(" \t", colon + 1);
    *value = s == std::string::npos ? std::string() : line.substr(s);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The body writer.

GateBodyWriter::GateBodyWriter(unsigned width, bool quoted_printable)
    : width_(width < 10 ? 10 : width), qp_(quoted_printable) {}

namespace {

bool is_tear(const std::string& l) { return l.compare(0, 3, "---") == 0; }
bool is_origin(const std::string& l) { return l.compare(0, 9, " * Origin") == 0 || l.compare(0, 9, " # Origin") == 0; }
bool is_seen_by(const std::string& l) { return l.compare(0, 7, "SEEN-BY") == 0; }

bool qp_escaped(unsigned char ch) { return ch == '=' || ch >= 0x80 || (ch < 0x20 && ch != '\t'); }

}  // namespace

void GateBodyWriter::line(const std::string& text) {
  if (ended_) return;
  if (!text.empty() && text[0] == '\x01') return;
  if (held_) {
    // A tear line before an origin line, or an origin line before SEEN-BY,
    // ends the text there.
    if ((is_tear(pending_) && is_origin(text)) || (is_origin(pending_) && is_seen_by(text))) {
      held_ = false;
      pending_.clear();
      ended_ = true;
      return;
    }
    held_ = false;
    std::string p;
    p.swap(pending_);
    emit(p);
  }
  if (is_tear(text) || is_origin(text)) {
    pending_ = text;
    held_ = true;
    return;
  }
  emit(text);
}

void GateBodyWriter::finish() {
  if (held_ && !ended_) emit(pending_);
  held_ = false;
  pending_.clear();
  ended_ = true;
}

std::string GateBodyWriter::take() {
  std::string s;
  s.swap(out_);
  return s;
}

void GateBodyWriter::emit(const std::string& text) {
  if (!qp_) {
    // Wrapped at the last blank inside the width, else cut at the width.
    size_t start = 0;
    while (text.size() - start > width_) {
      size_t cut = text.rfind(' ', start + width_);
      if (cut == std::string::npos || cut <= start) {
        out_.append(text, start, width_);
        start += width_;
      } else {
        out_.append(text, start, cut - start);
        start = cut + 1;
      }
      out_.push_back('\n');
    }
    out_.append(text, start, std::string::npos);
    out_.push_back('\n');
    return;
  }
  // Quoted-printable: encoded lines stay within the width and within 76
  // characters with their soft break.
  const size_t limit = width_ < 75 ? width_ : 75;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char ch = (unsigned char)text[i];
    char enc[4];
    bool last = i + 1 == text.size();
    if (qp_escaped(ch) || (last && (ch == ' ' || ch == '\t')))
      std::snprintf(enc, sizeof enc, "=%02x", ch);
    else
      enc[0] = char(ch), enc[1] = 0;
    size_t n = std::strlen(enc);
    if (cur.size() + n > limit) {
      out_ += cur;
      out_ += "=\n";
      cur.clear();
    }
    cur.append(enc, n);
  }
  out_ += cur;
  out_.push_back('\n');
}

// ---------------------------------------------------------------------------
// The conversion.

namespace {

// A new work file in the temporary directory; its number in c.
FileHandle* create_work(Conversion& c, char* work) {
  FileHandle* out = nullptr;
  for (int tries = 0; tries < 5 && !out; ++tries) {
    c.work_number = fio_temp_name(work, g_cfg.temp_dir);
    out = fio_open(static_cast<const char*>(work), "n+bCs");
  }
  return out;
}

// The outbound rules' verdict as the conversion's result; -1 goes on.
int rules_result(Conversion& c, const char* origin) {
  RuleVerdict verdict = outbound_rules(c, origin);
  if (verdict == RULE_LEAVE) return 0;
  if (verdict == RULE_CONSUME) {
    mark_now(c);
    return 2;
  }
  return -1;
}

// The settings' Internet set, when translation is on and it loads.
void load_inet_set(Conversion& c) {
  c.sets.translate = (c.w.settings.flags & GATE_TRANSLATE) != 0;
  if (c.sets.translate &&
      cpage_load(CPAGE_TO_UNICODE | CPAGE_REVERSE, nullptr, c.w.settings.inet_charset, &c.sets.inet) != 1)
    c.sets.translate = false;
}

// The Message-ID of a message before its MSGID is read.
std::string default_message_id(const Conversion& c) {
  const MessageRecord* m = c.m;
  std::string id = std::string("<") + std::to_string(m->orig.zone) + "." + std::to_string(m->orig.net) + "." +
                   std::to_string(m->orig.node) + "." + std::to_string(m->orig.point) + ".kovgate." +
                   std::to_string((unsigned long)std::time(nullptr)) + "." + std::to_string(unique_number()) +
                   c.sender_domain + ">";
  std::string rev;
  if ((c.w.settings.flags2 & GATE2_REVERSIBLE_IDS) && gate_message_id(&rev, nullptr, *m, 0)) id = rev;
  return id;
}

// After the top of the text: the default source set, and the body's
// content type.
std::string content_type(Conversion& c) {
  if (c.sets.translate && !c.sets.source_named) {
    Charset cs{};
    if (cpage_load(CPAGE_TO_UNICODE, nullptr, c.w.settings.ftn_out_charset, &cs) == 1) c.sets.source = cs;
  }
  if (c.sets.translate) return "text/plain; charset=\"" + charset_name(c.sets.inet) + "\"";
  if (c.iso_charset) return "text/plain; charset=iso-8859-" + std::to_string(c.iso_charset);
  return "text/plain; charset=us-ascii";
}

// ---------------------------------------------------------------- news articles

// The articles made in this scan, per news server: an echomail message
// cross-posted to several gated groups of one server becomes one article
// that names them all.
struct NewsArticle {
  uint32_t msgid_crc;
  uint32_t work_number;
  QueueNode* queue;
  std::string path;        // the work file
  std::string message_id;  // its Message-ID value
  std::string groups;      // its Newsgroups value
};
struct NewsTable {
  const NewsServerRecord* server;
  std::vector<NewsArticle> articles;
};
std::mutex g_news_table_lock;
std::vector<NewsTable> g_news_tables;

std::vector<NewsArticle>& news_articles(const NewsServerRecord* server) {
  for (NewsTable& t : g_news_tables)
    if (t.server == server) return t.articles;
  g_news_tables.push_back(NewsTable{server, {}});
  g_news_tables.back().articles.reserve(500);
  return g_news_tables.back().articles;
}

bool group_listed(const std::string& groups, const std::string& group) {
  size_t at = 0;
  while (at <= groups.size()) {
    size_t end = groups.find(',', at);
    if (end == std::string::npos) end = groups.size();
    std::string g = groups.substr(at, end - at);
    while (!g.empty() && g.front() == ' ') g.erase(g.begin());
    while (!g.empty() && g.back() == ' ') g.pop_back();
    if (strcasecmp(g.c_str(), group.c_str()) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Rewrites the article's "Newsgroups:" line with the new list: a copy
// under a temporary name beside it, synced, renamed over it, so that the
// queued file is always whole.
bool rewrite_groups(const std::string& path, const std::string& groups) {
  FileHandle* in = fio_open(path.c_str(), "rbCs");
  if (!in) return false;
  std::string dir = path.substr(0, path.rfind('/') + 1);
  char tmp[CFG_PATH_SIZE + 32];
  FileHandle* out = nullptr;
  for (int tries = 0; tries < 5 && !out; ++tries) {
    fio_temp_name(tmp, dir.c_str());
    out = fio_open(static_cast<const char*>(tmp), "n+bCs");
  }
  if (!out) {
    fio_close(in);
    return false;
  }
  bool ok = true, done = false;
  std::vector<char> buf(kLineMax + 2);
  while (!done && ok) {
    char* l = fio_gets(std::span<char>(buf.data(), buf.size()), in);
    if (!l) break;
    std::string line = l;
    if (line == "\n") {
      ok = write_str(out, line);
      break;
    }
    if (starts_ci(line, "Newsgroups:")) {
      line = std::string(kStdNames[H_NEWSGROUPS]) + " " + groups + "\n";
      done = true;
    }
    ok = write_str(out, line);
  }
  ok = ok && fio_copy_stream(in, out) == 0;
  fio_close(in);
  ok = fio_sync(out) == 0 && ok;
  if (fio_close(out) != 0) ok = false;
  if (!ok || ::rename(tmp, path.c_str()) != 0) {
    fio_delete_name(tmp);
    return false;
  }
  return true;
}

// The work file of a news article: "Path:", the standard headers, the
// extra lines, the FTN names, the MIME lines, the body.
bool write_article(Conversion& c, FileHandle* out, const std::string& encoding, const std::string& path_name,
                   const char* origin) {
  bool has_path = false;
  for (const std::string& l : c.extra) has_path = has_path || strcasecmp(line_name(l).c_str(), "Path:") == 0;
  // A server takes an article without a path; a batch reader does not.
  bool ok = has_path || fio_printf(out, "Path: %s!not-for-mail\n", path_name.c_str()) >= 0;
  for (int i = H_NEWSGROUPS; i <= H_ORG; ++i) {
    if (c.value[i].empty()) continue;
    std::string v = encoded(c, c.value[i], i == H_FROM || i == H_TO);
    const char* name = i == H_REPLY ? "References:" : kStdNames[i];
    ok = ok && fio_printf(out, "%s %s\n", name, v.c_str()) >= 0;
  }
  for (const std::string& l : c.extra) {
    std::string n = line_name(l);
    if (strcasecmp(n.c_str(), "BCC:") == 0 || strcasecmp(n.c_str(), "Gw-BCC:") == 0) continue;
    ok = ok && fio_printf(out, "%s\n", l.c_str()) >= 0;
  }
  std::string from = field(c.m->header.from, sizeof c.m->header.from);
  gate_ftn_header_clean(&from);
  ok = ok && fio_printf(out, "X-Fido-From: %s, %s\n", from.c_str(), origin) >= 0;
  if (c.m->flags & MSGF_ECHO) {
    std::string to = field(c.m->header.to, sizeof c.m->header.to);
    gate_ftn_header_clean(&to);
    ok = ok && fio_printf(out, "X-Fido-To: %s\n", to.c_str()) >= 0;
  }
  ok = ok && fio_printf(out, "%s %s\n%s %s\n", kStdNames[H_MIME], c.value[H_MIME].c_str(), kStdNames[H_CTYPE],
                        c.value[H_CTYPE].c_str()) >= 0;
  if (encoding != "7bit") ok = ok && fio_printf(out, "Content-Transfer-Encoding: %s\n", encoding.c_str()) >= 0;
  ok = ok && fio_putc('\n', out) != EOF;
  return ok && write_body(c, out, encoding);
}

// Echomail of a news area becomes an article in the area's route queue.
int convert_news(Conversion& c, GateConfig* cfg, bool* queued) {
  MessageRecord* m = c.m;
  const GateEntry& e = *c.entry;
  NewsAreaRecord* area = e.news_area;
  if (!area || !area->server || !area->newsgroup || !area->newsgroup[0]) return 0;
  c.value[H_MIME] = "1.0";
  c.value[H_MAILER] = kMailer;
  c.value[H_NEWSGROUPS] = area->newsgroup;
  c.value[H_ORG] = field(g_cfg.system_name, sizeof g_cfg.system_name);
  gate_ftn_header_clean(&c.value[H_NEWSGROUPS]);
  gate_ftn_header_clean(&c.value[H_ORG]);
  if (area->second_name && area->second_name[0]) c.value[H_TO] = area->second_name;
  gate_ftn_header_clean(&c.value[H_TO]);

  std::string sender_text = c.w.news_sender ? c.w.news_sender : "";
  if (sender_text.find('@') == std::string::npos) sender_text += "@";
  const GateEntry* linked =
      area->entry_index != GATE_NO_ENTRY && area->entry_index < cfg->entry_count ? &cfg->entries[area->entry_index]
                                                                                 : nullptr;
  if (!c.value[H_TO].empty() &&
      (!linked || gate_entry_kind(*linked) == GATE_KIND_LIST || gate_entry_kind(*linked) == GATE_KIND_ROBOT)) {
    log_msg(LOG_DETAIL, TXT_NEWS_TO_REFUSED, c.where.c_str(), c.value[H_TO].c_str());
    return 0;
  }
  if (linked)
    c.sender_domain = gate_ftn_to_domain(*linked, m->orig, sender_text.c_str());
  else
    c.sender_domain = sender_text + field(area->server->domain, sizeof area->server->domain);

  std::string from_name = field(m->header.from, sizeof m->header.from);
  gate_ftn_header_clean(&from_name);
  std::string local_part = gate_ftn_local_part(from_name.c_str(), c.w.settings.blank_char);
  bool high = false;
  for (unsigned char ch : from_name) high = high || ch >= 0x80;
  c.value[H_FROM] =
      "\"" + (high ? from_name : gate_ftn_quoted(from_name)) + "\" <" + local_part + c.sender_domain + ">";
  c.sender = local_part + c.sender_domain;

  load_inet_set(c);
  c.value[H_MSGID] = default_message_id(c);
  std::string subject = field(m->header.subject, sizeof m->header.subject);
  gate_ftn_header_clean(&subject);
  c.value[H_SUBJECT] = subject.empty() ? "-----" : subject;

  read_top(c);
  c.value[H_NEWSGROUPS] = area->newsgroup;
  gate_ftn_header_clean(&c.value[H_NEWSGROUPS]);
  c.value[H_CTYPE] = content_type(c);
  {
    // A date a reader's server would take for the future, or none, is
    // now: servers refuse articles from the future.
    std::string date = gate_ftn_date(m->header.date, c.tz);
    time_t now = std::time(nullptr);
    bool future = gate_ftn_date_future(m->header.date, now);
    c.value[H_DATE] = date.empty() || future ? gate_ftn_date_of(now) : date;
  }
  std::string encoding = gate_ftn_encoding(c.w.settings.flags, c.eight_bit);

  char origin[32];
  addr_format(origin, m->orig);
  if (int r = rules_result(c, origin); r >= 0) return r;

  const std::string group = c.value[H_NEWSGROUPS];
  std::lock_guard<std::mutex> hold(g_news_table_lock);
  std::vector<NewsArticle>& table = news_articles(area->server);
  if (c.has_msgid) {
    for (NewsArticle& a : table) {
      if (a.msgid_crc != c.msgid_crc || a.message_id != c.value[H_MSGID]) continue;
      // The same message in another group of this server: one article.
      if (!group_listed(a.groups, group)) {
        std::string groups = a.groups + "," + group;
        if (!rewrite_groups(a.path, groups)) return 0;
        a.groups = groups;
      }
      mark_after_send(a.queue, c);
      log_msg(LOG_DETAIL, TXT_NEWS_GATED, c.where.c_str(), kStdNames[H_NEWSGROUPS], a.groups.c_str());
      *queued = true;
      return 0;
    }
  }

  char work[CFG_PATH_SIZE + 32];
  FileHandle* out = create_work(c, work);
  if (!out) return 0;
  bool ok = write_article(c, out, encoding, news_path_name(cfg, area->server), origin);
  ok = fio_sync(out) == 0 && ok;
  if (fio_close(out) != 0) ok = false;
  QueueNode* q = ok ? q_new_route_queue(const_cast<GateEntry*>(&e)) : nullptr;
  constexpr uint32_t kWorkFlags = Q_ADD_DELETE | Q_ADD_QUEUE | Q_ADD_PLAIN_TEXT | Q_ADD_TEMPORARY;
  if (!q || !q_add_files(q, work, nullptr, kWorkFlags)) {
    fio_delete_name(work);
    return 0;
  }
  mark_after_send(q, c);
  if (c.has_msgid) table.push_back(NewsArticle{c.msgid_crc, c.work_number, q, work, c.value[H_MSGID], group});
  log_msg(LOG_DETAIL, TXT_NEWS_GATED, c.where.c_str(), kStdNames[H_FROM], c.value[H_FROM].c_str());
  *queued = true;
  return 0;
}

// The conversion; *queued tells whether a mail was queued.
int convert(MessageRecord* m, int entry_no, bool* queued) {
  *queued = false;
  GateConfig* cfg = gate_cfg_acquire();
  if (!m || !m->file || entry_no < 1 || entry_no > cfg->entry_count) return 0;
  Conversion c;
  c.m = m;
  c.entry = &cfg->entries[entry_no - 1];
  c.kind = gate_entry_kind(*c.entry);
  c.where = msg_where(*m);
  gate_work_init(&c.w, *cfg);
  if (c.entry->overrides) gate_apply_overrides(&c.w, *c.entry->overrides);
  const GateEntry& e = *c.entry;

  if (c.kind == GATE_KIND_NEWS) return convert_news(c, cfg, queued);
  if (c.kind == GATE_KIND_ROBOT) return 0;
  c.value[H_MIME] = "1.0";
  c.value[H_MAILER] = kMailer;

  // Recipient and sender domain.
  c.sender_domain = gate_ftn_to_domain(e, m->orig, "@");
  std::string to_name = field(m->header.to, sizeof m->header.to);
  std::string from_name = field(m->header.from, sizeof m->header.from);
  gate_ftn_header_clean(&to_name);
  gate_ftn_header_clean(&from_name);
  std::string local = field(e.local_name, std::strlen(e.local_name));
  if (c.kind == GATE_KIND_INET_LIST) {
    c.value[H_TO] = e.sender_address;
  } else if (c.kind == GATE_KIND_LIST) {
    c.value[H_TO] = std::string(e.full_name) + " <" + local + c.sender_domain + ">";
  } else if (to_name.find('@') != std::string::npos) {
    c.value[H_TO] = to_name;
  } else if (!is_gateway_name(to_name.c_str(), c.w)) {
    return 0;
  }
  gate_ftn_header_clean(&c.value[H_TO]);

  // From.
  std::string display, local_part;
  if (c.kind == GATE_KIND_USER) {
    display = e.full_name;
    local_part = local;
  } else if (c.kind == GATE_KIND_INET_LIST || c.kind == GATE_KIND_LIST) {
    display = from_name;
    local_part = local;
  } else {
    display = from_name;
    local_part = gate_ftn_local_part(from_name.c_str(), c.w.settings.blank_char);
  }
  gate_ftn_header_clean(&display);
  gate_ftn_header_clean(&local_part);
  bool high = false;
  for (unsigned char ch : display) high = high || ch >= 0x80;
  c.value[H_FROM] = "\"" + (high ? display : gate_ftn_quoted(display)) + "\" <" + local_part + c.sender_domain + ">";
  {
    std::string addr = local_part + c.sender_domain;
    c.sender = addr;
  }

  // Sets, encoding, date, ids.
  load_inet_set(c);
  c.value[H_MSGID] = default_message_id(c);
  std::string subject = field(m->header.subject, sizeof m->header.subject);
  gate_ftn_header_clean(&subject);
  c.value[H_SUBJECT] = subject;

  read_top(c);
  c.value[H_CTYPE] = content_type(c);
  {
    std::string date = gate_ftn_date(m->header.date, c.tz);
    c.value[H_DATE] = date.empty() ? gate_ftn_date_of(std::time(nullptr)) : date;
  }
  std::string encoding = gate_ftn_encoding(c.w.settings.flags, c.eight_bit);

  char origin[32];
  addr_format(origin, m->orig);
  if (int r = rules_result(c, origin); r >= 0) return r;

  // Recipients.
  std::vector<std::string> to, more;
  for (const std::string& a : addresses(c.value[H_TO])) {
    if (mbox_address_ok(a.c_str()) && a.size() < sizeof(MailLink::address))
      to.push_back(a);
    else
      log_msg(LOG_ERROR, TXT_BAD_ADDRESS, a.c_str(), c.where.c_str());
  }
  for (const std::string& l : c.extra) {
    if (!is_cc_name(line_name(l))) continue;
    for (const std::string& a : addresses(line_value(l))) {
      if (mbox_address_ok(a.c_str()))
        more.push_back(a);
      else
        log_msg(LOG_ERROR, TXT_BAD_ADDRESS, a.c_str(), c.where.c_str());
    }
  }
  if (c.kind != GATE_KIND_LIST && to.empty()) {
    log_msg(LOG_ERROR, TXT_NO_RECIPIENT, c.where.c_str());
    return 0;
  }
  if (!mbox_address_ok(c.sender.c_str())) {
    log_msg(LOG_ERROR, TXT_BAD_ADDRESS, c.sender.c_str(), c.where.c_str());
    return 0;
  }

  // The files that go along, and whether as parts of the mail: entry
  // flag bit 1 lets files go, multipart needs bit 0 clear (base64) and
  // the settings' leave.
  if ((m->attributes & MSG_ATTR_FIL) && (e.flags & 0x02)) {
    c.files = attachments(c);
    c.multipart = !c.files.empty() && !(e.flags & 0x01) && (c.w.settings.flags & GATE_MULTIPART);
  }

  // The work file.
  char work[CFG_PATH_SIZE + 32];
  FileHandle* out = create_work(c, work);
  if (!out) return 0;
  bool ok = write_headers(c, out, gate_entry_account(e), encoding, origin) && write_body(c, out, encoding);
  ok = fio_sync(out) == 0 && ok;
  if (fio_close(out) != 0) ok = false;
  if (!ok) {
    fio_delete_name(work);
    return 0;
  }

  if (c.kind == GATE_KIND_LIST) {
    gate_ftn_list_post(e, work, c.sender_domain.c_str());
    fio_delete_name(work);
    return 0;
  }
  if (!queue_mail(c, work, to, more)) {
    // What was queued before the failure finds no file and sends nothing.
    fio_delete_name(work);
    return 0;
  }
  log_msg(LOG_DETAIL, TXT_GATED, c.where.c_str(), kStdNames[H_TO], c.value[H_TO].c_str());
  *queued = true;
  // With flags2 bit 2 the message would leave its packet at once, before
  // its mail was sent: it stays, is marked sent after sending, and the
  // next scan drops it as a sent message.
  return 0;
}

}  // namespace

int gate_ftn_to_inet(MessageRecord* m, int entry) {
  bool queued;
  return convert(m, entry, &queued);
}


// ---------------------------------------------------------------------------
// Packets queued for the gateway.

int gate_packet_msg_cb(MessageRecord* m, const FtnAddr&, void*) {
  if (!m) return 0;
  if (m->attributes & MSG_ATTR_SNT) return 1;
  int entry = gate_route_ftn(*m, 0);
  if (entry > 0 && (m->flags & MSGF_P2K)) {
    // A P2K message has no sent mark: gated, it would be gated again in
    // every scan until its packet goes. It stays for the tosser.
    log_msg(LOG_ERROR, TXT_P2K_NOT_GATED, msg_where(*m).c_str());
    return 0;
  }
  if (entry > 0) return gate_ftn_to_inet(m, entry) == 2 ? 1 : 0;
  if (entry < 0) return 0;
  std::string from = field(m->header.from, sizeof m->header.from);
  const char* packet = m->packet_path ? util_path_basename(m->packet_path) : "";
  if (m->flags & MSGF_ECHO) {
    log_msg(LOG_TRACE, TXT_NO_ENTRY_ECHO, static_cast<unsigned long>(m->number), packet, m->area ? m->area : "",
            from.c_str());
  } else {
    std::string to = field(m->header.to, sizeof m->header.to);
    log_msg(LOG_TRACE, TXT_NO_ENTRY_NETMAIL, static_cast<unsigned long>(m->number), packet, from.c_str(),
            to.c_str());
  }
  return 0;
}

namespace {

bool is_packet_file(const QueueFile& f) {
  if (f.flags & QF_PACKET) return true;
  if (util_wild_match(util_path_basename(f.path.c_str()), "*.pkt")) return true;
  return f.has_name && util_wild_match(f.name.c_str(), "*.pkt");
}

}  // namespace

void gate_scan_queued_packets() {
  GateConfig* cfg = gate_cfg_acquire();
  if (cfg->aka_count == 0 || cfg->entry_count == 0) return;
  std::vector<QueueNode*> nodes;
  q_list_lock();
  for (QueueNode* q = g_queue_list; q; q = q->next)
    if (q->node && q->node->aka_count > 0 && q->node->akas && gate_is_own_aka(q->node->akas[0])) nodes.push_back(q);
  q_list_unlock();
  for (QueueNode* q : nodes) {
    q_behind_wait(q);
    FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "+bCs");
    if (!f) continue;
    QueueRecord* head = q_read_chain(f);
    fio_close(f);
    bool run_actions = false;
    for (QueueRecord* r = head; r; r = r->next) {
      uint8_t type = q_record_type(*r);
      if (type == QR_FILE) {
        run_actions = false;
        if ((r->file.flags & QF_HOLD) || !is_packet_file(r->file)) continue;
        pkt_filter(r->file.path.c_str(), gate_packet_msg_cb, 1, nullptr);
        // Every message went: what was to follow the packet's sending
        // (its flow-file line, its deletion) is due now.
        run_actions = !fio_exists_name(r->file.path.c_str()) && !(g_cfg.debug_flags & 0x04);
      } else if (type == QR_ACTION && run_actions) {
        q_run_action(r->action);
      }
    }
    q_free_chain(head);
    q->flags |= QN_FINISHED;
  }
  std::lock_guard<std::mutex> hold(g_news_table_lock);
  g_news_tables.clear();
}

// ---------------------------------------------------------------------------
// Return notices.

namespace {

// The notice's text, CR line ends.
std::string notice_text(MessageRecord* m, const HdrRuleSet& item) {
  std::string text;
  FileHandle* t = item.text && item.text[0] ? fio_open(item.text, "rbCs") : nullptr;
  if (t) {
    std::vector<char> buf(4096);
    while (fio_gets(std::span<char>(buf.data(), buf.size()), t)) {
      std::string l = buf.data();
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      text += l + "\r";
      if (text.size() > 65536) break;
    }
    fio_close(t);
  } else {
    text = msg(TXT_RETURN_NO_TEXT);
  }
  char orig[32], dest[32];
  addr_format(orig, m->orig);
  addr_format(dest, m->dest);
  std::string from = field(m->header.from, sizeof m->header.from);
  std::string to = field(m->header.to, sizeof m->header.to);
  std::string subject = field(m->header.subject, sizeof m->header.subject);
  text += "\r========\r\r";
  text += msg(TXT_RETURN_FROM) + " " + from + ", " + orig + "\r";
  text += msg(TXT_RETURN_TO) + " " + to + ", " + dest + "\r";
  text += msg(TXT_RETURN_SUBJECT_LABEL) + " " + subject + "\r\r";
  // The quoted message: its kludges shown with '@' for the ^A, so that
  // its INTL, MSGID and point lines never steer the notice itself.
  fio_seek(m->file, text_begin(*m), SEEK_SET);
  TextReader r{m->file, text_begin(*m), text_end(*m)};
  std::string line, body;
  unsigned lines = 0;
  const bool limited = (item.options & 0x01) != 0;
  while (r.next(&line)) {
    if (!line.empty() && line[0] == '\x01') {
      line[0] = '@';
      text += line + "\r";
      continue;
    }
    if (limited && lines >= 10) continue;
    ++lines;
    body += line + "\r";
    if (body.size() > 65536) break;
  }
  return text + body;
}

bool write_notice(FileHandle* h, int form, const FtnAddr& from, const FtnAddr& to, MessageRecord* m,
                  const std::string& text) {
  std::string to_name = field(m->header.from, sizeof m->header.from);
  std::string subject = msg(TXT_RETURN_SUBJECT);
  uint32_t flags = MSG_ATTR_PVT | MSG_WF_PID;
  if (form == MSG_FORM_STORED) flags |= MSG_ATTR_LOCAL;
  if (!msg_write_header(form, h, "Kovaline", to_name.c_str(), &flags, subject.c_str(), nullptr, &from, &to,
                        nullptr))
    return false;
  if (form != MSG_FORM_P2K) return write_str(h, text) && fio_putc(0, h) != EOF;
  // P2K: the text goes through the converter from a file of its own.
  char tmp[CFG_PATH_SIZE + 32];
  FileHandle* t = nullptr;
  for (int i = 0; i < 5 && !t; ++i) {
    fio_temp_name(tmp, g_cfg.temp_dir);
    t = fio_open(static_cast<const char*>(tmp), "n+bCs");
  }
  if (!t) return false;
  bool ok = write_str(t, text) && fio_seek(t, 0, SEEK_SET) == 0 && msg_copy_text(t, h, MSG_FORM_P2K) == 1;
  fio_close(t);
  fio_delete_name(tmp);
  return ok;
}

}  // namespace

void gate_return_ftn(MessageRecord* m, const GateEntry& entry, const HdrRuleSet& item, char* work) {
  GateConfig* cfg = gate_cfg_acquire();
  if (!m || !m->file || entry.aka >= cfg->aka_count) return;
  (void)work;
  const FtnAddr gate = cfg->akas[entry.aka];
  std::string text = notice_text(m, item);
  unsigned mode = gate_entry_packet_mode(entry);
  if (mode == 0) {
    MsgNetmailDraft draft{};
    if (msg_netmail_begin(&draft) != 1) return;
    if (write_notice(draft.file, MSG_FORM_STORED, gate, m->orig, m, text))
      msg_netmail_commit(&draft);
    else
      msg_netmail_abort(&draft);
    return;
  }
  // A packet of its own in the inbound, written under a temporary name and
  // renamed when whole, so that the tosser never reads half of it.
  const bool secure = g_cfg.mailer_kind == 13 || (g_cfg.cycle_flags & 0x01);
  std::string dir = secure && g_cfg.secure_inbound_dir[0] ? g_cfg.secure_inbound_dir : g_cfg.inbound_dir;
  if (dir.empty()) return;
  if (dir.back() != '/') dir += '/';
  const char* ext = mode == 4 ? "p2k" : "pkt";
  char tmp[CFG_PATH_SIZE + 32];
  FileHandle* h = nullptr;
  for (int i = 0; i < 5 && !h; ++i) {
    fio_temp_name(tmp, dir.c_str());
    h = fio_open(static_cast<const char*>(tmp), "n+bCssb");
  }
  if (!h) return;
  const int format = mode >= 4 ? 3 : int(mode) - 1;
  bool ok = pkt_write_header(format, gate, m->orig, entry.password[0] ? entry.password : nullptr, h) == 0;
  ok = ok && write_notice(h, mode == 4 ? MSG_FORM_P2K : MSG_FORM_PACKED, gate, m->orig, m, text);
  if (mode != 4) ok = ok && fio_putc(0, h) != EOF && fio_putc(0, h) != EOF;
  ok = fio_sync(h) == 0 && ok;
  if (fio_close(h) != 0) ok = false;
  for (int i = 0; ok && i < 1000; ++i) {
    char name[CFG_PATH_SIZE + 32];
    std::snprintf(name, sizeof name, "%s%.8lx.%s", dir.c_str(), static_cast<unsigned long>(util_unique_next()), ext);
    if (fio_rename_noreplace(tmp, name) == 0) return;
    if (errno != EEXIST) break;
  }
  fio_delete_name(tmp);
}

// ---------------------------------------------------------------------------
// Mail of the gateway lists.

int gate_submit_cb(unsigned long spool, const GateEntry* list) {
  if (!list) return -1;
  std::string dir = g_cfg.work_dir;
  char dlv[CFG_PATH_SIZE + 32], text[CFG_PATH_SIZE + 32];
  std::snprintf(dlv, sizeof dlv, "%s%lx.dlv", dir.c_str(), spool);
  std::snprintf(text, sizeof text, "%s%lx.msg", dir.c_str(), spool);
  std::vector<std::string> lines;
  if (FileHandle* f = fio_open(static_cast<const char*>(dlv), "rbCs")) {
    std::vector<char> buf(512);
    while (lines.size() < 100000 && fio_gets(std::span<char>(buf.data(), buf.size()), f)) {
      std::string l = buf.data();
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      lines.push_back(l);
    }
    fio_close(f);
  }
  if (lines.size() < 2 || !mbox_address_ok(lines[1].c_str()) || lines[1].size() >= sizeof(MailLink::address))
    return -1;
  std::string subject;
  if (FileHandle* f = fio_open(static_cast<const char*>(text), "rbCs")) {
    std::vector<char> buf(512);
    while (fio_gets(std::span<char>(buf.data(), buf.size()), f)) {
      std::string l = buf.data();
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.empty()) break;
      if (starts_ci(l, "Subject:")) {
        subject = line_value(l).substr(0, 49);
        break;
      }
    }
    fio_close(f);
  } else {
    return -1;
  }
  gate_ftn_header_clean(&subject);
  MailDestination dest{};
  std::snprintf(dest.name, sizeof dest.name, "%s", lines[1].c_str());
  std::snprintf(dest.link.address, sizeof dest.link.address, "%s", lines[1].c_str());
  std::snprintf(dest.link.subject, sizeof dest.link.subject, "%s", subject.c_str());
  dest.link.style = uint8_t((list->flags & 0x01) << 1);
  dest.link.part_limit = list->part_limit;
  dest.link.account_mask = list->account_mask;
  QueueNode* q = q_new_mail_queue(&dest);
  if (!q) return -1;
  if (!append_mail(q, list->local_name ? list->local_name : "", gate_entry_domain(*list), lines[1])) return -1;
  for (size_t i = 2; i < lines.size(); ++i)
    if (mbox_address_ok(lines[i].c_str())) q_add_text_record(q, lines[i].c_str());
  if (!q_add_files(q, text, nullptr, MBOX_FORWARD_QFLAGS)) return -1;
  fio_delete_name(dlv);
  return 0;
}

// ---------------------------------------------------------------------------
// Hooks.

namespace {

int route_netmail(const MessageRecord& m) { return gate_route_ftn(m, 1); }

int convert_netmail(MessageRecord* m, FileHandle* h, int entry) {
  m->file = h;
  bool queued = false;
  int r = convert(m, entry, &queued);
  m->file = nullptr;
  return (queued || r == 2) ? 1 : 0;
}

}  // namespace

void gate_ftn_install() {
  g_msg_gate_hooks = MsgGateHooks{gate_netmail_enabled, route_netmail, convert_netmail};
  g_q_gate_scan_packets = gate_scan_queued_packets;
}
