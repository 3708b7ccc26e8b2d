/*
 * Decides which gateway entry takes a message in either direction, and translates addresses,
 * domains and message identifiers between FTN and Internet form. For Internet mail,
 * gate_route_inet sends To/CC addresses through score_entries and carries the strongest match so
 * far in an InetRoute. For FTN mail, gate_route_ftn walks the entries once and takes the first
 * exact match, else the first mask match. Both count entries from one, so that 0 means none. The
 * identifier functions keep no state between calls: gate_message_id and gate_reply_to_references
 * write ids that gate_msgid_from_message_id recognises by their prefix or their domain labels.
 */
#include "services/gate_route.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/wild.h"
#include "fido/msg.h"
#include "mailxport/hdr.h"
#include "services/gate_cfg.h"

namespace {

// ------------------------------------------------------------ texts

bool ieq(const std::string& a, const char* b) { return b != nullptr && strcasecmp(a.c_str(), b) == 0; }

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 0x7F may
  // be.
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

bool is_hex(char c) { return std::isxdigit(uint8_t(c)) != 0; }

// A text that may stand in a header or a kludge as it is: printable
// ASCII, no blanks.
bool header_safe(const std::string& s) {
  for (char c : s)
    if (uint8_t(c) <= 0x20 || uint8_t(c) >= 0x7f) return false;
  return !s.empty();
}

// "<...@...>" as an Internet Message-ID carried over.
bool is_angle_id(const std::string& s) {
  return s.size() >= 3 && s.front() == '<' && s.back() == '>' && s.find('@', 1) != std::string::npos &&
         s.find('@', 1) < s.size() - 1;
}

// The text before the last blank and the hexadecimal serial after it;
// false when the text does not end that way.
bool split_serial(const char* text, std::string* head, std::string* serial) {
  if (text == nullptr) return false;
  std::string t = text;
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
  // "2:5020/1042 1a2b3c4d" gives the head "2:5020/1042" and the serial "1a2b3c4d". A text that
  // ends in a blank is refused, and the outputs are written only on success.
  size_t blank = t.rfind(' ');
  if (blank == std::string::npos || blank + 1 >= t.size()) return false;
  for (size_t i = blank + 1; i < t.size(); ++i)
    if (!is_hex(t[i])) return false;
  *head = t.substr(0, blank);
  *serial = t.substr(blank + 1);
  return true;
}

std::string q_encode(const std::string& s) {
  // Room for three output bytes per input byte, as "=XX" needs, and one more, which also keeps the
  // buffer from being empty for an empty text.
  std::vector<char> out(3 * s.size() + 1);
  size_t n = hdr_q_encode(s.data(), out.data(), s.size());
  return std::string(out.data(), n);
}

std::string format_addr(const FtnAddr& a) {
  char buf[32];
  return addr_format(buf, a);
}

// "p<point>." (points only) "f<node>.n<net>.z<zone>".
std::string pfnz_labels(const FtnAddr& a) {
  // 2:5020/1042.7 becomes "p7.f1042.n5020.z2", and without the point "f1042.n5020.z2". The second
  // snprintf appends at n, which stays 0 when there is no point.
  char buf[64];
  int n = 0;
  if (a.point != 0) n = std::snprintf(buf, sizeof buf, "p%u.", unsigned(a.point));
  std::snprintf(buf + n, sizeof buf - size_t(n), "f%u.n%u.z%u", unsigned(a.node), unsigned(a.net), unsigned(a.zone));
  return buf;
}

// The Internet domain for Message-IDs of an address: the default FTN
// Internet domain for zones 1-6 and for addresses without domain, else the
// name of the address's domain. Empty when none is known.
std::string id_domain(const GateConfig& cfg, const FtnAddr& a, bool by_zone) {
  // a.domain counts from 1 into g_cfg.domains, 0 meaning none. With by_zone false the zone is not
  // looked at. An index out of range or a name that is not header_safe falls back to the default
  // domain.
  bool use_default = a.domain == 0 || (by_zone && a.zone >= 1 && a.zone <= 6);
  if (!use_default && g_cfg.domains != nullptr && a.domain <= g_cfg.domain_count) {
    std::string d = g_cfg.domains[a.domain - 1].name;
    if (header_safe(d)) return d;
  }
  return cfg.default_domain != nullptr ? cfg.default_domain : std::string();
}

// ------------------------------------------------------------ Internet side

struct InetRoute {
  // State shared by all passes over one message: the inputs stay fixed, while best, index and
  // remembered carry the result from one pass to the next.
  const GateConfig& cfg;
  const MailAccount* account;
  int addressed;
  const HdrNode* headers;
  std::string own_domain;  // the account's domain, lower case
  // Strength of the match held in index: 0 none, 1 address mask, 2 sub-domain, 3 domain, 4 full
  // address or list sender, 5 chosen by rules. It does not go down.
  int best;
  int index;
  std::string remembered;
  bool have_remembered;
};

// Whether an address of a From or "sender:" header equals `address`.
bool sender_header_has(const HdrNode* list, const char* address) {
  for (const HdrNode* h = list; h != nullptr; h = h->next) {
    bool from = h->kind == HDR_FROM, sender = h->name != nullptr && strncasecmp(h->name, "sender:", 7) == 0;
    if ((!from && !sender) || h->value == nullptr) continue;
    // hdr_address_list works on a writable buffer, so it gets a copy; the header list is read
    // again for other entries and passes.
    std::string copy = h->value;
    char** addrs = hdr_address_list(copy.data());
    bool hit = false;
    for (size_t i = 0; addrs != nullptr && addrs[i] != nullptr && !hit; ++i) hit = strcasecmp(addrs[i], address) == 0;
    std::free(addrs);
    if (hit) return true;
  }
  return false;
}

// "a.b.c" lies below "b.c"; "ab.c" and "b.c" itself do not. Both texts must already be lower case,
// since the comparison is exact.
bool ends_with_label(const std::string& domain, const std::string& tail) {
  // The tail must follow a "." inside the domain: a sub-domain of it.
  return domain.size() > tail.size() + 1 && domain.compare(domain.size() - tail.size(), tail.size(), tail) == 0 &&
         domain[domain.size() - tail.size() - 1] == '.';
}

int pfnz_score(const InetRoute& r, const GateEntry& e, const std::string& domain, const std::string& edomain) {
  if (!ends_with_label(domain, edomain) || domain == r.own_domain) return 0;
  FtnAddr a{};
  gate_parse_pfnz(domain.c_str(), &a);
  // All zeros after parsing means that the labels gave no FTN address, so there is nothing to hold
  // against the masks.
  if (a.zone == 0 && a.net == 0 && a.node == 0 && a.point == 0) return 0;
  std::string text = format_addr(a);
  std::string masks = e.address_masks != nullptr ? e.address_masks : "";
  size_t p = 0;
  while (p < masks.size()) {
    size_t end = masks.find(' ', p);
    if (end == std::string::npos) end = masks.size();
    std::string mask = masks.substr(p, end - p);
    // Masks are separated by blanks. Two blanks in a row yield an empty mask, which is skipped,
    // and one matching mask is enough.
    if (!mask.empty() && util_wild_match(text.c_str(), mask.c_str())) return 1;
    p = end + 1;
  }
  return 0;
}

// One pass over the entries for one local part and domain. `header` is
// the To/CC address of the pass (local@domain), or null.
void score_entries(InetRoute& r, const std::string& local, const std::string& domain, const std::string* header) {
  unsigned style = gate_addr_style(*r.account);
  // With an envelope recipient, local and domain come from it and may differ from the To/CC
  // address. Lists are compared with the header address, which is where a list's own address
  // stands.
  std::string current = header != nullptr ? *header : local + "@" + domain;
  for (unsigned i = 0; i < r.cfg.entry_count; ++i) {
    const GateEntry& e = r.cfg.entries[i];
    uint8_t kind = gate_entry_kind(e);
    if (gate_entry_account(e) != r.account) continue;
    // GE_SKIP_INET does not keep list entries out; they go on to be scored.
    if ((e.flags & GE_SKIP_INET) && kind != GATE_KIND_LIST) continue;
    std::string edomain = lower(gate_entry_domain(e));
    int score = 0;
    const GateOverrides* o = e.overrides;
    // Once a rule mode is set, rules that do not match rule the entry out. Matching rules in
    // choose mode give 5 and bypass the address tests below; in another mode they only let the
    // entry go on to them.
    if (o != nullptr && (o->override_flags & GO_RULE_MODE_MASK)) {
      if (!hdr_rules_match(o->settings.rule_count, o->rules, r.headers, 0)) continue;
      if (o->override_flags & GO_RULE_MODE_CHOOSE) score = 5;
    }
    bool local_hit = r.addressed || ieq(local, e.local_name);
    if (score == 0) switch (kind) {
        case GATE_KIND_USER:
          // A catch-all entry takes any local part and domain of its account, but only in address
          // style 0. The limits on r.best keep a first match of 4 from being replaced by another
          // 4.
          if (r.best <= 3 && ((local_hit && domain == edomain) || ((e.flags & GE_CATCH_ALL) && style == 0)))
            score = 4;
          break;
        case GATE_KIND_DOMAIN:
          if (r.best <= 2) {
            if (domain == edomain)
              score = 3;
            else if ((e.flags & GE_SUBDOMAINS) && ends_with_label(domain, edomain) && domain != r.own_domain)
              score = 2;
          }
          break;
        case GATE_KIND_INET_LIST:
          // Two ways to recognise list mail: it is addressed to the list itself, or it is
          // addressed to the entry's local name and the list stands in From or Sender. The
          // addressed mark does not count here.
          if (r.best <= 3 && e.sender_address != nullptr && e.sender_address[0] != '\0') {
            if (ieq(current, e.sender_address) ||
                (ieq(local, e.local_name) && sender_header_has(r.headers, e.sender_address)))
              score = 4;
          }
          break;
        case GATE_KIND_EXACT_DOMAIN:
          if (r.best <= 2 && domain == edomain) score = 3;
          break;
        case GATE_KIND_PFNZ:
          // The weakest match, tried only while nothing else has scored; a stronger entry further
          // on still replaces it.
          if (r.best == 0) score = pfnz_score(r, e, domain, edomain);
          break;
        case GATE_KIND_LIST:
        case GATE_KIND_ROBOT:
          if (r.best <= 3 && local_hit && domain == edomain) score = 4;
          break;
        default:
          break;
      }
    if (score == 0) continue;
    // The tests above let a score through only when it is at least r.best. For 1, 3 and 4 the
    // first entry keeps its place, while for 2 and 5 a later entry of equal score takes over.
    r.best = score;
    r.index = int(i);
    if (header != nullptr) {
      r.remembered = *header;
      r.have_remembered = true;
    }
  }
}

// Undoes the percent or bang form and splits at the last "@"; false when
// the address has none.
bool split_address(const char* text, const MailAccount& account, std::string* local, std::string* domain) {
  std::string a = text;
  gate_unhack_address(a.data(), account);
  // gate_unhack_address edits the characters in place, so the string's length has to be set again
  // from the terminating NUL before the search for "@".
  a.resize(std::strlen(a.c_str()));
  size_t at = a.rfind('@');
  if (at == std::string::npos) return false;
  *local = a.substr(0, at);
  *domain = lower(a.substr(at + 1));
  return true;
}

// ------------------------------------------------------------ FidoNet side

bool from_packet_with_area(const MessageRecord& m, const GateEntry& e) {
  // An echo message counts for a list or news entry only when it came in a packet and carries the
  // entry's area, compared without regard to case.
  return (m.flags & MSGF_ECHO) && (m.flags & MSGF_PACKET) && m.area != nullptr && e.area != nullptr &&
         strcasecmp(m.area, e.area) == 0;
}

// The origin must equal the entry's FTN address for each kind. After that, user, domain and PFNZ
// entries take only messages without the echo flag, and the list and news kinds only echo messages
// of their area.
bool exact_match(const MessageRecord& m, const GateEntry& e) {
  if (g_addr_cmp(m.orig, e.ftn_addr) != 0) return false;
  switch (gate_entry_kind(e)) {
    case GATE_KIND_INET_LIST:
    case GATE_KIND_EXACT_DOMAIN:
    case GATE_KIND_LIST:
    case GATE_KIND_NEWS:
      return from_packet_with_area(m, e);
    case GATE_KIND_USER:
      if (m.flags & MSGF_ECHO) return false;
      // With GE_FROM_NAME the sender's name must match too, compared over at most 36 characters;
      // an entry without a full name then matches nobody.
      return !(e.flags & GE_FROM_NAME) || (e.full_name != nullptr && strncasecmp(m.header.from, e.full_name, 36) == 0);
    case GATE_KIND_DOMAIN:
    case GATE_KIND_PFNZ:
      return !(m.flags & MSGF_ECHO);
    default:
      return false;
  }
}

// Splits the masks as pfnz_score does, but tests the message's origin. An entry without masks does
// not match.
bool masks_match(const MessageRecord& m, const GateEntry& e) {
  if (e.address_masks == nullptr) return false;
  std::string text = format_addr(m.orig);
  std::string masks = e.address_masks;
  for (size_t p = 0; p < masks.size();) {
    size_t end = masks.find(' ', p);
    if (end == std::string::npos) end = masks.size();
    std::string mask = masks.substr(p, end - p);
    if (!mask.empty() && util_wild_match(text.c_str(), mask.c_str())) return true;
    p = end + 1;
  }
  return false;
}

}  // namespace

