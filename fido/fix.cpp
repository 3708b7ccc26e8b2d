/*
 * Turns the '%' lines of a netmail into changes of the sending node's link settings.
 * fix_netmail_cb checks addressee, session and password, opens one reply draft and feeds the text
 * line by line to fix_command, which finds the keyword, checks that it fits the send link and
 * hands a Command to one do_ function. Functions that change settings hold the node's lock, edit
 * the record or link in place and mark it for write-back. Short answers are appended to the reply
 * draft, while status and help build drafts of their own. Robot texts come from a counted table,
 * so fix_netmail_cb and fix_command take a TextUse first.
 */
#include "fido/fix.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_thread.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "fido/msg.h"
#include "fido/ndl.h"
#include "fido/pkt.h"
#include "fido/route.h"

char* g_fix_text_blob = nullptr;
char** g_fix_texts = nullptr;
uint32_t g_fix_text_count = 0;
uint8_t g_fix_text_users = 0;

// The load runs under the lock, so a second taker waits until the table is complete. The count
// goes up whatever the load gave, which keeps each take paired with one give.
void fix_texts_take() {
  os_mutex_lock(&g_fix_text_lock);
  if (g_fix_text_users == 0)
    lang_load_section(FIX_LANG_SECTION, &g_fix_text_blob, &g_fix_texts, &g_fix_text_count);
  ++g_fix_text_users;
  os_mutex_unlock(&g_fix_text_lock);
}

// A give without a take is ignored, so the count cannot wrap from 0 to 255. The globals are reset
// together with the free, because they would otherwise point at freed memory until the next load.
void fix_texts_give() {
  os_mutex_lock(&g_fix_text_lock);
  if (g_fix_text_users > 0 && --g_fix_text_users == 0) {
    lang_free_section(g_fix_text_blob, g_fix_texts);
    g_fix_text_blob = nullptr;
    g_fix_texts = nullptr;
    g_fix_text_count = 0;
  }
  os_mutex_unlock(&g_fix_text_lock);
}

