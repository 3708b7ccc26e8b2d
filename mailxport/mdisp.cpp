// The per-message dispatcher of mail intake and the wrapped forward.
#include "mailxport/mdisp.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/con.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/util.h"
#include "core/con.h"
#include "fido/inb.h"
#include "fido/msg.h"
#include "fido/q_behind.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "mailxport/hdr.h"
#include "mailxport/mclass.h"
#include "mailxport/menc_hdr.h"
#include "mailxport/mdec.h"
#include "mailxport/mfetch.h"
#include "mailxport/mpickup.h"
#include "mailxport/pop3.h"

// Path of the text that introduces a wrapped forward. While it is empty, or when the file cannot
// be opened or copied, write_notice uses the built-in message kMsgForwardNotice instead.
char g_mbox_notice_file[80];
// When set, copy_mail stops after the mail's header block and the first kForwardHeaderLines lines
// of its body.
bool g_mbox_forward_header_only;

// The initialisers are positional, so their order must follow the members of MboxHooks. The
// dispatcher calls its neighbours through this table, which lets an entry be replaced without
// touching the code below.
MboxHooks g_mbox_hooks = {
    con_win_key, mdec_decode_hook, mbox_seam_gate_route_inet, mbox_pickup_hook, mbox_pop3_retr,
};

// Finds no gateway route for any mail: the null entry makes judge_unknown go on to its final
// refusal. kind is still set, so the caller never reads an undefined value.
void* mbox_seam_gate_route_inet(int addressed, char** to, const char* envelope, MailAccount* account,
                                HdrNode* headers, int* kind) {
  (void)addressed;
  (void)to;
  (void)envelope;
  (void)account;
  (void)headers;
  if (kind != nullptr) *kind = 0;
  return nullptr;
}

// Casts the untyped link to a Pop3Conn, so it may be called only for a POP3 account; UUCP and WRK
// accounts keep an envelope string in the same field. A missing link answers like a lost
// connection, which deliver turns into MBOX_STOP.
int mbox_pop3_retr(MailIntakeCtx* ctx, int number, FileHandle* message) {
  if (ctx == nullptr || ctx->link == nullptr) return POP3C_ERR_LOST;
  return pop3c_retr(static_cast<Pop3Conn*>(ctx->link), number, message);
}

// Takes the account from cls->ctx, so the caller must set that first; without it nothing is
// classified.
void mdec_classify(FileHandle* mail, MailClass* cls, const char* account_addr) {
  if (cls == nullptr || cls->ctx == nullptr) return;
  mdec_classify(mail, cls, cls->ctx->account, account_addr);
}