int gate_route_inet(int addressed, std::string* to_text, const char* recipient, const MailAccount* account,
                    const HdrNode* headers) {
  const GateConfig* cfg = gate_cfg_acquire();
  if (cfg->aka_count == 0 || cfg->entry_count == 0 || account == nullptr) return 0;
  InetRoute r{*cfg, account, addressed, headers, lower(account->mail_domain), 0, -1, std::string(), false};

  std::string rlocal, rdomain;
  bool have_recipient = false;
  if (recipient != nullptr) {
    // hdr_bare_address cuts the address out in place, hence the copy. A recipient without "@"
    // leaves have_recipient false, and the To/CC addresses are scored instead.
    std::string copy = recipient;
    hdr_bare_address(copy.data());
    have_recipient = split_address(copy.c_str(), *account, &rlocal, &rdomain);
  }
  if (headers == nullptr) return 0;

  // One pass per To/CC address; without any, one pass with the account's
  // own domain.
  auto pass = [&](const char* header_addr) {
    // With a null address the local part stays empty and the domain is the account's own, unless
    // the envelope recipient fills both in. A header address without "@" is skipped, even when
    // there is a recipient.
    std::string local, domain, hlocal, hdomain;
    std::string remembered;
    const std::string* hp = nullptr;
    if (header_addr != nullptr) {
      if (!split_address(header_addr, *account, &hlocal, &hdomain)) return;
      remembered = hlocal + "@" + hdomain;
      hp = &remembered;
      local = hlocal;
      domain = hdomain;
    } else {
      domain = r.own_domain;
    }
    // The envelope recipient decides the scoring, while hp still names the header address, which
    // is what *to_text receives.
    if (have_recipient) {
      local = rlocal;
      domain = rdomain;
    }
    score_entries(r, local, domain, hp);
  };
  bool any_to = false;
  for (const HdrNode* h = headers; h != nullptr; h = h->next) {
    if (h->kind != HDR_TO_CC) continue;
    any_to = true;
    std::string copy = h->value != nullptr ? h->value : "";
    char** addrs = hdr_address_list(copy.data());
    // A To/CC header that holds no address is treated like a missing one, so that catch-all and
    // addressed mail can still find an entry.
    if (addrs == nullptr || addrs[0] == nullptr) {
      pass(nullptr);
    } else {
      // A score of 4 or 5 ends the walk over the addresses: a later address could not improve on
      // the first full match except by rules.
      for (size_t i = 0; addrs[i] != nullptr && r.best <= 3; ++i) pass(addrs[i]);
    }
    std::free(addrs);
  }
  if (!any_to) pass(nullptr);

  if (r.index < 0) return 0;
  if (r.have_remembered && to_text != nullptr) *to_text = r.remembered;
  return r.index + 1;
}