namespace {

// Uses nest: fix_netmail_cb holds one for the whole message, so for a lone session each
// fix_command below it moves the count from 1 to 2 and back, and the section is not reloaded per
// line. Copying is forbidden because the second destructor would give back a use that was not
// taken.
struct TextUse {
  TextUse() { fix_texts_take(); }
  ~TextUse() { fix_texts_give(); }
  TextUse(const TextUse&) = delete;
  TextUse& operator=(const TextUse&) = delete;
};

// Layout of MailLink.style: bits 1-2 hold the encoding, bits 3-5 the dialect, and bit 7 tells two
// uses of encoding 3 apart. Dialect 4 with encoding 3 is 4 << 3 | 3 << 1 = 0x26. Bits 0 and 6 lie
// outside these masks and pass through an edit unchanged.
constexpr uint8_t kEncShift = 1;
constexpr uint8_t kEncMask = 0x06;
constexpr uint8_t kDialectShift = 3;
constexpr uint8_t kDialectMask = 0x38;
constexpr uint8_t kNative85 = 0x80;
// The values double as the numbers of the robot texts that name the dialects. Three bits can also
// hold 5 to 7, which have no name here.
constexpr uint8_t kPlain = 0, kSeat = 1, kFids = 2, kAllfix = 3, kTransx = 4;
constexpr uint32_t kStatusFlags = MSG_ATTR_PVT | MSG_ATTR_KS | MSG_ATTR_LOCAL;
constexpr uint32_t kReplyFlags = MSG_ATTR_PVT | MSG_ATTR_LOCAL;
constexpr size_t kLineMax = 255;
// This limit and the next three count characters without the NUL that copy_cut adds, so a
// destination needs one byte more.
constexpr size_t kHostMax = 59;
constexpr size_t kAddressMax = 99;
constexpr size_t kSubjectMax = 49;
constexpr size_t kRuleTextMax = 49;
constexpr size_t kSecretsMax = 255;

uint8_t dialect_of(uint8_t style) { return uint8_t((style & kDialectMask) >> kDialectShift); }
uint8_t encoding_of(uint8_t style) { return uint8_t((style & kEncMask) >> kEncShift); }
// A negative dialect or encoding leaves that field alone, whereas the native85 bit is set or
// cleared on each call, so a caller that wants to keep it passes its present state. Example:
// with(0x26, kSeat, 1, false) clears the dialect to 0x06, adds 0x08, clears the encoding to 0x08,
// adds 0x02 and returns 0x0A.
uint8_t with(uint8_t style, int dialect, int encoding, bool native85) {
  if (dialect >= 0) style = uint8_t((style & ~kDialectMask) | (dialect << kDialectShift));
  if (encoding >= 0) style = uint8_t((style & ~kEncMask) | (encoding << kEncShift));
  return native85 ? uint8_t(style | kNative85) : uint8_t(style & ~kNative85);
}

// -1 marks a node without a row in g_node_index: its settings can still change in memory, but
// there is no slot to mark. The range test comes before the subtraction because a pointer
// difference has a meaning only inside one array.
int table_index(const NodeRecord* node) {
  if (node == nullptr || g_cfg.nodes == nullptr || g_node_index == nullptr) return -1;
  if (node < g_cfg.nodes || node >= g_cfg.nodes + g_cfg.node_count) return -1;
  return int(node - g_cfg.nodes);
}

// Gives an empty text for a node without an address, so log and answer lines can use the result
// unchecked.
std::string first_addr(const NodeRecord* node) {
  char buf[24] = "";
  if (node != nullptr && node->aka_count > 0 && node->akas != nullptr) addr_format(buf, node->akas[0]);
  return buf;
}

// dst must have room for max + 1 bytes. strnlen stops at max, so src may be a full fixed-size
// field without a NUL: with max 3, "abcd" becomes "abc".
void copy_cut(char* dst, size_t max, const char* src) {
  size_t n = strnlen(src, max);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The argument of a command, without the blanks around it.
std::string argument_text(const char* p) {
  // Blanks inside the argument stay, so a password or a subject may consist of several words.
  std::string s = util_skip_blanks(p);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// A text that becomes a header line: nothing of it may end or split the
// line, so it ends at the first control character.
std::string header_text(const std::string& s) {
  // The cast matters: where char is signed, a byte from 0x80 up would compare as less than 0x20
  // and end the text at the first national letter. "Hi\rthere" yields "Hi".
  size_t n = 0;
  while (n < s.size() && static_cast<unsigned char>(s[n]) >= 0x20 && s[n] != 0x7F) ++n;
  return s.substr(0, n);
}

// One command's surroundings: the node, its place in the table, the
// answer handle.
struct Command {
  NodeRecord* node;
  // -1 when the node is not in the table.
  int index;
  FileHandle* reply;
  // Remembers a change of the send link made by this command, also for a node with index -1, which
  // has no slot flag to carry it.
  bool send_changed_here = false;

  // A null handle or an empty text is passed over, so the handlers need not ask whether a reply is
  // open.
  void answer(const std::string& text) const {
    if (reply != nullptr && !text.empty()) fio_write(text.data(), 1, text.size(), reply);
  }
  // The slot flag is set before g_nodes_dirty announces that there is something to write. The
  // node's lock does not cover that global, which sessions of other nodes may set at the same
  // moment, hence the atomic store.
  void mark(NodeSlot slot) {
    if (slot == NODE_SLOT_SEND) send_changed_here = true;
    if (index < 0) return;
    g_node_index[index].slots[slot].flags |= NODE_SLOT_CHANGED;
    std::atomic_ref<uint8_t>(g_nodes_dirty).store(1, std::memory_order_relaxed);
  }
  // A flag left on the slot by an earlier command counts too, as long as it is still set.
  bool send_marked() const {
    if (send_changed_here) return true;
    return index >= 0 && (g_node_index[index].slots[NODE_SLOT_SEND].flags & NODE_SLOT_CHANGED) != 0;
  }
  // For settings kept in the node record itself, such as the pause flag, which belong to no slot.
  void record_changed() {
    node->state = uint8_t(node->state | NODE_CHANGED);
    std::atomic_ref<uint8_t>(g_nodes_dirty).store(1, std::memory_order_relaxed);
  }
  // Null for a link of another kind, and also for a mail link without data, so callers test the
  // result before use.
  MailLink* mail_link() const {
    return cfg_node_send_kind(*node) == LINK_MAIL ? static_cast<MailLink*>(node->send_link) : nullptr;
  }
};

// Holds the node's mutex for a scope, so the early returns of the handlers release it as well. A
// node without a mutex is passed through unlocked.
class NodeLock {
 public:
  explicit NodeLock(NodeRecord* n) : m_(n->lock) {
    if (m_ != nullptr) os_mutex_lock(m_);
  }
  ~NodeLock() {
    if (m_ != nullptr) os_mutex_unlock(m_);
  }
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

 private:
  OsMutex* m_;
};

// The host text at the start of the send link of an FTP or binkp node, or
// null.
char* send_host(NodeRecord* node) {
  if (node->send_link == nullptr) return nullptr;
  // send_link is untyped, so the kind decides the cast. The result points into the link itself:
  // do_site writes through it to change the setting.
  switch (cfg_node_send_kind(*node)) {
    case LINK_FTP: return static_cast<FtpLink*>(node->send_link)->host;
    case LINK_BINKP: return static_cast<BinkLink*>(node->send_link)->host;
    default: return nullptr;
  }
}

// A netmail from "KovFix" to the node with the status header; false when
// the node has no address or the folder cannot be written.
bool begin_status_netmail(const NodeRecord* node, MsgNetmailDraft* draft) {
  // The address test comes first so that no draft is opened for a node that cannot be written to.
  // On true the draft is open and the caller owes it an end_netmail; on false nothing is left to
  // clean up.
  if (node->aka_count == 0 || node->akas == nullptr || !msg_netmail_begin(draft)) return false;
  std::string subject = fix_text(FIX_TXT_STATUS_SUBJECT);
  const FtnAddr& to = node->akas[0];
  if (msg_write_header(MSG_FORM_STORED, draft->file, "KovFix", node->name, &kStatusFlags, subject.c_str(), nullptr,
                       addr_pick_aka(to), &to, nullptr) != 1) {
    msg_netmail_abort(draft);
    return false;
  }
  return true;
}

// Finishes a draft either way. The zero byte ends the stored text and has to precede the commit.
// When an earlier write, the zero byte or the commit fails, the draft is aborted, so a truncated
// mail is not kept as a finished one.
void end_netmail(MsgNetmailDraft* draft, bool ok) {
  if (ok && fio_putc(0, draft->file) != EOF && msg_netmail_commit(draft) == 1) return;
  msg_netmail_abort(draft);
}

// *ok is cleared on a short write and not set again, so a run of calls needs one test at its end.
void put(FileHandle* h, bool* ok, const std::string& text) {
  if (fio_write(text.data(), 1, text.size(), h) != text.size()) *ok = false;
}

void write_mail_block(const NodeRecord* node, const MailLink& ml, FileHandle* h, bool* ok) {
  // The highest set bit wins: mask 0x06 sets account to 1 and then to 2. An empty mask leaves
  // account 0, and a number beyond the table gives a null account, shown with empty names.
  unsigned account = 0;
  for (unsigned i = 0; i < 32; ++i)
    if (ml.account_mask >> i & 1) account = i;
  const MailAccount* a =
      g_cfg.accounts != nullptr && account < g_cfg.account_count ? &g_cfg.accounts[account] : nullptr;
  uint8_t dialect = dialect_of(ml.style), enc = encoding_of(ml.style);
  // Texts 0 to 4 name the dialects; a stored value of 5 to 7 is printed as a number.
  std::string dialect_name = dialect <= kTransx ? fix_text(dialect) : std::to_string(dialect);
  put(h, ok,
      fix_text(15, static_cast<const char*>(ml.address), a != nullptr ? a->mail_user : "",
               a != nullptr ? a->mail_domain : "", dialect_name.c_str(), fix_text(54 + enc).c_str()));
  // The masked bits serve unshifted as an offset to text 17, so each value the mask allows needs a
  // text at 17 plus that value.
  uint8_t manifests = node->flags & NODE_MANIFEST_MASK;
  bool receipts = (node->link_kinds & NODE_LINK_RECEIPTS) != 0;
  // The three dialects listed show these options even when they are off; other links show them
  // when at least one is on.
  if (!(dialect == kSeat || dialect == kAllfix || dialect == kTransx || manifests != 0 || receipts)) return;
  put(h, ok, fix_text(16, fix_text(17 + manifests).c_str()));
  char buf[256];
  if (manifests != 0) {
    // The precision cuts the label to 20 bytes, so the line fits buf however long the translated
    // text is. The string made by fix_text lives until the call ends, which keeps its c_str()
    // pointer valid.
    std::snprintf(buf, sizeof buf, "%-.20s  : %i hours\r", fix_text(dialect == kTransx ? 20 : 21).c_str(),
                  int(node->mft_hours));
    put(h, ok, buf);
  }
  put(h, ok, fix_text(22, fix_text(17 + (receipts ? 1 : 0)).c_str()));
  if (receipts) {
    std::snprintf(buf, sizeof buf, "%-.20s   : %i %s\r%-.20s   : %s\r",
                  fix_text(dialect == kTransx ? 21 : 25).c_str(), int(node->receipt_hours), fix_text(23).c_str(),
                  fix_text(24).c_str(), fix_text(17 + ((node->flags & NODE_RESEND_OVERDUE) ? 1 : 0)).c_str());
    put(h, ok, buf);
  }
}

// The report is a mail of its own, so c.reply is not used. A failed write clears ok, the report is
// still built to its end, and end_netmail then commits or aborts it as a whole.
void do_status(Command& c) {
  NodeRecord* node = c.node;
  MsgNetmailDraft draft;
  if (!begin_status_netmail(node, &draft)) return;
  FileHandle* h = draft.file;
  bool ok = true;
  bool packing = (node->state & NODE_HAS_PACK) != 0;
  put(h, &ok, fix_text(8, "", first_addr(node).c_str(), fix_text(packing ? 10 : 9).c_str()));
  // Pack settings sit in a slot of the index, not in the node record. A node with index -1 skips
  // them, and the slot's data is read after cfg_node_extra_access has reported NODES_OK.
  if (packing && c.index >= 0 && cfg_node_extra_access(c.index, 1) == NODES_OK) {
    auto* pack = static_cast<NodePackSettings*>(g_node_index[c.index].slots[NODE_SLOT_PACK].data);
    if (pack != nullptr) {
      // The template may fill its field without a NUL, so the copy has one byte more.
      char name[sizeof pack->name_template + 1];
      copy_cut(name, sizeof pack->name_template, pack->name_template);
      put(h, &ok, fix_text(11, static_cast<const char*>(name)));
      // Zero is replaced by text 12 instead of being printed as a size; a limit of 512 prints
      // "512K.".
      if (pack->bundle_limit_kb == 0) {
        put(h, &ok, fix_text(12));
      } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%iK.\r", int(pack->bundle_limit_kb));
        put(h, &ok, buf);
      }
    }
  }
  put(h, &ok, fix_text(13));
  switch (cfg_node_send_kind(*node)) {
    case LINK_DIR: put(h, &ok, fix_text(14)); break;
    case LINK_MAIL:
      if (node->send_link != nullptr) write_mail_block(node, *static_cast<MailLink*>(node->send_link), h, &ok);
      break;
    case LINK_FTP:
    case LINK_BINKP:
      if (const char* at = send_host(node)) {
        char host[61];
        copy_cut(host, 60, at);
        put(h, &ok, fix_text(cfg_node_send_kind(*node) == LINK_FTP ? 26 : 27, static_cast<const char*>(host)));
      }
      break;
    default: break;
  }
  end_netmail(&draft, ok);
}

// The help file is opened before the draft, so a missing file ends in a log line and not in an
// empty mail. The file is closed whether or not the draft could be begun.
void do_help(Command& c) {
  std::string path = (g_cfg_dir.empty() ? std::string(".") : g_cfg_dir) + "/kovfix.txt";
  FileHandle* in = fio_open(path.c_str(), "rCs");
  if (in == nullptr) {
    log_write(LOG_ERROR, "%s", fix_text(FIX_TXT_HELP_MISSING, path.c_str()).c_str());
    return;
  }
  MsgNetmailDraft draft;
  if (begin_status_netmail(c.node, &draft)) end_netmail(&draft, fio_copy_stream(in, draft.file) == 0);
  fio_close(in);
}

// Asking for the state the node is already in marks nothing and gets no answer. Test and change
// share one hold of the lock, so another session's pause or resume cannot slip in between.
void do_pause(Command& c, bool pause) {
  NodeLock lock(c.node);
  bool paused = (c.node->flags & NODE_PAUSED) != 0;
  if (pause == paused) return;
  c.node->flags = pause ? uint8_t(c.node->flags | NODE_PAUSED) : uint8_t(c.node->flags & ~NODE_PAUSED);
  c.record_changed();
  if (!pause) c.answer(fix_text(FIX_TXT_RESUMED));
}

// Runs under the lock taken by do_email. When mail is not fetched over a mail link, the list is
// full or memory runs out, no rule is added, but the address change itself stands.
void add_from_rule(Command& c, const std::string& address) {
  if (cfg_node_fetch_kind(*c.node) != LINK_MAIL || c.node->fetch_link == nullptr) return;
  auto* fl = static_cast<MailFetchLink*>(c.node->fetch_link);
  if (fl->rule_count >= FIX_RULES_MAX) return;
  // The result goes into a separate variable because after a failure the old array is still valid
  // and owned by fl->rules. After a success the old pointer is dead, so it is replaced at once.
  auto* rules = static_cast<HdrRule*>(std::realloc(fl->rules, (size_t(fl->rule_count) + 1) * sizeof(HdrRule)));
  if (rules == nullptr) return;
  fl->rules = rules;
  // The two-bit chain field is set to 1 in a rule that gets a successor and to 2 in the new last
  // rule: adding B behind A turns A's field to 1 and gives B the 2.
  if (fl->rule_count > 0) {
    HdrRule& last = rules[fl->rule_count - 1];
    last.flags = uint8_t((last.flags & ~(3u << HDR_CHAIN_SHIFT)) | (1u << HDR_CHAIN_SHIFT));
  }
  HdrRule& r = rules[fl->rule_count];
  // realloc leaves the added element uninitialised, so the fields not set below get zero here.
  std::memset(&r, 0, sizeof r);
  r.flags = uint8_t((1u << HDR_TEST_SHIFT) | (2u << HDR_CHAIN_SHIFT));
  copy_cut(r.text, kRuleTextMax, address.c_str());
  r.pattern_offset = 0;
  ++fl->rule_count;
  c.mark(NODE_SLOT_FETCH);
}

// The address already in use, compared without case, ends the command silently. fix_email_ok
// limits the length to kAddressMax, so copy_cut cannot shorten the new address.
void do_email(Command& c, const std::string& arg) {
  NodeLock lock(c.node);
  MailLink* ml = c.mail_link();
  if (ml == nullptr || strcasecmp(arg.c_str(), ml->address) == 0) return;
  if (!fix_email_ok(arg.c_str())) {
    c.answer(msg(FIX_MSG_BAD_EMAIL, arg.c_str()));
    return;
  }
  copy_cut(ml->address, kAddressMax, arg.c_str());
  c.mark(NODE_SLOT_SEND);
  add_from_rule(c, arg);
  log_msg(LOG_ERROR, FIX_MSG_EMAIL_CHANGED, first_addr(c.node).c_str(), arg.c_str());
  c.answer(fix_text(28, arg.c_str()));
}

// Some dialects do not go with some encodings, so a new dialect may move the encoding too. The new
// style is worked out in s and stored at the end; an unknown word returns before the link is
// touched.
void do_transport(Command& c, const std::string& arg) {
  NodeLock lock(c.node);
  MailLink* ml = c.mail_link();
  if (ml == nullptr) return;
  // Written before the argument is judged, so acceptance and refusal both continue this line.
  c.answer("%TRANSPORT: ");
  uint8_t s = ml->style, enc = encoding_of(s);
  bool native = (s & kNative85) != 0;
  bool subject_cleared = false;
  const char* a = arg.c_str();
  uint32_t text;
  if (strcasecmp(a, "SEAT") == 0) {
    // kSeat keeps encodings 0 and 1, while 2 and 3 fall back to 1: a plain link with encoding 2,
    // style 0x04, becomes 0x0A.
    s = (enc == 2 || enc == 3) ? with(s, kSeat, 1, false) : with(s, kSeat, -1, native);
    text = 29;
  } else if (strcasecmp(a, "TransX") == 0) {
    s = with(s, kTransx, 3, false);
    // This dialect goes without a subject, and do_subject sets none while it is in force. The
    // separate flag is needed because the style may stay the same although the subject was
    // emptied.
    if (ml->subject[0] != '\0') {
      ml->subject[0] = '\0';
      subject_cleared = true;
    }
    text = 30;
  } else if (strcasecmp(a, "ALLFIX") == 0) {
    s = with(s, kAllfix, 1, false);
    text = 31;
  } else if (strcasecmp(a, "FIDS") == 0) {
    s = with(s, kFids, 1, false);
    text = 32;
  } else if (strcasecmp(a, "NONE") == 0) {
    // Encoding 3 without the native bit is tied to kTransx, so it changes to 1 here: 0x26 becomes
    // 0x02. With the bit, as in 0x86, it is a form do_encoding gives to plain links, and it stays.
    s = (enc == 3 && !native) ? with(s, kPlain, 1, false) : with(s, kPlain, -1, native);
    text = 33;
  } else {
    c.answer(fix_text(34, a));
    return;
  }
  // Every change of the link is written back, the encoding and the
  // subject as much as the dialect.
  if (s != ml->style || subject_cleared) c.mark(NODE_SLOT_SEND);
  ml->style = s;
  c.answer(fix_text(text));
}

// Among the named dialects, encoding 1 goes with all but kTransx, 0 with kPlain and kSeat, 2 with
// kPlain, and 3 with kTransx, or with kPlain when the native bit is set. A refused choice leaves s
// equal to the stored style, so nothing is marked and just the explaining text is sent.
void do_encoding(Command& c, const std::string& arg) {
  NodeLock lock(c.node);
  MailLink* ml = c.mail_link();
  if (ml == nullptr) return;
  c.answer("%ENCODING: ");
  uint8_t s = ml->style, d = dialect_of(s);
  const char* a = arg.c_str();
  bool mime = strcasecmp(a, "MIME") == 0 || strcasecmp(a, "Base64") == 0;
  bool xx = strcasecmp(a, "XXencode") == 0;
  uint32_t text = 0;
  if (strcasecmp(a, "UUENCODE") == 0) {
    if (d == kTransx) {
      text = 35;
    } else {
      s = with(s, -1, 1, false);
      text = 36;
    }
  } else if ((mime || xx) && (d == kTransx || d == kAllfix || d == kFids)) {
    text = 37;
  } else if (mime) {
    s = with(s, -1, 0, false);
    text = 38;
  } else if (xx) {
    if (d == kSeat) {
      text = 39;
    } else {
      s = with(s, -1, 2, false);
      text = 40;
    }
  } else if (strcasecmp(a, "TransX") == 0) {
    if (d == kTransx) {
      s = with(s, -1, 3, false);
      text = 42;
    } else {
      text = 41;
    }
  } else if (strcasecmp(a, "Kov") == 0) {
    if (d == kPlain) {
      // Shares encoding number 3 with the TransX case and is told apart by the top bit: style 0x00
      // becomes 0x86.
      s = with(s, -1, 3, true);
      text = 53;
    } else {
      text = 52;
    }
  } else {
    return;
  }
  // The comparison needs the old style, so it stands before the assignment.
  if (s != ml->style) c.mark(NODE_SLOT_SEND);
  ml->style = s;
  c.answer(fix_text(text));
}

// Adds one separator byte per text and counts a missing text as empty. Without secrets, a new
// password of 8 characters needs 8 + 1 + 3 = 12 bytes, and the longest that fits kSecretsMax has
// 251 characters.
size_t secrets_size(const NodeSecrets* s, const std::string& fix_password) {
  size_t n = fix_password.size() + 1;
  if (s == nullptr) return n + 3;
  for (const char* t : {s->packet_password, s->crypt_key, s->session_password})
    n += (t != nullptr ? std::strlen(t) : 0) + 1;
  return n;
}

// The lock is taken before the first look at the secrets; otherwise two sessions could both find
// none and both allocate them.
void do_password(Command& c, const std::string& arg) {
  NodeLock lock(c.node);
  // The four texts are stored joined, each with a 0x01 after it, behind a
  // one-byte length.
  if (arg.empty() || arg.find('\x01') != std::string::npos || secrets_size(c.node->secrets, arg) > kSecretsMax) {
    c.answer(msg(FIX_MSG_BAD_PASSWORD_ARG));
    return;
  }
  NodeSecrets* s = c.node->secrets;
  if (s == nullptr) {
    s = static_cast<NodeSecrets*>(std::calloc(1, sizeof(NodeSecrets)));
    if (s == nullptr) return;
    c.node->secrets = s;
    // The index slot gets the same pointer, so that the slot marked below has the new data behind
    // it.
    if (c.index >= 0) g_node_index[c.index].slots[NODE_SLOT_SECRETS].data = s;
  }
  // Copied before the old text is released, so a failed allocation leaves the old password in
  // force.
  char* copy = strdup(arg.c_str());
  if (copy == nullptr) return;
  if (s->fix_password != nullptr) {
    std::memset(s->fix_password, 0, std::strlen(s->fix_password));
    std::free(s->fix_password);
  }
  s->fix_password = copy;
  c.mark(NODE_SLOT_SECRETS);
  log_msg(LOG_ERROR, FIX_MSG_PASSWORD_CHANGED, first_addr(c.node).c_str());
  c.answer(fix_text(44));
}

// Applies to links with a host text. A host that is too long is refused, not cut, since part of a
// host name would name another host.
void do_site(Command& c, const std::string& arg) {
  NodeLock lock(c.node);
  char* host = send_host(c.node);
  if (host == nullptr) return;
  if (arg.size() > kHostMax || !ndl_host_text_ok(arg.c_str())) {
    c.answer(msg(FIX_MSG_BAD_SITE, arg.c_str()));
    return;
  }
  char current[61];
  copy_cut(current, 60, host);
  if (strcasecmp(arg.c_str(), current) != 0) {
    copy_cut(host, kHostMax, arg.c_str());
    c.mark(NODE_SLOT_SEND);
    log_msg(LOG_ERROR, FIX_MSG_HOST_CHANGED, first_addr(c.node).c_str(), arg.c_str());
  }
  // The current host given again is also answered while the send slot carries a changed mark, for
  // instance from an earlier command. Without a mark it gets no answer.
  if (c.send_marked()) c.answer(fix_text(45, arg.c_str()));
}

// An empty text is accepted and clears a subject that was set. The comparison ignores case, so a
// difference in case alone counts as no change.
void do_subject(Command& c, const std::string& text) {
  std::string arg = header_text(text);
  NodeLock lock(c.node);
  MailLink* ml = c.mail_link();
  if (ml == nullptr || dialect_of(ml->style) == kTransx || strcasecmp(arg.c_str(), ml->subject) == 0) return;
  copy_cut(ml->subject, kSubjectMax, arg.c_str());
  c.mark(NODE_SLOT_SEND);
  // Quotes the stored text, not the argument, so the answer shows where a subject longer than 49
  // characters was cut.
  c.answer(fix_text(46, static_cast<const char*>(ml->subject)));
}

enum Keyword { K_PAUSE, K_RESUME, K_STATUS, K_EMAIL, K_TRANSPORT, K_ENCODING, K_HELP, K_PASSWORD, K_SITE, K_SUBJECT };

struct KeywordRow {
  const char* text;
  // Includes the blank at the end of text, where there is one.
  size_t len;
  uint8_t kind;  // the send link kind the command needs (0 any, 34 FTP or binkp)
  Keyword kw;
};

// Special values of KeywordRow.kind, which kind_fits tests before it compares with a single link
// kind.
constexpr uint8_t kAnyKind = 0, kFtpOrBinkp = 34;
// Texts are matched as prefixes, ignoring case. A blank at the end demands an argument: "%email"
// alone matches nothing. "subject" has none, so a bare "%subject" can clear the subject, and
// "%paused" still counts as pause. No text is the beginning of another, so the order of rows is
// free; a new row should keep it so.
const KeywordRow kKeywords[] = {
    {"pause", 5, kAnyKind, K_PAUSE},          {"resume", 6, kAnyKind, K_RESUME},
    {"status", 6, kAnyKind, K_STATUS},        {"email ", 6, LINK_MAIL, K_EMAIL},
    {"transport ", 10, LINK_MAIL, K_TRANSPORT}, {"encoding ", 9, LINK_MAIL, K_ENCODING},
    {"help", 4, kAnyKind, K_HELP},            {"password ", 9, kAnyKind, K_PASSWORD},
    {"site ", 5, kFtpOrBinkp, K_SITE},        {"subject", 7, LINK_MAIL, K_SUBJECT},
};

bool kind_fits(uint8_t want, uint8_t kind) {
  if (want == kAnyKind) return true;
  if (want == kFtpOrBinkp) return kind == LINK_FTP || kind == LINK_BINKP;
  return want == kind;
}

}  // namespace

// Wants one '@' with text on both sides and at most 99 characters in all. The left part may use
// 0x21 to 0x7E without the listed punctuation; the right part must pass as a host. The colon is
// excluded separately because a host text may carry a port: "a@b:25" is refused.
bool fix_email_ok(const char* text) {
  if (text == nullptr) return false;
  const char* at = std::strchr(text, '@');
  if (at == nullptr || at == text || std::strchr(at + 1, '@') != nullptr) return false;
  if (std::strlen(text) > kAddressMax) return false;
  for (const char* p = text; p < at; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"(),:;<>[\\]", c) != nullptr) return false;
  }
  const char* domain = at + 1;
  return domain[0] != '\0' && std::strchr(domain, ':') == nullptr && ndl_host_text_ok(domain);
}

