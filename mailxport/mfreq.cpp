/*
 * Acts on the command lines of a mail that asks for files: a line can be a file request, a call
 * for help, a quit, or a setting for how answers are sent. The per-line hook unpacks the running
 * status from the context, lets the command function handle the line and packs the result again,
 * so a quit holds for the lines after it. Settings leave a configured node alone: the first one
 * swaps the context's node for a private copy, which later lines then use. That copy belongs to
 * the context until the release function puts the configured node back and frees it.
 */
#include "mailxport/mfreq.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/lang.h"
#include "core/log.h"
#include "fido/freq.h"
#include "fido/q_add.h"
#include "mailxport/hdr.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"
#include "mailxport/mdisp.h"
#include "mailxport/menc_hdr.h"

namespace {

// Null unless the node sends by mail: for another send kind the cast of send_link would be wrong.
MailLink* link_of(NodeRecord* n) {
  if (n == nullptr || cfg_node_send_kind(*n) != LINK_MAIL) return nullptr;
  return static_cast<MailLink*>(n->send_link);
}

const char* reply_of(const MailDecodeCtx* ctx) {
  return ctx->cls != nullptr && ctx->cls->reply_to != nullptr ? ctx->cls->reply_to : "";
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// The line without trailing blanks.
std::string trimmed(const char* line) {
  std::string s = line;
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.pop_back();
  return s;
}

bool has_header(const HdrNode* h, const char* name) {
  for (; h != nullptr; h = h->next)
    if (h->name != nullptr && strcasecmp(h->name, name) == 0) return true;
  return false;
}

// Accounts without a user name are skipped, as they form no complete user@domain to compare.
bool own_address(const char* addr) {
  for (unsigned i = 0; g_cfg.accounts != nullptr && i < g_cfg.account_count; ++i) {
    const MailAccount& a = g_cfg.accounts[i];
    if (a.mail_user[0] == '\0') continue;
    std::string own = std::string(a.mail_user) + "@" + a.mail_domain;
    if (strcasecmp(own.c_str(), addr) == 0) return true;
  }
  return false;
}

// The requester's link for a setting: a configured node gets its copy
// first (name, address, subject, accounts; the rest as for a new node).
MailLink* settings_link(MailDecodeCtx* ctx) {
  if (!(ctx->flags & MDEC_F_TEMP_NODE)) {
    MailLink* own = link_of(ctx->node);
    auto* copy = static_cast<NodeRecord*>(std::calloc(1, sizeof(NodeRecord)));
    if (copy == nullptr || cfg_node_init_default(copy) != 0) {
      std::free(copy);
      return nullptr;
    }
    std::snprintf(copy->name, NODE_NAME_SIZE, "%s", ctx->node->name != nullptr ? ctx->node->name : "");
    MailLink* l = link_of(copy);
    if (own != nullptr) {
      std::memcpy(l->address, own->address, sizeof l->address);
      std::memcpy(l->subject, own->subject, sizeof l->subject);
      l->account_mask = own->account_mask;
    } else {
      std::snprintf(l->address, sizeof l->address, "%s", reply_of(ctx));
    }
    // Comes after the copying, because `own` points into the node the context held until now.
    mdec_freq_release(ctx);
    ctx->robot_copy = copy;
    ctx->node = copy;
    // With the flag set, the next setting changes this same copy, so the settings of one mail add
    // up.
    ctx->flags |= MDEC_F_TEMP_NODE;
  }
  return link_of(ctx->node);
}

// The requester's own addresses: the mail's reply address, and the
// address in nodes.kov of the configured node it came from.
bool own_to_requester(const MailDecodeCtx* ctx, const char* addr) {
  if (*addr == '\0' || !mbox_address_ok(addr)) return false;
  if (strcasecmp(addr, reply_of(ctx)) == 0) return true;
  // Taken from the classification and not from ctx->node, which may already be the copy with an
  // address set by an earlier line.
  NodeRecord* configured = ctx->cls != nullptr ? ctx->cls->node : nullptr;
  MailLink* l = link_of(configured);
  // The field is compared within its size; the length test refuses a longer address that agrees
  // only in the bytes that fit.
  return l != nullptr && strncasecmp(addr, l->address, sizeof l->address) == 0 &&
         std::strlen(addr) < sizeof l->address;
}

enum Setting { NONE, REPLY_TO, UUE, MIME, XXE, SIZE };

// On a match with an argument, *arg points into `l`, which must outlive it. The line is trimmed
// before, so a bare "size" is no setting.
Setting setting_of(const std::string& l, const char** arg) {
  const char* s = l.c_str();
  if (strncasecmp(s, "reply-to ", 9) == 0) {
    *arg = skip_blanks(s + 9);
    return REPLY_TO;
  }
  if (strncasecmp(s, "size ", 5) == 0) {
    *arg = skip_blanks(s + 5);
    return SIZE;
  }
  if (strcasecmp(s, "uuencode") == 0) return UUE;
  if (strcasecmp(s, "mime") == 0) return MIME;
  if (strcasecmp(s, "xxencode") == 0) return XXE;
  return NONE;
}

// The encoding sits in bits 1 and 2 of style, the other bits stay: style 0x0B with enc 2 becomes
// 0x09 | 0x04 = 0x0D.
void set_encoding(MailLink* l, uint8_t enc) { l->style = uint8_t((l->style & ~0x06) | (enc << 1)); }

}  // namespace

// 0 means that no digit was found; a number is forced into MFREQ_PART_MIN..MFREQ_PART_MAX. Text
// behind the suffix is ignored: "2mb" gives 2 * 1048576 = 2097152 before the limits apply.
uint32_t mdec_freq_size(const char* text) {
  const char* p = skip_blanks(text);
  if (*p < '0' || *p > '9') return 0;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    // Digits stop counting once v reaches 2^40, so v stays below 2^44 and the factor 2^20 for 'm'
    // cannot overflow 64 bits.
    if (v < (uint64_t(1) << 40)) v = v * 10 + uint64_t(*p - '0');
    ++p;
  }
  if (*p == 'k' || *p == 'K') v *= 1024;
  else if (*p == 'm' || *p == 'M') v *= 1048576;
  if (v < MFREQ_PART_MIN) v = MFREQ_PART_MIN;
  if (v > MFREQ_PART_MAX) v = MFREQ_PART_MAX;
  return uint32_t(v);
}