namespace {

// Message numbers.
constexpr uint32_t kMsgForwardSubject = 264;
constexpr uint32_t kMsgForwardNotice = 265;
constexpr uint32_t kMsgAborted = 266;
constexpr uint32_t kMsgSkipped = 267;
constexpr uint32_t kMsgFromNode = 268;
constexpr uint32_t kMsgNodeNotPolled = 269;
constexpr uint32_t kMsgNodeExcluded = 270;
constexpr uint32_t kMsgNodeNotSelected = 271;
constexpr uint32_t kMsgTransxPickup = 272;
constexpr uint32_t kMsgTransxAccepted = 273;
constexpr uint32_t kMsgFido2Int = 274;
constexpr uint32_t kMsgOwnProduct = 275;
constexpr uint32_t kMsgFids = 276;
constexpr uint32_t kMsgFreq = 277;
constexpr uint32_t kMsgAllfix = 278;
constexpr uint32_t kMsgSeat = 279;
constexpr uint32_t kMsgRuleForward = 280;
constexpr uint32_t kMsgRuleKeep = 281;
constexpr uint32_t kMsgRuleDelete = 282;
constexpr uint32_t kMsgGateway = 283;
constexpr uint32_t kMsgRefused = 284;
constexpr uint32_t kMsgTooBig = 285;
constexpr uint32_t kMsgRetrFailed = 286;
constexpr uint32_t kMsgNoReplyAddress = 579;
constexpr uint32_t kMsgSetAside = 830;    // %d %s %s %s %s %s: number, account, From, Message-ID, path, reason
constexpr uint32_t kMsgLeftInStore = 831;  // %d %s %s %s %s: number, account, From, Message-ID, reason
constexpr uint32_t kMsgBadNotSaved = 838;  // %s %s: path, cause

constexpr uint8_t kNodeExcluded = 0x40;       // NodeRecord.state bit 6
constexpr uint8_t kSpoolPickupOn = 0x02;      // GeneralConfig.spool_flags bit 1
constexpr uint8_t kSpoolsOff = 0x80;          // GeneralConfig.session_flags bit 7
constexpr uint8_t kGatewayInetToFido = 0x04;  // GeneralConfig.queue_flags bit 2
// Counts body lines, not header lines: copy_mail starts counting after the empty line that ends
// the header.
constexpr int kForwardHeaderLines = 10;

// KEEP and REFUSE both leave the mail in its store and differ only in what was logged. DELETE
// reports the mail as processed without decoding it, and only ACCEPT reaches the size check and
// deliver.
enum Verdict { ACCEPT, REFUSE, KEEP, DELETE };

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// The bit is the account's position in g_cfg.accounts: the third account gives 1 << 2 = 4. An
// account outside that table, or at position 32 or later, gives 0, which matches no account mask.
uint32_t account_own_bit(const MailAccount* a) {
  if (g_cfg.accounts == nullptr || a < g_cfg.accounts || a >= g_cfg.accounts + g_cfg.account_count) return 0;
  long i = a - g_cfg.accounts;
  return i < 32 ? uint32_t(1) << i : 0;
}

// The character must not be NUL, because strchr also finds the terminator of its list. Callers
// keep to this by passing only characters within strlen.
bool is_atext(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// Dot-string: atoms of atext joined by single dots.
bool dot_string_ok(const char* s, size_t n) {
  // Refusing a leading dot here also makes the look back at s[i - 1] below valid, since a dot can
  // then never stand at index 0.
  if (n == 0 || s[0] == '.' || s[n - 1] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
  }
  return true;
}

// Accepts a bracketed literal or a host name of labels with 1 to 63 letters, digits or inner
// hyphens. A single label without a dot passes too.
bool domain_ok(const char* s, size_t n) {
  if (n == 0 || n > 255) return false;
  if (s[0] == '[') {
    // Address literal: IPv4 digits and dots, or a tagged literal such as
    // "IPv6:..." with the characters an address of that kind holds.
    if (n < 3 || s[n - 1] != ']') return false;
    for (size_t i = 1; i + 1 < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (!std::isalnum(c) && c != '.' && c != ':' && c != '-') return false;
    }
    return true;
  }
  size_t label = 0;
  // The loop runs one step past the last character so that the final label is checked like those
  // before a dot. At a label's end, s[i - label] is its first character: in "ab.c" the check at i
  // = 2 has label = 2 and looks at s[0] and s[1].
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || s[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (s[i - 1] == '-' || s[i - label] == '-') return false;
      label = 0;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '-') return false;
    ++label;
  }
  return true;
}

// The account address: mail user, '@', mail domain, lower case; empty
// when the account has no mail user.
std::string account_address(const MailAccount* a) {
  std::string out;
  if (a->mail_user[0] == '\0') return out;
  // The configuration fields are fixed arrays, so strnlen bounds the read even if a value fills
  // its array without a NUL.
  out.assign(a->mail_user, strnlen(a->mail_user, sizeof a->mail_user));
  out += '@';
  out.append(a->mail_domain, strnlen(a->mail_domain, sizeof a->mail_domain));
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Needs cls->node to be set. A node not selected for polling is logged with the reason, where
// exclusion takes precedence over merely not being selected.
void log_node(int number, const MailClass* cls) {
  const NodeRecord* n = cls->node;
  char addr[64] = "";
  if (n->akas != nullptr && n->aka_count > 0) addr_format(addr, n->akas[0]);
  const char* name = text_or_empty(n->name);
  if (!(n->flags & NODE_SELECTED_POLL)) {
    std::string why = msg((n->state & kNodeExcluded) ? kMsgNodeExcluded : kMsgNodeNotSelected);
    log_msg(LOG_DETAIL, kMsgNodeNotPolled, number, name, addr, why.c_str());
  } else {
    log_msg(LOG_DETAIL, kMsgFromNode, number, mbox_dialect_label(cls), name, addr);
  }
}

// Accepts or refuses a mail whose sender is no configured node.
Verdict judge_unknown(MailIntakeCtx* ctx, MailClass* cls, int number) {
  MailAccount* a = ctx->account;
  const char* reply = text_or_empty(cls->reply_to);
  bool spools_on = !(g_cfg.session_flags & kSpoolsOff);
  uint32_t bit = account_own_bit(a);
  uint8_t d = cls->dialects;
  int rule_no = cls->rule_index + 1;
  // Once this condition holds, TransX mail is decided here for good: a refusal does not fall
  // through to the dialect table or the rules. With the spools off and the account not accepting
  // TransX the block is skipped, and the mail may still be accepted further down.
  if ((d & MC_DIAL_TRANSX) && (spools_on || (a->accept & MA_ACCEPT_TRANSX))) {
    if ((g_cfg.spool_flags & kSpoolPickupOn) && (g_cfg.pickup_accounts & bit)) {
      log_msg(LOG_DETAIL, kMsgTransxPickup, number);
      return ACCEPT;
    }
    if (!spools_on && (a->accept & MA_ACCEPT_TRANSX)) {
      log_msg(LOG_DETAIL, kMsgTransxAccepted, number, reply);
      return ACCEPT;
    }
    return REFUSE;
  }
  struct Accept {
    uint8_t dialect;
    uint8_t accept;  // 0: decided below
    uint32_t message;
  };
  static const Accept table[] = {
      {MC_DIAL_FIDO2INT, MA_ACCEPT_FIDO2INT, kMsgFido2Int}, {MC_DIAL_OWN, MA_ACCEPT_OWN, kMsgOwnProduct},
      {MC_DIAL_FIDS, MA_ACCEPT_FIDS, kMsgFids},             {MC_DIAL_FREQ, 0, kMsgFreq},
      {MC_DIAL_ALLFIX, MA_ACCEPT_ALLFIX, kMsgAllfix},       {MC_DIAL_SEAT, MA_ACCEPT_SEAT, kMsgSeat},
  };
  // A dialect the account does not accept is passed over, not refused. A mail marked both FIDS and
  // SEAT on an account that accepts only SEAT skips the FIDS row and is accepted by the SEAT row.
  // The first row that fits also decides the log message.
  for (const Accept& t : table) {
    if (!(d & t.dialect)) continue;
    // The FREQ row has no accept bit of its own; it depends on the global switch and on the mask
    // of accounts that take file requests.
    bool ok = t.accept != 0 ? (a->accept & t.accept) != 0 : g_cfg.freq_by_mail && (g_cfg.freq_accounts & bit);
    if (!ok) continue;
    log_msg(LOG_DETAIL, t.message, number);
    return ACCEPT;
  }
  // If several rule marks are set, forwarding wins over keeping and keeping over deletion, so a
  // mail is dropped only when no milder rule applies.
  if (cls->marks & MC_MARK_FORWARD) {
    log_msg(LOG_DETAIL, kMsgRuleForward, number, reply, rule_no);
    return ACCEPT;
  }
  if (cls->marks & MC_MARK_KEEP) {
    log_msg(LOG_DETAIL, kMsgRuleKeep, number, rule_no);
    return KEEP;
  }
  if (cls->marks & MC_MARK_DELETE) {
    log_msg(LOG_DETAIL, kMsgRuleDelete, number, rule_no);
    return DELETE;
  }
  if ((cls->marks & MC_MARK_ADDRESSED) && g_cfg.freq_by_mail && (g_cfg.freq_robot_accounts & bit)) {
    // On a robot account, addressed mail that nothing above claimed becomes a file request. The
    // bit has to be set before dispatch looks at the dialects, because it also keeps the header
    // list alive for the later steps.
    cls->dialects |= MC_DIAL_FREQ;
    log_msg(LOG_DETAIL, kMsgFreq, number);
    return ACCEPT;
  }
  if (g_cfg.queue_flags & kGatewayInetToFido) {
    // The gateway is asked last, so it only sees mail that no dialect, rule or robot account has
    // taken. The hook receives the address of cls->to and may therefore change it.
    int kind = 0;
    void* entry = g_mbox_hooks.gate_route_inet((cls->marks & MC_MARK_ADDRESSED) ? 1 : 0, &cls->to, cls->envelope, a,
                                               cls->headers, &kind);
    if (entry != nullptr) {
      log_msg(LOG_DETAIL, kMsgGateway, number, reply);
      // A routed mail is no longer a file request. The kind is masked into its own bits of result,
      // leaving the other bits as they were.
      cls->dialects &= uint8_t(~MC_DIAL_FREQ);
      cls->marks |= MC_MARK_GATEWAY;
      cls->result = uint8_t((cls->result & ~MC_RESULT_GATE_KIND) | (kind & MC_RESULT_GATE_KIND));
      cls->gate_entry = entry;
      return ACCEPT;
    }
  }
  log_msg(LOG_DETAIL, kMsgRefused, number, reply);
  return REFUSE;
}

// Leaves the file positioned at 0, so the read position of the caller is lost. A failed seek gives
// -1, which dispatch treats as an unknown size.
long file_size(FileHandle* f) {
  if (fio_seek(f, 0, SEEK_END) != 0) return -1;
  long n = fio_tell(f);
  fio_seek(f, 0, SEEK_SET);
  return n;
}

// Empties the file and leaves it positioned at 0. The seek to the end
// drops what the read buffer holds, so nothing of the old text survives.
bool truncate_file(FileHandle* f) {
  if (fio_seek(f, 0, SEEK_END) != 0) return false;
  if (::ftruncate(f->fd, 0) != 0) return false;
  // ftruncate does not move the file offset. Without this seek the next write would start at the
  // old end and leave a gap of NUL bytes before it.
  return fio_seek(f, 0, SEEK_SET) == 0;
}

// Forwards unless the mail is automatic; 1 when the mail counts as handled.
int forward(FileHandle* message, MailClass* cls, MailAccount* account, bool auto_mail) {
  if (auto_mail) {
    // Never answer automatic mail: a bounce loop between two robots would
    // never end.
    log_msg(LOG_SESSION, kMsgNoReplyAddress);
    return 1;
  }
  // A dropped forward counts as handled, because an unusable address would fail again in every
  // cycle. Only MBOX_FWD_FAILED, a local trouble, keeps the mail.
  return mbox_forward_wrapped(message, cls, account) == MBOX_FWD_FAILED ? 0 : 1;
}

const char* mail_from(const MailClass* cls) {
  return cls->from != nullptr ? cls->from : text_or_empty(cls->reply_to);
}

// A mail whose data are unsound leaves its store only once its raw text
// is safe in the bad-mail folder; the log names it either way.
int set_aside(MailIntakeCtx* ctx, FileHandle* message, int number, MailClass* cls) {
  const char* why = cls->bad_reason;
  std::string path = mbox_save_bad(message);
  if (path.empty()) {
    log_msg(LOG_ERROR, kMsgLeftInStore, number, ctx->account->name, mail_from(cls), text_or_empty(cls->message_id),
            why);
    return MBOX_KEEP;
  }
  log_msg(LOG_ERROR, kMsgSetAside, number, ctx->account->name, mail_from(cls), text_or_empty(cls->message_id),
          path.c_str(), why);
  return MBOX_PROCESSED;
}

// Steps of an accepted mail: the rest of a POP3 top, then where it goes.
int deliver(MailIntakeCtx* ctx, FileHandle* message, int number, int complete, MailClass* cls, bool auto_mail) {
  MailAccount* a = ctx->account;
  if (!complete) {
    // The whole message replaces the top in the same file.
    if (!truncate_file(message)) return MBOX_KEEP;
    int r = g_mbox_hooks.pop3_retr(ctx, number, message);
    if (r < 0) {
      log_msg(LOG_ERROR, kMsgRetrFailed, number);
      // Only a lost connection stops the whole run; after other errors the next mail can still be
      // tried. The message file may be empty or partly filled by now, but the mail itself stays in
      // its store.
      return r == POP3C_ERR_LOST ? MBOX_STOP : MBOX_KEEP;
    }
    fio_flush(message);
    fio_seek(message, 0, SEEK_SET);
  }
  bool spools_on = !(g_cfg.session_flags & kSpoolsOff);
  // Decided before the forward rule and the decoder, so the pickup gets the TransX mail undecoded.
  // The account mask is not asked here, so TransX mail from a polled node takes this path too.
  if ((cls->dialects & MC_DIAL_TRANSX) && spools_on && (g_cfg.spool_flags & kSpoolPickupOn)) {
    fio_seek(message, 0, SEEK_SET);
    return g_mbox_hooks.pickup_add(message, cls) == 0 ? MBOX_PROCESSED : MBOX_KEEP;
  }
  if (cls->marks & MC_MARK_FORWARD) return forward(message, cls, a, auto_mail) ? MBOX_PROCESSED : MBOX_KEEP;
  fio_seek(message, 0, SEEK_SET);
  int r = g_mbox_hooks.decode_message(ctx, message, cls);
  if (r == MDEC_FORWARD) return forward(message, cls, a, auto_mail) ? MBOX_PROCESSED : MBOX_KEEP;
  // MDEC_BAD is negative as well, so it must be tested before the general r < 0. Otherwise unsound
  // mail would stay in the store and be decoded again in every cycle.
  if (r == MDEC_BAD) return set_aside(ctx, message, number, cls);
  if (r < 0) {
    // A local failure keeps the mail for the next cycle.
    log_msg(LOG_ERROR, kMsgLeftInStore, number, a->name, mail_from(cls), text_or_empty(cls->message_id),
            static_cast<const char*>(cls->bad_reason));
    return MBOX_KEEP;
  }
  return MBOX_PROCESSED;
}

// Settles whether the mail is addressed to this system, classifies it, reaches a verdict, checks
// the size and only then delivers. The size check comes before deliver so that an oversized POP3
// mail is never fetched in full.
int dispatch(MailIntakeCtx* ctx, FileHandle* message, int number, int complete, MailClass* cls) {
  MailAccount* a = ctx->account;
  uint8_t type = a->type & MA_TYPE_MASK;
  // For these two account types link is the envelope text, not a connection, and a copy of it goes
  // into cls. They and gateway accounts do not get the addressed mark here; only mdec_classify can
  // still give it to them.
  if (type == MAT_UUCP || type == MAT_WRK) {
    if (ctx->link != nullptr) cls->envelope = ::strdup(static_cast<const char*>(ctx->link));
  } else if (!(a->type & MA_TYPE_GATEWAY)) {
    cls->marks |= MC_MARK_ADDRESSED;
  }
  std::string addr = account_address(a);
  mdec_classify(message, cls, a, addr.empty() ? nullptr : addr.c_str());
  // Mail addressed to others must not act for a node: without a node it goes to judge_unknown, and
  // no dialect can claim it. The netmail bit survives because copy_mail needs it to skip the
  // binary message header.
  if (!(cls->marks & MC_MARK_ADDRESSED)) {
    cls->marks &= uint8_t(~MC_MARK_FIX);
    cls->dialects &= MC_DIAL_NETMAIL;
    cls->node = nullptr;
  }
  // Must be worked out before the header list is freed below. By the time of a forward
  // cls->headers can be null, and mbox_forward_wrapped then cannot look at the headers itself.
  bool auto_mail = mbox_is_auto_mail(cls->headers, cls->reply_to);

  Verdict v;
  if (cls->node != nullptr) {
    log_node(number, cls);
    v = (cls->node->flags & NODE_SELECTED_POLL) ? ACCEPT : REFUSE;
  } else {
    v = judge_unknown(ctx, cls, number);
  }
  // The gateway and the file-request robot's loop guards read them later.
  if (!(cls->marks & MC_MARK_GATEWAY) && !(cls->dialects & MC_DIAL_FREQ)) {
    hdr_list_free(cls->headers);
    // mbox_process_message frees cls->headers again at its end, so the pointer must not stay
    // behind after the list is gone.
    cls->headers = nullptr;
  }
  if (v == KEEP || v == REFUSE) return MBOX_KEEP;
  if (v == DELETE) return MBOX_PROCESSED;

  // A limit of 0 means no limit.
  if (g_cfg.max_receive_kb != 0) {
    // A POP3 top is measured by the size LIST gave, before the rest is
    // fetched.
    long size = -1;
    if (complete)
      size = file_size(message);
    else if (type == MAT_POP3 && ctx->link != nullptr)
      size = static_cast<Pop3Conn*>(ctx->link)->msg_size;
    // The division rounds down, so with a limit of 100 a mail of 103423 bytes counts as 100 KB and
    // passes, while 103424 bytes count as 101 and stay in the store. An unknown size of -1 passes.
    if (size > 0 && size / 1024 > long(g_cfg.max_receive_kb)) {
      log_msg(LOG_TRACE, kMsgTooBig, number, size / 1024, long(g_cfg.max_receive_kb));
      return MBOX_KEEP;
    }
  }
  return deliver(ctx, message, number, complete, cls, auto_mail);
}

// Copies the received mail into the forward, faithfully: long lines are
// not broken, CR LF becomes LF.
bool copy_mail(FileHandle* in, FileHandle* out, bool netmail, bool header_only) {
  fio_seek(in, 0, SEEK_SET);
  if (netmail) {
    uint8_t skip[MSG_HEADER_SIZE];
    // A netmail file shorter than its binary header holds no text, so there is nothing to copy and
    // that is no failure.
    if (fio_read(skip, 1, MSG_HEADER_SIZE, in) != MSG_HEADER_SIZE) return true;
  }
  char line[MC_LINE_MAX + 1];
  bool at_start = true;
  bool skipping = false;   // a kludge line of a netmail
  bool in_header = true;
  int extra = 0;
  while (fio_gets(line, in) != nullptr) {
    size_t n = std::strlen(line);
    // A line longer than the buffer arrives in pieces, and only the last one has a line end.
    // Writing '\n' only for that piece is what keeps long lines whole.
    bool ends = n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r');
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    if (at_start) {
      // Tested only at the start of a line, so the last line allowed is copied completely. After
      // the empty line extra is 0, the tenth body line raises it to 10, and the eleventh ends the
      // loop before anything of it is written.
      if (header_only && !in_header && extra >= kForwardHeaderLines) break;
      // Set once per line and kept for its later pieces, so a long kludge line is left out
      // entirely.
      skipping = netmail && line[0] == '\x01';
    }
    if (!skipping) {
      if (n > 0 && fio_write(line, 1, n, out) != n) return false;
      if (ends && fio_putc('\n', out) == EOF) return false;
    }
    if (ends) {
      // at_start is needed here: a long header line may end in a piece that holds only the line
      // end, and that is not the empty line closing the header.
      if (at_start && n == 0 && in_header) {
        in_header = false;
      } else if (!in_header && !skipping) {
        ++extra;
      }
    }
    at_start = ends;
  }
  if (!at_start && fio_putc('\n', out) == EOF) return false;
  return true;
}

// Returns false only when the built-in text could not be written in full; trouble with the
// configured file merely leads to that text.
bool write_notice(FileHandle* out) {
  if (g_mbox_notice_file[0] != '\0') {
    char path[sizeof g_mbox_notice_file + 1];
    std::snprintf(path, sizeof path, "%s", g_mbox_notice_file);
    if (FileHandle* f = fio_open(static_cast<const char*>(path), "rbCs")) {
      int r = fio_copy_stream(f, out);
      fio_close(f);
      if (r == 0) return true;
    }
  }
  std::string text = msg(kMsgForwardNotice);
  return fio_write(text.data(), 1, text.size(), out) == text.size();
}

// The sender's user part: the account's mail user, else the local part
// of the mail's To: address.
std::string forward_user(const MailAccount* a, const MailClass* cls) {
  if (a->mail_user[0] != '\0') return std::string(a->mail_user, strnlen(a->mail_user, sizeof a->mail_user));
  if (cls->to == nullptr) return std::string();
  std::string to = cls->to;
  // The address is stripped in place in a copy, so cls->to stays intact. The string does not
  // notice that its text got shorter, hence the resize to the new NUL.
  hdr_bare_address(to.data());
  to.resize(std::strlen(to.c_str()));
  size_t at = to.find('@');
  // Without an '@' the whole text is kept as the user; the address check in mbox_forward_wrapped
  // decides whether it is usable.
  if (at != std::string::npos) to.resize(at);
  return to;
}

int append_mail_record(QueueNode* q, const std::string& user, const std::string& domain, const char* reply) {
  q_behind_wait(q);
  FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "+bCs");
  if (f == nullptr) return -1;
  QueueRecord rec;
  rec.size_type = q_size_type(QR_MAIL, 0);
  rec.mail.user = user;
  rec.mail.domain = domain;
  rec.mail.recipient = reply;
  int r = q_append_encoded(&q->last_record, f, rec);
  // Buffered data may fail to reach the disk only at the close, so a failed close counts as a
  // failed append.
  if (fio_close(f) != 0) r = -1;
  return r;
}

}  // namespace