// A missing or empty password matches nothing, so an empty subject cannot pass. Case is ignored.
bool fix_password_matches(const NodeRecord* node, const char* subject) {
  if (node == nullptr || node->secrets == nullptr || subject == nullptr) return false;
  const char* pw = node->secrets->fix_password;
  return pw != nullptr && pw[0] != '\0' && strcasecmp(subject, pw) == 0;
}

// The line is logged before keyword and link kind are judged, so unknown and unsuitable commands
// show up in the log although they get no answer.
void fix_command(const char* line, NodeRecord* node, FileHandle* reply) {
  if (line == nullptr || node == nullptr || line[0] != '%') return;
  TextUse texts;
  const char* kw = line + 1;
  const KeywordRow* row = nullptr;
  for (const KeywordRow& r : kKeywords)
    if (strncasecmp(kw, r.text, r.len) == 0) {
      row = &r;
      break;
    }
  // The password's new value never reaches the log.
  std::string shown = row != nullptr && row->kw == K_PASSWORD ? std::string("%") + std::string(kw, 8) : line;
  log_write(LOG_DETAIL, "%s", fix_text(FIX_TXT_LOG_LINE, shown.c_str()).c_str());
  if (row == nullptr || !kind_fits(row->kind, cfg_node_send_kind(*node))) return;

  Command c{node, table_index(node), reply};
  // The row's len characters have matched, so this points at most to the terminating NUL.
  std::string arg = argument_text(kw + row->len);
  switch (row->kw) {
    case K_PAUSE: do_pause(c, true); break;
    case K_RESUME: do_pause(c, false); break;
    case K_STATUS: do_status(c); break;
    case K_EMAIL: do_email(c, arg); break;
    case K_TRANSPORT: do_transport(c, arg); break;
    case K_ENCODING: do_encoding(c, arg); break;
    case K_HELP: do_help(c); break;
    case K_PASSWORD: do_password(c, arg); break;
    case K_SITE: do_site(c, arg); break;
    case K_SUBJECT: do_subject(c, arg); break;
  }
}

