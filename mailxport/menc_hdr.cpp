// The header block of a mail: RFC 822 header, dialect lines, header.txt
// text and encoding intro. The block is built in memory (it is small) and
// written in one piece, so the line ends counted are exactly those written.
#include "mailxport/menc_hdr.h"

#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "core/util.h"
#include "mailxport/menc_send.h"

// Last serial handed out for a message id. It is shared by all threads, is read and written only
// under g_msgid_lock in this code, and never steps back while the process runs, even if the clock
// does.
uint32_t g_msgid_serial = 0;

namespace {

void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a stack buffer first, and into a heap string only when the result does not fit in
// 511 characters plus the NUL. A formatting error appends nothing.
void appendf(std::string* out, const char* fmt, ...) {
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) < sizeof small) {
    out->append(small, size_t(n));
    return;
  }
  std::string big(size_t(n) + 1, '\0');
  // The first vsnprintf consumed the argument list, so it has to be started again for the second
  // pass.
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  // Drops the extra byte that was there only for vsnprintf's NUL. Without this a zero byte would
  // end up in the mail.
  big.resize(size_t(n));
  out->append(big);
}

uint32_t count_line_ends(const std::string& s) {
  uint32_t n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

// Uses localtime_r with a tm of its own, because localtime would share one static buffer between
// threads.
std::tm local_tm(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// A comment's text: its own parentheses and backslashes are quoted.
std::string comment_text(const char* text) {
  std::string s = menc_header_text(text);
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string format_addr(const FtnAddr& a) {
  char buf[32];
  addr_format(buf, a);
  return buf;
}

const FtnAddr* node_first_addr(const NodeRecord* node) {
  if (node == nullptr || node->akas == nullptr || node->aka_count == 0) return nullptr;
  return &node->akas[0];
}

std::string node_addr_text(const NodeRecord* node) {
  const FtnAddr* a = node_first_addr(node);
  return a != nullptr ? format_addr(*a) : std::string();
}

// Chooses which own address to show to this node: the one addr_pick_aka finds for the node's first
// address, otherwise the first configured own address. The text is empty when neither exists.
std::string own_addr_text(const NodeRecord* node) {
  const FtnAddr* a = node_first_addr(node);
  const FtnAddr* own = a != nullptr ? addr_pick_aka(*a) : nullptr;
  if (own == nullptr && g_cfg.akas != nullptr) own = &g_cfg.akas[0];
  return own != nullptr ? format_addr(*own) : std::string();
}

std::string main_addr_text() { return g_cfg.akas != nullptr ? format_addr(g_cfg.akas[0]) : std::string(); }

const char* node_name(const NodeRecord* node) { return node != nullptr && node->name != nullptr ? node->name : ""; }

// The flag bit counts only for netmail and packet accounts; for other account types it is ignored
// and the RFC header is written.
bool no_rfc_header(const MailAccount& acc) {
  MailAccountType t = cfg_account_type(acc);
  return (t == MAT_NETMAIL || t == MAT_PACKET) && (acc.no_rfc_header & 0x01) != 0;
}

// Everything the header of one mail uses, sanitized once.
struct HdrValues {
  // The _q forms are escaped for use inside double quotes, and sysop_c for use inside a
  // parenthesised comment. The plain forms must not be put in those places, because a quote or
  // bracket in the text would end them early.
  std::string address, subject, sysop_q, sysop_c, user, domain, name, name_q;
  MailEncoding enc;
  uint8_t dialect;
  uint8_t account_type;
  bool no_header;
  bool plain_text;
  // Raw texts, unlike the strings above; write_single cleans each one as it prints the CC line.
  std::vector<std::string> cc;
};

// Starts a header and leaves its last line, X-Mailer, without a line end. Whatever follows must
// therefore begin with "\n", as the formats in write_single and menc_write_headers do.
void write_rfc_start(MailSendCtx* ctx, char* msgid, const HdrValues& v, std::string* out) {
  // An empty msgid asks for a new id; a filled one is reused. The caller's buffer must hold
  // MENC_MSGID_SIZE bytes and start empty for a new mail. When a file is cut, the same buffer
  // links the parts through their id= parameter, and the message enclosed in part 1 gets that id
  // too.
  if (msgid[0] == '\0') {
    // The header is written before the channel opens, so the own server's
    // spool number is not known yet: every mail takes a number of its own.
    ctx->msg_number = util_unique_next();
    std::snprintf(msgid, MENC_MSGID_SIZE, "%li.%li.%li.kov@%s", long(std::time(nullptr)), long(getpid()),
                  long(ctx->msg_number), v.domain.c_str());
  }
  // Netmail and packet accounts get no Message-ID line, but msgid has been filled all the same,
  // since the id= of a cut mail needs it.
  if (v.account_type != MAT_NETMAIL && v.account_type != MAT_PACKET) appendf(out, "Message-ID: <%s>\n", msgid);
  appendf(out, "%s\nMime-Version: 1.0\nX-Mailer: %s", menc_date_line(std::time(nullptr)).c_str(), MENC_PRODUCT);
}

// Identifies the file and this segment of it. Example: queue number 0x12, file_id 0xAB, segment_no
// 1 of 3 gives Ftn-File-ID "00000012000000ABM-user@domain", Ftn-Seg "2-3" and Ftn-Seg-ID
// "00000012000000AB2-user@domain". An uncut file has neither the "M" nor the segment digit.
// segment_no counts from 0, the printed number from 1.
void write_id_lines(const MailSendCtx* ctx, const TransferFile* tf, const HdrValues& v, std::string* out) {
  unsigned long qn = ctx->queue != nullptr ? ctx->queue->number : 0;
  appendf(out, "\nFtn-File-ID: %08lX%08lX%s-%s@%s\nFtn-Crc32: %08lX\nFtn-Seg: %i-%i\nFtn-Seg-Crc32: %08lX\n", qn,
          (unsigned long)tf->file_id, tf->segment_count > 1 ? "M" : "", v.user.c_str(), v.domain.c_str(),
          (unsigned long)tf->crc, int(tf->segment_no) + 1, int(tf->segment_count), (unsigned long)tf->piece_crc);
  if (tf->segment_count <= 1)
    appendf(out, "Ftn-Seg-ID: %08lX%08lX-%s@%s\n", qn, (unsigned long)tf->file_id, v.user.c_str(), v.domain.c_str());
  else
    appendf(out, "Ftn-Seg-ID: %08lX%08lX%i-%s@%s\n", qn, (unsigned long)tf->file_id, int(tf->segment_no) + 1,
            v.user.c_str(), v.domain.c_str());
}

// Writes the line or lines that open the encoded data. Each case starts with "\n", which gives the
// blank line before the data block. Encodings without a case, such as MENC_B86, get no intro.
void write_intro(const MailSendCtx* ctx, const HdrValues& v, std::string* out) {
  switch (v.enc) {
    case MENC_B85:
      appendf(out, "\nKov encoding: %s\n", v.name.c_str());
      break;
    case MENC_BASE64:
      // The delimiter is "--" followed by the boundary announced in the Content-Type line of
      // write_single. Both are built from the same three ctx numbers, so these must not change
      // between the two, or a reader would not find the attachment.
      appendf(out,
              "\n--=_%lu.%lu.%lu_=\nContent-Type: application/octet-stream; name=\"%s\"\n"
              "Content-Transfer-Encoding: Base64\nContent-Disposition: attachment; filename=\"%s\"\n\n",
              (unsigned long)ctx->boundary_time, (unsigned long)ctx->boundary_counter,
              (unsigned long)ctx->boundary_clock, v.name_q.c_str(), v.name_q.c_str());
      break;
    case MENC_UUE:
    case MENC_XXE:
      appendf(out, "\nbegin 644 %s\n", v.name.c_str());
      break;
    default:
      break;
  }
}

void write_allfix(const MailSendCtx* ctx, const TransferFile* tf, const HdrValues& v, std::string* out) {
  const QueueNode* q = ctx->queue;
  const NodeRecord* node = q != nullptr ? q->node : nullptr;
  unsigned long id2 = tf->file_id;
  // For an entry with QN_IN_TQ set, each segment gets an id of its own: file_id 100 with
  // segment_no 2 gives 103. The cast keeps the sum within the 32 bits of the 8 hex digits. Other
  // entries use file_id as it is.
  if (q != nullptr && (q->flags & QN_IN_TQ) != 0) id2 = (unsigned long)uint32_t(tf->file_id + tf->segment_no + 1u);
  std::string date2 = menc_date2(std::time(nullptr));
  uint32_t dos = uint32_t(tf->dos_date) | (uint32_t(tf->dos_time) << 16);
  appendf(out,
          "\nALLFIX_MSG_ID: %08lX-%08lX\nALLFIX_MSG_ORIG_ADDRS: %s\nALLFIX_MSG_DEST_ADDRS: %s\n"
          "ALLFIX_MSG_FROM: %s\nALLFIX_MSG_TO: %s\nALLFIX_MSG_SUBJ: %s\nALLFIX_MSG_DATE: %s\n"
          "ALLFIX_MSG_FLAGS: 401\nALLFIX_FILE_NAME: %s\nALLFIX_FILE_SIZE: %li\nALLFIX_FILE_TIME: %li\n"
          "ALLFIX_FILE_PART_CRC: %08lX\nALLFIX_FILE_PART_BEGIN: %i/%i\n",
          q != nullptr ? (unsigned long)q->number : 0ul, id2, own_addr_text(node).c_str(), node_addr_text(node).c_str(),
          menc_header_text(g_cfg.sysop_name).c_str(), menc_header_text(node_name(node)).c_str(), v.name.c_str(),
          date2.c_str(), v.name.c_str(), long(tf->size), long(dos), (unsigned long)uint32_t(~tf->piece_crc),
          int(tf->segment_no) + 1, int(tf->segment_count));
}

// The sender and message id lines and the part lines go into every part; the description of the
// whole file goes only into the first, where segment_no is 0. menc_message_id must run first,
// because it may give tf its file_id and the serial from which later parts rebuild the same
// Trans-Msgid.
void write_transx(MailSendCtx* ctx, TransferFile* tf, const HdrValues& v, std::string* out) {
  QueueNode* q = ctx->queue;
  const NodeRecord* node = q != nullptr ? q->node : nullptr;
  std::string mid = menc_message_id(tf, v.domain.c_str());
  appendf(out, "\nTrans-Sender: %s@%s\nTrans-Msgid: %s\n", v.user.c_str(), v.domain.c_str(), mid.c_str());
  if (tf->segment_no == 0) {
    std::string old_name = tf->name;
    std::vector<char> buf(old_name.begin(), old_name.end());
    buf.push_back('\0');
    fio_make_83_name(buf.data());
    std::string short_name = buf.data();
    if (short_name != old_name) log_write(LOG_DETAIL, "Mungeing %s to %s.", old_name.c_str(), short_name.c_str());
    tf->name = short_name;
    std::string date2 = menc_date2(std::time(nullptr));
    // The CRC covers date2 and mid, so the very strings printed as Trans-Date and Trans-Msgid are
    // passed in. Taking the time again for either could give a CRC that does not fit the printed
    // lines.
    uint32_t env = menc_trans_envelope(q, tf, date2.c_str(), mid.c_str());
    const MailLink* link = menc_queue_link(q);
    // The same test decides in menc_trans_envelope whether the link's subject enters the CRC, so
    // the "(Secure)" mark appears exactly when it did. The two tests must stay alike.
    bool secure = link != nullptr && link->subject[0] != '\0';
    appendf(out,
            "Trans-From: %s, %s\nTrans-To: %s, %s\nTrans-Subject: <File>\nTrans-Date: %s\nTrans-Flags: 401\n"
            "Trans-Envelope: %08lX %s\nTrans-Mailer: %s\n\nTrans-File-Name: %s\nTrans-File-Size: %li\n"
            "Trans-File-Crc: %08lX\n",
            menc_header_text(g_cfg.sysop_name).c_str(), own_addr_text(node).c_str(),
            menc_header_text(node_name(node)).c_str(), node_addr_text(node).c_str(), date2.c_str(),
            (unsigned long)env, secure ? "(Secure)" : "", MENC_PRODUCT, menc_header_text(short_name.c_str(), '_').c_str(),
            long(tf->size), (unsigned long)tf->crc);
    // The 8.3 name is meant for this block only; the queue's transfer entry gets its own name
    // back.
    tf->name = old_name;
  }
  appendf(out, "Trans-File-Part: %i\nTrans-File-Part-Size: %li\nTrans-File-Part-Crc: %08lX\nTrans-File-Part-Begin\n",
          int(tf->segment_no) + 1, long(tf->piece_size), (unsigned long)tf->piece_crc);
}

// Steps of one single mail (or of the message enclosed in the first part of
// a cut file).
void write_single(MailSendCtx* ctx, char* msgid, TransferFile* tf, const HdrValues& v, std::string* out) {
  // The order is RFC header, CC lines, then the dialect's lines. The header part ends with a
  // single line end, and the "\n" that opens the next piece makes the blank line closing the
  // header. The Ftn-, ALLFIX_ and Trans- lines therefore belong to the body, while the X-FIDS
  // lines are still header fields.
  QueueNode* q = ctx->queue;
  const NodeRecord* node = q != nullptr ? q->node : nullptr;
  if (!v.no_header) {
    write_rfc_start(ctx, msgid, v, out);
    const char* prefix = v.dialect == MDIAL_SEAT ? MENC_SEAT_PREFIX : "";
    if (!v.plain_text && v.dialect != MDIAL_TRANSX) {
      bool mime = v.enc == MENC_BASE64;
      appendf(out, "\nTo: %s\nFrom: \"%s\" <%s@%s>\nSubject: %s%s\nContent-Type: %s", v.address.c_str(),
              v.sysop_q.c_str(), v.user.c_str(), v.domain.c_str(), prefix, v.subject.c_str(),
              mime ? "multipart/mixed" : "text/plain; charset=us-ascii");
      if (mime)
        appendf(out, "; boundary=\"=_%lu.%lu.%lu_=\"", (unsigned long)ctx->boundary_time,
                (unsigned long)ctx->boundary_counter, (unsigned long)ctx->boundary_clock);
      out->append("\n");
    } else {
      std::string subj_line;
      // TransX mails carry a fixed subject that only tells a receipt from a transport, and the
      // link's configured subject is not shown. For a plain text mail without a subject the whole
      // line is left out.
      if (v.dialect == MDIAL_TRANSX)
        subj_line = (tf->flags & QF_RECEIPT) ? "Subject: Receipt\n" : "Subject: Transport\n";
      else if (!v.subject.empty())
        subj_line = std::string("Subject: ") + prefix + v.subject + "\n";
      appendf(out, "\n%sFrom: %s@%s (%s)\nTo: %s\nContent-Type: text/plain; charset=us-ascii\n", subj_line.c_str(),
              v.user.c_str(), v.domain.c_str(), v.sysop_c.c_str(), v.address.c_str());
    }
    if (v.dialect == MDIAL_FIDS)
      appendf(out,
              "X-FIDS-Agent: %s\nX-FIDS-Fido-From: %s\nX-FIDS-Fido-To: %s\nX-FIDS-File-Name: %s\n"
              "X-FIDS-File-Size: %li\nX-FIDS-File-CRC: %lX\n",
              MENC_PRODUCT, main_addr_text().c_str(), node_addr_text(node).c_str(), v.name.c_str(), long(tf->size),
              (unsigned long)tf->piece_crc);
  }
  for (const std::string& cc : v.cc) appendf(out, "CC: %s\n", menc_header_text(cc.c_str()).c_str());
  // A plain text mail needs just the blank line that ends its header. Dialect lines or an encoding
  // intro would show up in the text.
  if (v.plain_text) {
    out->append("\n");
    return;
  }
  switch (v.dialect) {
    case MDIAL_SEAT: {
      appendf(out, "\nFtn-File: %s\nFtn-Encoding: %s\nFtn-Date: %lX\n", v.name.c_str(), menc_seat_encoding_name(v.enc),
              (unsigned long)tf->mtime);
      const MailLink* link = menc_queue_link(q);
      uint8_t opt = link != nullptr ? link->options : 0;
      if (opt & MLO_FTN_AUTH) {
        char hex[33];
        // Each call writes two digits and a NUL, which the next call overwrites. The last NUL
        // lands at index 32, hence the 33 bytes.
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", tf->md5[i]);
        appendf(out, "Ftn-Auth: %32.32s\n", hex);
      }
      const NodeSecrets* sec = node != nullptr ? node->secrets : nullptr;
      // The line needs both the link option and the node's own encryption flag; a node without
      // secrets gets none.
      if ((opt & MLO_FTN_CRYPT) && sec != nullptr && (sec->flags & NSEC_ENCRYPT))
        appendf(out, "Ftn-Crypt: %s\n", (sec->flags & NSEC_SCRAMBLER) ? "X-SCoder" : "Blowfish");
      write_id_lines(ctx, tf, v, out);
      write_intro(ctx, v, out);
      break;
    }
    case MDIAL_PLAIN:
    case MDIAL_FIDS: {
      // A plain mail carries id lines only for nodes with the receipts link kind. FIDS mails never
      // get them here.
      if (v.dialect == MDIAL_PLAIN && node != nullptr && (node->link_kinds & NODE_LINK_RECEIPTS))
        write_id_lines(ctx, tf, v, out);
      // Only encodings with a marker look at header.txt. It is read again for each mail, so an
      // edited file takes effect with the next one, and a missing file or section adds nothing.
      if (const char* marker = menc_header_txt_marker(v.enc)) {
        std::string path = (g_cfg_dir.empty() ? std::string(".") : g_cfg_dir) + "/header.txt";
        std::string text = menc_header_txt_section(path.c_str(), marker);
        if (!text.empty()) {
          out->append("\n");
          out->append(text);
        }
      }
      write_intro(ctx, v, out);
      break;
    }
    case MDIAL_ALLFIX:
      write_allfix(ctx, tf, v, out);
      break;
    case MDIAL_TRANSX:
      write_transx(ctx, tf, v, out);
      break;
    default:
      break;
  }
}

}  // namespace

// send_link has no type of its own; the cast is valid only because the send kind was checked to be
// LINK_MAIL. Callers must expect null for a missing queue entry, a missing node or another kind of
// link.
MailLink* menc_queue_link(QueueNode* q) {
  if (q == nullptr || q->node == nullptr || cfg_node_send_kind(*q->node) != LINK_MAIL) return nullptr;
  return static_cast<MailLink*>(q->node->send_link);
}

// Collects the cleaned values in HdrValues, builds the block and writes it at once. Returns the
// number of line ends written, or 0 when an argument is missing, the queue has no mail link, a cut
// mail may have no header, or the write falls short. n counts from 1 to count.
int menc_write_headers(MailSendCtx* ctx, char* msgid, TransferFile* tf, uint16_t n, uint16_t count, FileHandle* hdr) {
  if (ctx == nullptr || msgid == nullptr || tf == nullptr || hdr == nullptr || ctx->account == nullptr) return 0;
  MailLink* link = menc_queue_link(ctx->queue);
  if (link == nullptr) return 0;
  HdrValues v;
  // First: for a shared queue this picks the main recipient, which the To
  // line must already name.
  v.cc = menc_pending_records(ctx->queue, tf);
  // The link's fields have a fixed size and may be filled to the last byte without a NUL. The
  // precision stops the read at the field's end, and the extra byte makes room for the terminator.
  char address[sizeof link->address + 1];
  std::snprintf(address, sizeof address, "%.*s", int(sizeof link->address), link->address);
  char subject[sizeof link->subject + 1];
  std::snprintf(subject, sizeof subject, "%.*s", int(sizeof link->subject), link->subject);
  v.address = menc_header_text(address);
  v.subject = menc_header_text(subject);
  v.sysop_q = menc_quoted_text(g_cfg.sysop_name);
  v.sysop_c = comment_text(g_cfg.sysop_name);
  v.user = menc_header_text(ctx->account->mail_user);
  v.domain = menc_header_text(ctx->account->mail_domain);
  v.name = menc_header_text(tf->name.c_str(), '_');
  v.name_q = menc_quoted_text(tf->name.c_str(), '_');
  v.enc = menc_link_encoding(*link);
  v.dialect = menc_link_dialect(*link);
  v.account_type = cfg_account_type(*ctx->account);
  v.no_header = no_rfc_header(*ctx->account);
  v.plain_text = (tf->flags & QF_PLAIN_TEXT) != 0;

  std::string out;
  if (count > 1) {
    // A part is recognised by its message/partial header, so a file cannot be cut for an account
    // that writes no RFC header.
    if (v.no_header) return 0;
    write_rfc_start(ctx, msgid, v, &out);
    appendf(&out,
            "\nTo: %s\nFrom: \"%s\" <%s@%s>\nSubject: %s (%i/%i)\nContent-Type: message/partial; number=%i; "
            "total=%i;\n  id=\"%s\"\n\n",
            v.address.c_str(), v.sysop_q.c_str(), v.user.c_str(), v.domain.c_str(), v.subject.c_str(), int(n),
            int(count), int(n), int(count), menc_quoted_text(msgid).c_str());
    // Only the first part holds the enclosed message's own header; later parts continue its body
    // right after their outer header. With count 3, part 2 gets just the "(2/3)" header.
    if (n == 1) write_single(ctx, msgid, tf, v, &out);
  } else {
    write_single(ctx, msgid, tf, v, &out);
  }
  if (fio_write(out.data(), 1, out.size(), hdr) != out.size()) return 0;
  return int(count_line_ends(out));
}

// The text depends only on serial, domain and the local time zone, so it can be rebuilt at any
// time without being stored. Serial 1001 ends in "-000003E9@domain", after its local date and
// time.
std::string menc_message_id_text(uint32_t serial, const char* domain) {
  std::tm tm = local_tm(time_t(serial));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S-", &tm);
  std::string out = stamp;
  appendf(&out, "%08lX@%s", (unsigned long)serial, menc_header_text(domain != nullptr ? domain : "").c_str());
  return out;
}

// Gives a transfer its message id once and rebuilds it on later calls. A file_id of 0 means none
// was given yet; otherwise the first four bytes of md5 must still hold the serial, lowest byte
// first, as stored below.
std::string menc_message_id(TransferFile* tf, const char* domain) {
  if (tf->file_id == 0) {
    os_mutex_lock(&g_msgid_lock);
    uint32_t now = uint32_t(std::time(nullptr));
    // Takes the later of the clock and the last serial, plus one, so two ids in the same second
    // differ. At time 1000 the first call gets 1001 and the next 1002.
    uint32_t serial = (g_msgid_serial > now ? g_msgid_serial : now) + 1;
    g_msgid_serial = serial;
    std::string text = menc_message_id_text(serial, domain);
    tf->file_id = util_crc32_update(text.data(), text.size(), 0xFFFFFFFFu);
    tf->md5[0] = uint8_t(serial);
    tf->md5[1] = uint8_t(serial >> 8);
    tf->md5[2] = uint8_t(serial >> 16);
    tf->md5[3] = uint8_t(serial >> 24);
    os_mutex_unlock(&g_msgid_lock);
    return text;
  }
  uint32_t serial = uint32_t(tf->md5[0]) | (uint32_t(tf->md5[1]) << 8) | (uint32_t(tf->md5[2]) << 16) |
                    (uint32_t(tf->md5[3]) << 24);
  return menc_message_id_text(serial, domain);
}

// CRC over the envelope values joined without separators, so their order and exact spelling
// matter. Numbers go in as decimal: crc 255 and size 1000 add "2551000". The CRC starts at
// 0xFFFFFFFF and is returned without a final inversion here. Null date2 or mid counts as empty.
uint32_t menc_trans_envelope(QueueNode* q, TransferFile* tf, const char* date2, const char* mid) {
  const NodeRecord* node = q != nullptr ? q->node : nullptr;
  const MailLink* link = menc_queue_link(q);
  std::string text;
  if (link != nullptr && link->subject[0] != '\0') text.append(link->subject, ::strnlen(link->subject, sizeof link->subject));
  text += node_name(node);
  text += g_cfg.sysop_name;
  text += node_addr_text(node);
  text += own_addr_text(node);
  text += "<File>";
  text += date2 != nullptr ? date2 : "";
  text += MENC_PRODUCT;
  text += mid != nullptr ? mid : "";
  text += MENC_TRANS_SHARED;
  appendf(&text, "%li%li", long(tf->crc), long(tf->size));
  return util_crc32_update(text.data(), text.size(), 0xFFFFFFFFu);
}

long menc_utc_offset_minutes(time_t t) {
  std::tm tm = local_tm(t);
  return tm.tm_gmtoff / 60;
}

std::string menc_date_line(time_t t) {
  std::tm tm = local_tm(t);
  char buf[80];
  std::strftime(buf, sizeof buf, "Date: %a, %d %h %Y %T  ", &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, because division and remainder of a negative number would both be
  // negative. An offset of -210 minutes becomes '-', 03 and 30, printed as "-0330".
  if (off < 0) off = -off;
  std::string out = buf;
  appendf(&out, "%c%02ld%02ld", sign, off / 60, off % 60);
  return out;
}

std::string menc_date2(time_t t) {
  std::tm tm = local_tm(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%d %b %y  %T", &tm);
  return buf;
}

// Replaces control characters one for one, so no value can start a new header line: "a\r\nb" with
// '_' becomes "a__b". Tabs stay, as do bytes from 0x80 up, which the unsigned type keeps from
// looking negative. Null gives an empty text.
std::string menc_header_text(const char* text, char repl) {
  std::string out;
  if (text == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    out.push_back((*p < 0x20 && *p != '\t') || *p == 0x7F ? repl : char(*p));
  return out;
}

// Cleans first, then puts a backslash before quotes and backslashes. The result belongs between
// double quotes that the caller writes.
std::string menc_quoted_text(const char* text, char repl) {
  std::string s = menc_header_text(text, repl);
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const char* menc_header_txt_marker(MailEncoding e) {
  switch (e) {
    case MENC_BASE64: return "%MIME%";
    case MENC_UUE: return "%UU%";
    case MENC_XXE: return "%XX%";
    default: return nullptr;
  }
}

const char* menc_seat_encoding_name(MailEncoding e) {
  switch (e) {
    case MENC_BASE64: return "base64";
    case MENC_UUE: return "uuencode";
    case MENC_XXE: return "xxencode";
    case MENC_B86: return "base86";
    case MENC_B85: return "Kov";
  }
  // Reached only by a value outside the enum.
  return "base64";
}

// Returns the lines between the marker and "%%" or the end of the file, each ending in a plain
// "\n" whatever line ends the file uses. The marker is matched without regard to case and must
// fill the whole line.
std::string menc_header_txt_section(const char* path, const char* marker) {
  std::string out;
  if (path == nullptr || marker == nullptr) return out;
  FileHandle* f = fio_open(path, "rbCs");
  if (f == nullptr) return out;
  char line[MENC_HEADER_TXT_LINE + 1];
  bool in_section = false;
  bool cut = false;  // the previous read ended inside a line
  while (fio_gets(line, f) != nullptr) {
    size_t len = std::strlen(line);
    bool ended = len > 0 && line[len - 1] == '\n';
    bool was_cut = cut;
    // Must be updated before the tail is skipped below, so that a line spanning several reads is
    // skipped up to its real end. Of an overlong line only the first piece counts; otherwise a
    // tail that happened to read "%%" would close the section.
    cut = !ended;
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (was_cut) {
      // The tail of a line longer than the limit: not a line of its own.
      continue;
    }
    if (!in_section) {
      if (strcasecmp(line, marker) == 0) in_section = true;
      continue;
    }
    if (strcasecmp(line, "%%") == 0) break;
    out.append(line, len);
    out.append("\n");
  }
  fio_close(f);
  return out;
}