// True when the mail must get no answer; a missing context or classification counts as such.
bool mdec_freq_guarded(const MailDecodeCtx* ctx) {
  if (ctx == nullptr || ctx->cls == nullptr) return true;
  const char* reply = reply_of(ctx);
  const HdrNode* h = ctx->cls->headers;
  return !mbox_address_ok(reply) || mbox_is_auto_mail(h, reply) || has_header(h, "list-id:") ||
         own_address(reply);
}

void mdec_freq_release(MailDecodeCtx* ctx) {
  if (ctx == nullptr || ctx->robot_copy == nullptr) return;
  // The context must leave the copy before it is freed, or ctx->node would dangle.
  if (ctx->node == ctx->robot_copy) {
    ctx->node = ctx->cls != nullptr ? ctx->cls->node : nullptr;
    ctx->flags &= ~MDEC_F_TEMP_NODE;
  }
  cfg_node_free_temp(ctx->robot_copy);
  std::free(ctx->robot_copy);
  ctx->robot_copy = nullptr;
}

void mdec_freq_help(MailDecodeCtx* ctx, bool kept) {
  std::string help = (g_cfg_dir.empty() ? std::string(".") : g_cfg_dir) + "/freqhelp.txt";
  // An answer to a stranger lives only in its queue's kept copy: without
  // one it would be gone when this run ends before the send cycle.
  if (ctx->flags & MDEC_F_TEMP_NODE) kept = true;
  mdec_queue_to_sender(ctx, help.c_str(), kept ? Q_ADD_KEEP_COPY : 0);
}