// Zero leaves the message to other handling. Once the addressee fits, each exit returns verdict,
// so a refused request counts as handled just like one that was carried out.
int fix_netmail_cb(MessageRecord* rec, const FtnAddr& origin, void* arg) {
  if (rec == nullptr || strcasecmp(rec->header.to, "kovfix") != 0 || !addr_is_own_aka(rec->dest)) return 0;
  TextUse texts;
  const int verdict = g_cfg.netmail_kill_handled ? 1 : PKT_VERDICT_KEEP_HANDLED;
  char from[24];
  addr_format(from, origin);
  NodeRecord* node = route_node_by_addr(origin);
  if (node == nullptr) {
    log_write(LOG_SESSION, "%s", fix_text(FIX_TXT_NO_NODE, static_cast<const char*>(from)).c_str());
    return verdict;
  }
  log_write(LOG_SESSION, "%s", fix_text(FIX_TXT_REQUEST, first_addr(node).c_str()).c_str());
  // Anyone can write a packet naming any origin: only a session that
  // proved to be this node vouches for it.
  auto* session = static_cast<NodeRecord*>(arg);
  // A null session fails the first comparison, because node is not null here. Passing this test
  // also guarantees that node->secrets exists, which the password check below relies on.
  bool protected_session = session == node && node->secrets != nullptr && node->secrets->session_password != nullptr &&
                           node->secrets->session_password[0] != '\0';
  if (!protected_session) {
    log_msg(LOG_ERROR, FIX_MSG_UNPROTECTED, static_cast<const char*>(from));
    return verdict;
  }

  MsgNetmailDraft draft;
  if (!msg_netmail_begin(&draft)) return verdict;
  std::string subject = fix_text(FIX_TXT_REPLY_SUBJECT);
  bool ok = msg_write_header(MSG_FORM_STORED, draft.file, "KovFix", node->name, &kReplyFlags, subject.c_str(),
                             nullptr, addr_pick_aka(origin), &origin, nullptr) == 1;
  if (ok) {
    // Both refusals send the same text and differ in the log. pw must not be used once commands
    // run, because %password frees the text it points to.
    const char* pw = node->secrets->fix_password;
    if (pw == nullptr || pw[0] == '\0') {
      log_msg(LOG_ERROR, FIX_MSG_NO_PASSWORD, first_addr(node).c_str());
      put(draft.file, &ok, fix_text(FIX_TXT_REFUSED));
    } else if (!fix_password_matches(node, rec->header.subject)) {
      log_write(LOG_ERROR, "%s", fix_text(FIX_TXT_BAD_PASSWORD, static_cast<const char*>(from)).c_str());
      put(draft.file, &ok, fix_text(FIX_TXT_REFUSED));
    } else if (rec->file != nullptr && fio_seek(rec->file, long(rec->text_start), SEEK_SET) == 0) {
      // The position is tested before each read, so a line that begins inside the text is still
      // taken. No node lock is held around the loop, since the handlers lock for themselves, and
      // each command sees the settings left by the one before it.
      const long end = long(rec->text_start) + long(rec->text_length);
      char line[kLineMax + 1];
      while (fio_tell(rec->file) < end && fio_gets_trim(line, rec->file) != nullptr)
        fix_command(line, node, draft.file);
    }
  }
  end_netmail(&draft, ok);
  return verdict;
}