int gate_route_ftn(const MessageRecord& m, int from_netmail_folder) {
  const GateConfig* cfg = gate_cfg_acquire();
  // A held message from one of the system's own addresses stays where it is unless sending of held
  // mail is switched on.
  if ((m.attributes & MSG_ATTR_HLD) && addr_is_own_aka(m.orig) && !g_cfg.send_hold) return 0;
  int result = 0;
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    const GateEntry& e = cfg->entries[i];
    if (e.flags & GE_SKIP_FTN) continue;
    // The index is checked against aka_count before akas is read. The message must be addressed to
    // the very AKA that the entry uses.
    if (e.aka >= cfg->aka_count || g_addr_cmp(m.dest, cfg->akas[e.aka]) != 0) continue;
    uint8_t kind = gate_entry_kind(e);
    // An entry without a password accepts any origin. Otherwise the message must have come in a
    // packet with the same password, compared without regard to case.
    bool secure = e.password[0] == '\0' || (m.packet_password != nullptr && (m.flags & MSGF_PACKET) &&
                                            strcasecmp(m.packet_password, e.password) == 0);
    bool enabled;
    if (kind != GATE_KIND_NEWS) {
      // News entries depend on the news switch and on their node being selected for sending; the
      // other kinds on the queue switch, or on the message lying in the netmail folder.
      enabled = (g_cfg.queue_flags & 0x08) || from_netmail_folder;
    } else {
      const NewsAreaRecord* a = e.news_area;
      enabled = (g_cfg.cycle_flags & 0x08) && a != nullptr && a->node != nullptr &&
                (a->node->flags & NODE_SELECTED_SEND);
    }
    // Entry 4 gives 5 when the message may pass and -5 when it may not. A negative exact match
    // ends the search as well: later entries are not tried in its place.
    int value = secure && enabled ? int(i) + 1 : -(int(i) + 1);
    if (kind == GATE_KIND_PFNZ && result == 0 && masks_match(m, e)) {
      result = value;  // a mask match: a later exact match may replace it
      continue;
    }
    if (exact_match(m, e)) return value;
  }
  return result;
}

