// Incoming mail classification.
#include "mailxport/mclass.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "fido/msg.h"
#include "mailxport/hdr.h"

namespace {

// Classifies a mail from its header list and the start of its body, leaving the result in the
// caller's record. A netmail's fixed header is decoded first, then one walk over the header list
// fills the texts and sets dialect bits and marks. The lower-cased list then goes to the account's
// rules, and the configured nodes are searched only if no rule matched. The body check comes last:
// it continues from the current file position and needs a flag that the subject check raised. A
// separate function maps an account to its mask bit.
constexpr const char* kProduct = "kovaline";

char* dup(const char* s) { return s != nullptr ? ::strdup(s) : nullptr; }

// The old text is freed before the new one is copied, so s must not point into the text held in
// the slot. A null s leaves the slot null.
void replace(char** slot, const char* s) {
  std::free(*slot);
  *slot = dup(s);
}

bool starts_nocase(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

void lower(char* s) {
  for (; *s; ++s) *s = char(std::tolower(static_cast<unsigned char>(*s)));
}

// Whether one of the addresses in text is the account address, compared
// whole: "bob@x.org" must not count as "ob@x.org".
bool holds_address(const char* text, const char* account_addr) {
  // An empty account address would compare equal to an empty list entry, so it is refused here.
  if (text == nullptr || account_addr == nullptr || *account_addr == '\0') return false;
  char* copy = ::strdup(text);
  if (copy == nullptr) return false;
  bool found = false;
  if (char** list = hdr_address_list(copy)) {
    for (char** a = list; *a != nullptr && !found; ++a) {
      char* addr = *a;
      // A route or comment character may cling to the address.
      size_t n = std::strlen(addr);
      while (n > 0 && (addr[n - 1] == '>' || addr[n - 1] == '.')) addr[--n] = '\0';
      while (*addr == '<') ++addr;
      found = strcasecmp(addr, account_addr) == 0;
    }
    std::free(list);
  }
  std::free(copy);
  return found;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Prepends a header built from a netmail field.
void add_header(HdrNode** list, const char* name, const char* value) {
  // The 2 covers the blank and the terminator: "to:" and "Bob" need 3 + 3 + 2 = 8 bytes for "to:
  // Bob".
  size_t n = std::strlen(name) + std::strlen(value) + 2;
  char* line = static_cast<char*>(std::malloc(n));
  if (line == nullptr) return;
  std::snprintf(line, n, "%s %s", name, value);
  HdrNode* node = hdr_line_parse(line);
  if (node == nullptr) return;
  node->next = *list;
  *list = node;
}

// The tests are exclusive and the first match wins. A "receipt" or "transport" subject sets no
// dialect yet; classify_body must also find a "Trans-" line. With fix_enabled off, a robot subject
// gets no mark.
void classify_subject(MailClass* cls, const char* value, bool* transx_subject) {
  replace(&cls->subject, value);
  if (starts_nocase(value, "ftn mail transport")) {
    cls->dialects |= MC_DIAL_SEAT;
  } else if (starts_nocase(value, "receipt") || starts_nocase(value, "transport")) {
    *transx_subject = true;
  } else if (g_cfg.fix_enabled && mdec_is_fix_subject(value)) {
    cls->marks |= MC_MARK_FIX;
  } else if (mdec_is_freq_subject(value)) {
    cls->dialects |= MC_DIAL_FREQ;
  }
}

void classify_other(MailClass* cls, HdrNode* h) {
  const char* name = h->name;
  if (strcasecmp(name, "x-mailer:") == 0) {
    // strstr is case-sensitive, so the value is lowered in place before the searches.
    lower(h->value);
    if (std::strstr(h->value, "fidonet 2 internet") != nullptr)
      cls->dialects |= MC_DIAL_FIDO2INT;
    else if (std::strstr(h->value, kProduct) != nullptr && std::strstr(h->value, "gateway") == nullptr)
      cls->dialects |= MC_DIAL_OWN;
  } else if (strcasecmp(name, "reply-to:") == 0) {
    replace(&cls->reply_to, h->value);
  } else if (strcasecmp(name, "date:") == 0) {
    replace(&cls->date, h->value);
  } else if (strcasecmp(name, "message-id:") == 0) {
    replace(&cls->message_id, h->value);
  } else if (starts_nocase(name, "replyaddr")) {
    // Fills only an empty slot, while "reply-to:" replaces what is there, so "reply-to:" wins
    // whichever header comes first.
    if (cls->reply_to == nullptr) cls->reply_to = dup(h->value);
  } else if (starts_nocase(name, "x-fids")) {
    cls->dialects |= MC_DIAL_FIDS;
  }
}

// A gateway account takes the envelope from its filter header.
void take_envelope(MailClass* cls, const MailAccount* account, const HdrNode* h, const char* account_addr) {
  const char* filter = account->text_a;
  // An empty filter would be a prefix of every header name, so it has to be ruled out before the
  // comparison.
  if (filter == nullptr || *filter == '\0' || !starts_nocase(h->name, filter)) return;
  char* value = ::strdup(h->value);
  if (value == nullptr) return;
  lower(value);
  const char* from = value;
  if (account->flags2 & MA_FLAGS2_TEXT_B) {
    from = (account->text_b != nullptr && *account->text_b) ? strcasestr(value, account->text_b) : nullptr;
  }
  if (from != nullptr) {
    cls->envelope = ::strdup(from);
    if (holds_address(cls->envelope, account_addr)) cls->marks |= MC_MARK_ADDRESSED;
  }
  std::free(value);
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void classify_body(FileHandle* mail, MailClass* cls, bool transx_subject) {
  char line[MC_LINE_MAX + 1];
  int lines = 0;
  // An overlong line arrives in several pieces. Only its first piece is tested, and the line is
  // counted when its end arrives, so 1200 characters read in three pieces count as one line.
  bool at_start = true;
  while (lines < MC_BODY_LINES && fio_gets(line, mail) != nullptr) {
    size_t n = std::strlen(line);
    bool ends = n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r');
    if (!at_start) {
      // The rest of an overlong line: not a line of its own.
      at_start = ends;
      if (ends) ++lines;
      continue;
    }
    at_start = ends;
    if (ends) ++lines;
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (std::strncmp(line, "Trans-", 6) == 0) {
      if (transx_subject) cls->dialects |= MC_DIAL_TRANSX;
    } else if (mdec_is_allfix_line(line)) {
      cls->dialects |= MC_DIAL_ALLFIX;
    } else if (std::strncmp(line, "Ftn-", 4) == 0) {
      cls->dialects |= MC_DIAL_SEAT;
    }
  }
}

NodeRecord* find_sender(const HdrNode* list, int fix_mark) {
  for (unsigned i = 0; g_cfg.nodes != nullptr && i < g_cfg.node_count; ++i) {
    NodeRecord* n = &g_cfg.nodes[i];
    // The link kind is checked before the cast, because fetch_link is a MailFetchLink only for
    // LINK_MAIL. The first matching node in configuration order wins, and nodes without rules are
    // passed over.
    if (cfg_node_fetch_kind(*n) != LINK_MAIL || n->fetch_link == nullptr) continue;
    const MailFetchLink* fl = static_cast<const MailFetchLink*>(n->fetch_link);
    if (fl->rule_count == 0 || fl->rules == nullptr) continue;
    if (hdr_rules_match(fl->rule_count, fl->rules, list, fix_mark)) return n;
  }
  return nullptr;
}

}  // namespace

bool mdec_is_fix_subject(const char* subject) {
  if (subject == nullptr || strncasecmp(subject, "kovfix", 6) != 0) return false;
  // "kovfix secret" passes, "kovfixes" does not. Index 6 is readable because six characters have
  // already matched.
  return subject[6] == '\0' || is_blank(subject[6]);
}

bool mdec_is_freq_subject(const char* subject) {
  if (subject == nullptr) return false;
  size_t n = std::strlen(subject);
  while (n > 0 && is_blank(subject[n - 1])) --n;
  return n == 4 && strncasecmp(subject, "freq", 4) == 0;
}

bool mdec_is_allfix_line(const char* line) {
  if (line == nullptr) return false;
  if (std::strncmp(line, "ALLFIX_MSG_ID:", 14) != 0 && std::strncmp(line, "ALLFIX_ACK:", 11) != 0 &&
      std::strncmp(line, "ALLFIX_ERR:", 11) != 0)
    return false;
  // Keeps line + 15 within the string; at exactly 15 characters it is the terminator, which fails
  // the digit test. The offset is the same for the shorter keywords, so in "ALLFIX_ACK:
  // 1234abcd-5678" checking starts at the "4".
  if (std::strlen(line) < 15) return false;
  const char* p = line + 15;
  while (is_blank(*p)) ++p;
  if (!is_hex(*p)) return false;
  while (is_hex(*p)) ++p;
  if (*p++ != '-') return false;
  return is_hex(*p);
}

void mdec_classify(FileHandle* mail, MailClass* cls, const MailAccount* account, const char* account_addr) {
  if (mail == nullptr || cls == nullptr || account == nullptr) return;
  if (account_addr != nullptr && *account_addr == '\0') account_addr = nullptr;
  fio_seek(mail, 0, SEEK_SET);
  uint8_t type = account->type & MA_TYPE_MASK;
  bool netmail = type == MAT_NETMAIL || type == MAT_PACKET;
  MsgHeader msg{};
  if (netmail) {
    cls->dialects |= MC_DIAL_NETMAIL;
    uint8_t raw[MSG_HEADER_SIZE] = {0};
    // A short file leaves the rest of the header zero (empty texts).
    fio_read(raw, 1, MSG_HEADER_SIZE, mail);
    // The fixed header has been read off by now, so the header list read below starts behind it.
    msg_header_decode(raw, &msg);
  }

  HdrNode* list = hdr_list_read(mail);
  bool transx_subject = false;
  bool have_subject = false, have_to = false, have_from = false;
  bool gateway = (account->type & MA_TYPE_GATEWAY) != 0;
  for (HdrNode* h = list; h != nullptr; h = h->next) {
    switch (h->kind) {
      case HDR_TO_CC:
        // To and Cc share one kind, and the first letter tells them apart. Only To is stored, the
        // last one winning, but both are searched for the account address. The copy is taken
        // before the value is lowered and so keeps its case.
        if (h->name[0] == 't' || h->name[0] == 'T') {
          replace(&cls->to, h->value);
          have_to = true;
        }
        lower(h->value);
        if (holds_address(h->value, account_addr)) cls->marks |= MC_MARK_ADDRESSED;
        break;
      case HDR_FROM:
        replace(&cls->from, h->value);
        have_from = true;
        break;
      case HDR_SUBJECT:
        classify_subject(cls, h->value, &transx_subject);
        have_subject = true;
        break;
      default:
        classify_other(cls, h);
        break;
    }
    if (gateway && cls->envelope == nullptr) take_envelope(cls, account, h, account_addr);
  }

  if (netmail) {
    // These headers are added after the walk, so the rules and the sender search see them, but
    // they do not fill the texts in cls.
    if (!have_subject) add_header(&list, "subject:", msg.subject);
    if (!have_to) add_header(&list, "to:", msg.to);
    if (!have_from) add_header(&list, "from:", msg.from);
  }

  // Has to follow the walk, which copies the texts in their original case, and precede the rule
  // matching below.
  hdr_list_lowercase(list);

  bool ruled = false;
  // Items are tried from last to first and the first hit ends the search: if items 0 and 2 both
  // match, item 2 decides. The signed index makes an empty list start at -1 and skip the loop.
  for (int i = int(account->item_count) - 1; i >= 0 && account->items != nullptr; --i) {
    HdrRuleSet* item = &account->items[i];
    if (!hdr_rules_match(hdr_ruleset_count(*item), item->rules, list, 0)) continue;
    switch (hdr_ruleset_action(*item)) {
      case 0:
        cls->marks |= MC_MARK_DELETE;
        break;
      case 1:
        cls->marks |= MC_MARK_KEEP;
        break;
      case 2:
        cls->marks |= MC_MARK_FORWARD;
        break;
      // An item with another action sets no mark, yet it still counts as the match and suppresses
      // the sender search.
      default:
        break;
    }
    cls->rule = item;
    cls->rule_index = i;
    ruled = true;
    break;
  }
  if (!ruled) cls->node = find_sender(list, cls->marks & MC_MARK_FIX);

  classify_body(mail, cls, transx_subject);

  // Without a reply header the From text stands in. It is duplicated because hdr_bare_address
  // edits the text in place and both fields are freed separately.
  if (cls->reply_to == nullptr) cls->reply_to = dup(cls->from);
  if (cls->reply_to != nullptr) hdr_bare_address(cls->reply_to);
  cls->headers = list;
}

void mdec_class_free(MailClass* cls) {
  if (cls == nullptr) return;
  char** texts[] = {&cls->subject, &cls->reply_to, &cls->from, &cls->to, &cls->envelope, &cls->date, &cls->message_id};
  for (char** t : texts) {
    std::free(*t);
    *t = nullptr;
  }
}

uint32_t mdec_account_bit(const MailAccount* account) {
  if (account == nullptr || g_cfg.accounts == nullptr) return 0;
  if (account < g_cfg.accounts || account >= g_cfg.accounts + g_cfg.account_count) return 0;
  // The mask has 32 bits; an account at index 32 or above gets 0, as shifting that far would be
  // undefined.
  auto bit = [](long i) -> uint32_t { return i < 32 ? uint32_t(1) << i : 0; };
  long index = account - g_cfg.accounts;
  if (account->type & MA_TYPE_OWN_ONLY) return bit(index);
  auto same = [account](const MailAccount& a) {
    // The comparison is bounded by the array size, so a field filled to its last byte is not read
    // past its end.
    return strncasecmp(a.mail_user, account->mail_user, sizeof a.mail_user) == 0 &&
           strncasecmp(a.mail_domain, account->mail_domain, sizeof a.mail_domain) == 0;
  };
  // Steps back to the start of the run, then scans forward. If accounts 3 to 5 share an address
  // and only 5 has the type bit, asking for 4 starts at 3 and returns bit 5, 0x20.
  long first = index;
  while (first > 0 && same(g_cfg.accounts[first - 1])) --first;
  for (long i = first; i < g_cfg.account_count && same(g_cfg.accounts[i]); ++i)
    if (g_cfg.accounts[i].type & MA_TYPE_OWN_ONLY) return bit(i);
  return 0;
}