// Returns the path of the stored copy, or an empty string on failure, which set_aside takes as the
// order to leave the mail in its store. The copy is written under a temporary name and renamed
// when complete, so a half-written file never carries an .eml name.
std::string mbox_save_bad(FileHandle* message) {
  std::string dir = g_cfg.queue_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += MBOX_BAD_DIR;
  // An existing folder is the normal case after the first bad mail. Mode 0700 keeps the raw mail
  // readable for the owner only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log_msg(LOG_ERROR, kMsgBadNotSaved, dir.c_str(), std::strerror(errno));
    return std::string();
  }
  dir += '/';
  char tmp[CFG_PATH_SIZE + 32];
  FileHandle* out = nullptr;
  for (int tries = 0; tries < 5 && out == nullptr; ++tries) {
    fio_temp_name(tmp, dir.c_str());
    out = fio_open(static_cast<const char*>(tmp), "nwb65536");
  }
  if (out == nullptr) {
    log_msg(LOG_ERROR, kMsgBadNotSaved, dir.c_str(), std::strerror(errno));
    return std::string();
  }
  bool ok = fio_seek(message, 0, SEEK_SET) == 0 && fio_copy_stream(message, out) == 0;
  // The call stands before "&& ok" so that sync and close run even after a failed copy; the handle
  // would otherwise stay open.
  ok = fio_sync(out) == 0 && ok;
  ok = fio_close(out) == 0 && ok;
  std::string path;
  // The name is the time in seconds as eight hex digits. If 65000000.eml is taken, 65000001.eml is
  // tried, so mails saved in the same second get separate files.
  for (unsigned long n = (unsigned long)std::time(nullptr), tries = 0; ok && tries < 100000; ++n, ++tries) {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.eml", n);
    std::string candidate = dir + name;
    // RENAME_NOREPLACE makes an existing target fail with EEXIST instead of being overwritten.
    // Another error would not go away with a new number, so it ends the loop.
    if (::renameat2(AT_FDCWD, tmp, AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      path = candidate;
      break;
    }
    if (errno != EEXIST) break;
  }
  if (path.empty()) {
    log_msg(LOG_ERROR, kMsgBadNotSaved, tmp, std::strerror(errno));
    fio_delete_name(tmp);
    return std::string();
  }
  // The name must be on disk too before the mail leaves its store.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  if (!synced) {
    log_msg(LOG_ERROR, kMsgBadNotSaved, path.c_str(), std::strerror(errno));
    // The file is already in the folder, but its name might not survive a crash. Reporting failure
    // keeps the mail in its store, which may produce a second copy later but cannot lose the mail.
    return std::string();
  }
  return path;
}