int mdec_freq_command(const char* line, MailDecodeCtx* ctx, int status) {
  ctx->freq_lines_seen = true;
  if (status < 0) return status;
  if (mdec_freq_guarded(ctx)) {
    log_msg(LOG_DETAIL, MFREQ_MSG_NOT_ANSWERED, reply_of(ctx));
    return MFREQ_QUIT;
  }
  std::string l = trimmed(line);
  if (strncasecmp(l.c_str(), "freq ", 5) == 0 || strncasecmp(l.c_str(), "freq:", 5) == 0) {
    ctx->freq_request_seen = true;
    if (ctx->robot_requests >= MFREQ_REQUESTS_MAX) {
      // The increment inside the test moves the count past the limit, so the next refused request
      // is not logged again.
      if (ctx->robot_requests++ == MFREQ_REQUESTS_MAX)
        log_msg(LOG_DETAIL, MFREQ_MSG_TOO_MANY, MFREQ_REQUESTS_MAX, reply_of(ctx));
      return MFREQ_REFUSED;
    }
    ++ctx->robot_requests;
    // ctx->node may be the copy by now, so settings act on the requests that follow them.
    return freq_resolve_line(skip_blanks(l.c_str() + 5), ctx->node) == 1 ? MFREQ_ANSWERED : MFREQ_REFUSED;
  }
  if (strcasecmp(l.c_str(), "help") == 0) {
    // Answered: the end of the text sends no second help text.
    ctx->freq_request_seen = true;
    mdec_freq_help(ctx, false);
    return MFREQ_ANSWERED;
  }
  if (strcasecmp(l.c_str(), "quit") == 0) return MFREQ_QUIT;
  const char* arg = nullptr;
  Setting s = setting_of(l, &arg);
  if (s == NONE) return status;
  if (s == REPLY_TO && !own_to_requester(ctx, arg)) {
    log_msg(LOG_DETAIL, MFREQ_MSG_REPLY_TO_REFUSED, reply_of(ctx), arg);
    return status;
  }
  // Tested before settings_link, so that an unusable size creates no copy.
  if (s == SIZE && mdec_freq_size(arg) == 0) return status;
  MailLink* link = settings_link(ctx);
  if (link == nullptr) return status;
  switch (s) {
    case REPLY_TO: std::snprintf(link->address, sizeof link->address, "%s", arg); break;
    case UUE: set_encoding(link, 1); break;
    case MIME: set_encoding(link, 0); break;
    case XXE: set_encoding(link, 2); break;
    case SIZE: {
      uint32_t bytes = mdec_freq_size(arg);
      // The dialects without segments count a part in lines.
      link->part_limit = menc_dialect_segmented(menc_link_dialect(*link)) ? bytes : bytes / MFREQ_LINE_BYTES;
      break;
    }
    case NONE: break;
  }
  return MFREQ_SET;
}

// The context keeps the status in one byte, with 0xFF standing for a negative one. The answer
// tells whether a request or help line has been seen so far, not whether this line was one.
bool mdec_freq_command_hook(MailDecodeCtx* ctx, const char* line) {
  int status = ctx->robot_status == 0xFF ? MFREQ_QUIT : int(ctx->robot_status);
  status = mdec_freq_command(line, ctx, status);
  ctx->robot_status = status < 0 ? 0xFF : uint8_t(status);
  return ctx->freq_request_seen;
}

void mdec_freq_help_hook(MailDecodeCtx* ctx) {
  // Guarded here too, since this path does not pass through mdec_freq_command.
  if (mdec_freq_guarded(ctx)) return;
  log_msg(LOG_ERROR, MFREQ_MSG_NO_REQUEST);
  mdec_freq_help(ctx, true);
}

void mdec_freq_resolve_hook(NodeRecord* node, const char* line) { freq_resolve_line(line, node); }