std::string gate_ftn_to_domain(const GateEntry& entry, const FtnAddr& addr, const char* separator) {
  const char* sep = separator != nullptr ? separator : "@";
  std::string sub = entry.subdomain != nullptr ? entry.subdomain : "";
  if (gate_entry_kind(entry) == GATE_KIND_PFNZ) sub = pfnz_labels(addr) + (sub.empty() ? "" : "." + sub);
  const MailAccount* a = gate_entry_account(entry);
  std::string domain = a != nullptr ? a->mail_domain : "";
  if (sub.empty()) return sep + domain;
  switch (a != nullptr ? gate_addr_style(*a) : 0) {
    case GATE_STYLE_PERCENT:
      return "%" + sub + sep + domain;
    case GATE_STYLE_BANG:
      return "!" + sub + sep + domain;
    default:
      return sep + sub + "." + domain;
  }
}

bool gate_message_id(std::string* out, const char* msgid, const MessageRecord& m, time_t when) {
  const GateConfig* cfg = gate_cfg_acquire();
  std::string domain = id_domain(*cfg, m.orig, true);
  if (msgid != nullptr) {
    std::string head, serial;
    if (!split_serial(msgid, &head, &serial)) return false;
    // An Internet Message-ID carried over as MSGID goes back as it was,
    // unless it holds what a header line must not.
    if (is_angle_id(head) && header_safe(head)) {
      *out = head;
      return true;
    }
    if (domain.empty()) return false;
    // The whole MSGID, serial included, is encoded behind the "MSGID_" prefix, so that
    // gate_msgid_from_message_id can restore it without looking at the domain.
    std::string text = msgid;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    *out = "<MSGID_" + q_encode(text) + "@" + domain + ">";
    return true;
  }
  if (domain.empty()) return false;
  if (when == 0) when = time(nullptr);
  struct tm tm {};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "_%y%m%d_%H%M%S_", &tm);
  uint32_t crc = 0xFFFFFFFFu;
  // The name and subject fields are fixed arrays; strnlen stops at their size if one is filled to
  // the end without a NUL.
  crc = util_crc32_update(m.header.from, strnlen(m.header.from, sizeof m.header.from), crc);
  crc = util_crc32_update(m.header.to, strnlen(m.header.to, sizeof m.header.to), crc);
  crc = util_crc32_update(m.header.subject, strnlen(m.header.subject, sizeof m.header.subject), crc);
  crc = ~crc;
  // Messages with the same names and subject in one second would share the
  // id made from them: the unique number keeps them apart. Ids of this
  // form map back to "no MSGID" whatever follows the prefix.
  char tail[48];
  // At most 28 bytes with the NUL: eight checksum digits, up to sixteen for the number, and the
  // separators.
  std::snprintf(tail, sizeof tail, "_%08lx.%lx@", static_cast<unsigned long>(crc),
                static_cast<unsigned long>(msg_unique_number()));
  *out = "<NOMSGID_" + q_encode(format_addr(m.orig)) + stamp + tail + domain + ">";
  return true;
}