bool mbox_address_ok(const char* text) {
  if (text == nullptr) return false;
  size_t len = std::strlen(text);
  if (len == 0 || len > 254) return false;
  const char* at = std::strrchr(text, '@');
  if (at == nullptr) return false;
  size_t local = size_t(at - text);
  // A leading '-' is legal but would read as an option wherever the
  // address ends up as a program's argument.
  if (local > 64 || text[0] == '-' || !dot_string_ok(text, local)) return false;
  return domain_ok(at + 1, len - local - 1);
}

// Gives one label even when several dialect bits are set: KovFix first, then the first matching
// row of the table. A class without any of these bits gets an empty label.
const char* mbox_dialect_label(const MailClass* cls) {
  if (cls == nullptr) return "";
  if (cls->marks & MC_MARK_FIX) return "KovFix ";
  struct Label {
    uint8_t bit;
    const char* text;
  };
  static const Label labels[] = {
      {MC_DIAL_TRANSX, "TransX "},     {MC_DIAL_SEAT, "SEAT "},     {MC_DIAL_FIDS, "FIDS "},
      {MC_DIAL_FIDO2INT, "Fido2Int "}, {MC_DIAL_ALLFIX, "Allfix "}, {MC_DIAL_FREQ, "FREQ "},
      {MC_DIAL_OWN, "Kovaline "},
  };
  for (const Label& l : labels)
    if (cls->dialects & l.bit) return l.text;
  return "";
}

bool mbox_is_auto_mail(const HdrNode* headers, const char* reply_address) {
  // Without a reply address nobody can be answered, so such mail is treated as automatic.
  if (reply_address == nullptr || *reply_address == '\0') return true;
  const char* at = std::strchr(reply_address, '@');
  size_t local = at != nullptr ? size_t(at - reply_address) : std::strlen(reply_address);
  // The lengths are compared first, so only the complete local part matches, in any letter case;
  // "mailer-daemon2" is not taken for it.
  if (local == std::strlen("mailer-daemon") && strncasecmp(reply_address, "mailer-daemon", local) == 0) return true;
  for (const HdrNode* h = headers; h != nullptr; h = h->next) {
    const char* v = util_skip_blanks(h->value != nullptr ? h->value : "");
    // Only the first word of the value counts, up to a blank, ';' or '('. "no (manual)" gives n =
    // 2 and is read as "no".
    size_t n = std::strcspn(v, " \t;(");
    if (strcasecmp(h->name, "auto-submitted:") == 0) {
      // Any value other than "no", even an empty one, marks automatic mail. The forwards written
      // below carry "auto-replied", so one that comes back is recognised here and not forwarded
      // again.
      if (!(n == 2 && strncasecmp(v, "no", 2) == 0)) return true;
    } else if (strcasecmp(h->name, "precedence:") == 0) {
      for (const char* p : {"bulk", "junk", "list"})
        if (n == std::strlen(p) && strncasecmp(v, p, n) == 0) return true;
    } else if (strcasecmp(h->name, "return-path:") == 0) {
      // The null reverse path "<>" marks a delivery report.
      std::string rp(v);
      rp.erase(rp.find_last_not_of(" \t") + 1);
      if (rp == "<>") return true;
    }
  }
  return false;
}