bool gate_reply_to_references(std::string* out, const char* reply, const FtnAddr& addr) {
  std::string head, serial;
  if (!split_serial(reply, &head, &serial)) return false;
  if (is_angle_id(head) && header_safe(head)) {
    *out = head;
    return true;
  }
  const GateConfig* cfg = gate_cfg_acquire();
  std::string domain = id_domain(*cfg, addr, false);
  if (domain.empty()) return false;
  *out = "<" + lower(serial) + "@" + pfnz_labels(addr) + "." + domain + ">";
  return true;
}

int gate_msgid_from_message_id(const char* message_id, std::string* out) {
  if (message_id == nullptr || message_id[0] != '<') return 0;
  std::string id = message_id;
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r' || id.back() == '\n'))
    id.pop_back();
  size_t at = id.rfind('@');
  if (id.size() < 3 || id.back() != '>' || at == std::string::npos) return 0;
  if (strncasecmp(id.c_str() + 1, "NOMSGID", 7) == 0) return -1;
  if (strncasecmp(id.c_str() + 1, "MSGID", 5) == 0) {
    std::string text;
    // Index 6 is the first character after "<MSGID", normally the "_" of the prefix. It decodes to
    // a blank and is stripped below with any other leading blanks.
    for (size_t i = 6; i < at; ++i) {
      char c = id[i];
      if (c == '_') {
        c = ' ';
      } else if (c == '=' && i + 2 < at && is_hex(id[i + 1]) && is_hex(id[i + 2])) {
        // "=41" becomes "A". The bound i + 2 < at keeps an escape from reaching into the "@" and
        // the domain.
        c = char(std::strtoul(id.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      }
      // The MSGID goes into a kludge line: nothing decoded may end it.
      if (uint8_t(c) < 0x20 || c == 0x7f) c = ' ';
      text += c;
    }
    size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return 0;
    *out = text.substr(start);
    return 1;
  }
  FtnAddr a{};
  gate_parse_pfnz(id.c_str() + at + 1, &a);
  // Without a zone the domain holds no FTN labels, so the id has no FTN counterpart.
  if (a.zone == 0) return 0;
  std::string local = id.substr(1, at - 1);
  // Exactly eight hex digits are taken as a serial and go back unchanged but for case, which
  // undoes gate_reply_to_references.
  bool serial = local.size() == 8;
  for (char c : local) serial = serial && is_hex(c);
  char buf[16];
  if (serial) {
    *out = format_addr(a) + " " + lower(local);
    return 1;
  }
  // Any other local part stands for its checksum; the whole local part
  // counts, so that two ids that differ anywhere in it stay apart.
  uint32_t crc = util_crc32_update(local.data(), local.size(), 0xFFFFFFFFu);
  // Written without leading zeros, so the serial may be shorter than eight digits: 0x1f becomes
  // "1f".
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(crc));
  *out = format_addr(a) + " " + buf;
  return 1;
}