// Entry point for one mail: a key press can skip it or stop the run, otherwise dispatch decides
// with a MailClass that lives only for this call. complete is 0 when message holds just the top of
// a POP3 mail.
int mbox_process_message(MailIntakeCtx* ctx, FileHandle* message, int number, int complete) {
  if (ctx == nullptr || ctx->account == nullptr || message == nullptr) return MBOX_KEEP;
  int answer;
  int key = ctx->window != nullptr ? g_mbox_hooks.window_key(ctx->window) : 0;
  if (key == MBOX_KEY_ABORT) {
    log_msg(LOG_ERROR, kMsgAborted);
    answer = MBOX_STOP;
  } else if (key == MBOX_KEY_SKIP) {
    log_msg(LOG_ERROR, kMsgSkipped);
    answer = MBOX_KEEP;
  } else {
    MailClass cls{};
    cls.ctx = ctx;
    answer = dispatch(ctx, message, number, complete, &cls);
    hdr_list_free(cls.headers);
    cls.headers = nullptr;
    mdec_class_free(&cls);
  }
  // Runs after each outcome, including a skipped or aborted mail; only the early return for
  // missing arguments bypasses it.
  if (g_inb_hooks.mft_merge_current != nullptr) g_inb_hooks.mft_merge_current();
  return answer;
}

// MBOX_FWD_DROPPED means the addresses make a forward pointless, MBOX_FWD_FAILED that a local step
// went wrong and a later try may work. The wrapped mail is built in the work directory first and
// queued only when it is complete.
int mbox_forward_wrapped(FileHandle* message, MailClass* cls, MailAccount* account) {
  if (message == nullptr || cls == nullptr || account == nullptr) return MBOX_FWD_FAILED;
  const char* reply = cls->reply_to;
  MailDestination dest{};
  // The address goes into the queue and the send command: only a plain
  // mailbox that fits the destination record is used.
  if (reply == nullptr || !mbox_address_ok(reply) || std::strlen(reply) >= sizeof dest.link.address ||
      (cls->headers != nullptr && mbox_is_auto_mail(cls->headers, reply))) {
    log_msg(LOG_SESSION, kMsgNoReplyAddress);
    return MBOX_FWD_DROPPED;
  }
  std::string user = forward_user(account, cls);
  std::string domain(account->mail_domain, strnlen(account->mail_domain, sizeof account->mail_domain));
  // The sender address is put together from configuration or from the mail's own To: value, and it
  // goes into the header and the queue record. It therefore has to pass the same check as the
  // recipient.
  if (!mbox_address_ok((user + "@" + domain).c_str())) {
    log_msg(LOG_SESSION, kMsgNoReplyAddress);
    return MBOX_FWD_DROPPED;
  }

  // These three numbers form the boundary and must appear in the same order in the Content-Type
  // line and in each delimiter below, or a reader would not find the parts.
  unsigned long b1 = (unsigned long)std::time(nullptr);
  unsigned long b2 = (unsigned long)std::clock();
  unsigned long b3 = (unsigned long)util_unique_next();
  char path[CFG_PATH_SIZE + 32];
  FileHandle* out = nullptr;
  for (int tries = 0; tries < 5 && out == nullptr; ++tries) {
    fio_temp_name(path, g_cfg.work_dir);
    out = fio_open(static_cast<const char*>(path), "nwbCs");
  }
  if (out == nullptr) return MBOX_FWD_FAILED;

  std::string subject = msg(kMsgForwardSubject);
  std::string date = menc_date_line(std::time(nullptr));
  // The helper's line may already begin with "Date: ", while the header format below writes that
  // name itself; the six characters are removed to avoid having it twice.
  if (date.compare(0, 6, "Date: ") == 0) date.erase(0, 6);
  bool ok = true;
  if ((account->type & MA_TYPE_MASK) == MAT_UUCP)
    ok = fio_printf(out, "From %s@%s remote %s\n", user.c_str(), domain.c_str(),
                    std::string(account->uucp_system, strnlen(account->uucp_system, sizeof account->uucp_system))
                        .c_str()) >= 0;
  // Every write depends on ok, so after the first failure the rest is skipped, and the file is
  // closed and deleted below.
  ok = ok && fio_printf(out, "From: Kovaline <%s@%s>\nTo: %s\n", user.c_str(), domain.c_str(), reply) >= 0;
  // Of the three line ends after the boundary parameter, the first closes that header line and the
  // second is the empty line that ends the header block.
  ok = ok && fio_printf(out,
                        "Subject: %s\nX-Mailer: Kovaline 2.24\nDate: %s\nAuto-Submitted: auto-replied\n"
                        "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=_%lu.%lu.%lu_=\"\n\n\n",
                        subject.c_str(), date.c_str(), b1, b2, b3) >= 0;
  ok = ok && fio_printf(out, "--=_%lu.%lu.%lu_=\nContent-Type: text/plain\n\n", b1, b2, b3) >= 0;
  ok = ok && write_notice(out);
  // The leading line ends make sure the delimiter starts on a line of its own, even if the notice
  // text does not end with one.
  ok = ok && fio_printf(out, "\n\n--=_%lu.%lu.%lu_=\nContent-Type: message/rfc822\n\n", b1, b2, b3) >= 0;
  ok = ok && copy_mail(message, out, (cls->dialects & MC_DIAL_NETMAIL) != 0, g_mbox_forward_header_only);
  // The line end before a delimiter belongs to the delimiter (RFC 2046):
  // without one of its own the carried mail would lose its last one.
  ok = ok && fio_printf(out, "\n--=_%lu.%lu.%lu_=--\n\n", b1, b2, b3) >= 0;
  // A queued forward lets the original mail leave its store, so the copy has to be on disk before
  // that.
  ok = ok && fio_sync(out) == 0;
  if (fio_close(out) != 0) ok = false;
  if (!ok) {
    fio_delete_name(path);
    return MBOX_FWD_FAILED;
  }

  std::snprintf(dest.name, sizeof dest.name, "%s", reply);
  std::snprintf(dest.link.address, sizeof dest.link.address, "%s", reply);
  std::snprintf(dest.link.subject, sizeof dest.link.subject, "%s", subject.c_str());
  dest.link.style = uint8_t(MDIAL_PLAIN << MLS_DIALECT_SHIFT);
  dest.link.part_limit = 0;
  dest.link.account_mask = account_own_bit(account);
  QueueNode* q = q_new_mail_queue(&dest);
  // The mail record with the recipient goes into the queue before the file is added, and each step
  // runs only if the one before it worked. On success the file stays in place, because the queue
  // now refers to it.
  if (q == nullptr || append_mail_record(q, user, domain, reply) != 0 ||
      q_add_files(q, path, nullptr, MBOX_FORWARD_QFLAGS) == nullptr) {
    fio_delete_name(path);
    return MBOX_FWD_FAILED;
  }
  return MBOX_FWD_QUEUED;
}
