// Mail output channels: the envelope, the line ends and the publishing of
// each mail, by the account type.
#include "mailxport/mail_out.h"
#include "mailxport/pop3.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/lang.h"
#include "core/le.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "fido/msg.h"
#include "fido/pkt.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"
#include "mailxport/menc_hdr.h"
#include "mailxport/smtp.h"
#include "mailxport/uucp.h"

namespace {

// Numbered texts of the main table.
constexpr uint32_t kMsgNoMailName = 371;    // no free MAIL.$ name
constexpr uint32_t kMsgOwnServerOff = 372;  // the own mail server is not running
constexpr uint32_t kMsgSpoolNotMade = 15;   // the own server's spool file cannot be made
constexpr uint32_t kMsgOwnSpool = 1075;     // message %lx of the own mail server's spool
constexpr uint32_t kMsgBadAddress = 760;    // %s: not a usable mail address, mail not sent
constexpr uint32_t kMsgNotWritten = 761;    // %s: mail file not written
constexpr uint32_t kMsgMailDropped = 762;   // mail not completed, connection dropped
constexpr uint32_t kMsgAddressRefused = 840;  // %s %s %s %s %s: file, node, host, address, reply
constexpr uint32_t kMsgLostInData = 841;      // %s %s %s: file, node, host
constexpr uint32_t kMsgMailRefused = 842;     // %s %s %s %s: file, node, host, reply
constexpr uint32_t kMsgTooBigForServer = 843;  // %s %s %lu %lu %s: file, node, size, limit, host
constexpr uint32_t kMsgNotNow = 844;          // %s %s %s %s: file, node, host, reply
constexpr uint32_t kMsgNoServer = 845;        // %s %s %s: file, node, host

// Numbered names are tried at most this many times from their start.
constexpr uint32_t kNameTries = 100000;

// What a mail needs between its open and its close.
struct OutMail {
  uint8_t type = 0;
  bool finished = false;  // the final flush came
  bool failed = false;    // a write failed
  uint64_t size = 0;
  time_t when = 0;
  std::string dir;        // where the mail is published
  std::string temp_path;  // its data under a temporary name
  uint32_t start = 0;     // first number tried for its name
  std::string sender_user, sender_domain, recipient, subject, system_name;
  std::vector<std::string> cc;
  bool attachment = false;
  bool own_headers = false;
  // type 1
  UucpSpool spool{};
  // type 2
  MsgNetmailDraft draft;
  // type 3, packet format 3: the text goes to the packet at the close
  bool p2k = false;
  // types 3 and 5: where this mail starts in the task's batch file
  long batch_start = -1;
  // types 0 and 12: flushed text not yet sent, gathered into large writes
  std::string smtp_pending;
  // For the log lines of a mail that does not go out: the file and the
  // node it is for, and the server.
  std::string file, node, host;
  bool lost_logged = false;
  // type 11: the spool message of the own mail server
  uint32_t spool_number = 0;
};

// Flushed SMTP text is sent in writes of about this size: one send per
// line buffer would cost a system call and a segment every 4 KB.
constexpr size_t kSmtpSendChunk = 1 << 16;

}  // namespace

MoutOwnServer g_mout_own_server{nullptr, nullptr, nullptr};

namespace {

std::mutex g_out_mutex;
std::unordered_map<const MencChannel*, std::unique_ptr<OutMail>> g_out_mails;

OutMail* mail_of(const MencChannel* ch) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  auto it = g_out_mails.find(ch);
  return it == g_out_mails.end() ? nullptr : it->second.get();
}

std::unique_ptr<OutMail> mail_take(const MencChannel* ch) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  auto it = g_out_mails.find(ch);
  if (it == g_out_mails.end()) return nullptr;
  std::unique_ptr<OutMail> m = std::move(it->second);
  g_out_mails.erase(it);
  return m;
}

void mail_keep(const MencChannel* ch, std::unique_ptr<OutMail> m) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  g_out_mails[ch] = std::move(m);
}

uint8_t ctx_type(const MailSendCtx* ctx) {
  return ctx->account != nullptr ? uint8_t(cfg_account_type(*ctx->account)) : uint8_t(MAT_POP3);
}

std::string field(const char* s, size_t n) { return std::string(s, ::strnlen(s, n)); }

// Index fields are one line each, between separators: control bytes and the
// separator itself become blanks.
std::string index_text(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (uint8_t(c) < 0x20 || c == 0x7F || c == MOUT_BAG_SEP) c = ' ';
  return out;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  va_start(ap, f);
  std::vsnprintf(out.data(), out.size(), f, ap);
  va_end(ap);
  out.resize(size_t(n));
  return out;
}

std::string strftime_text(const char* f, time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

bool write_all_fd(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= size_t(n);
  }
  return true;
}

bool lock_fd(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Appends one whole record to a file shared with other tasks: O_APPEND,
// one write, under the file's exclusive lock; created when missing.
bool append_locked(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = lock_fd(fd) && write_all_fd(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Gives a finished file its final name, never replacing one that exists.
// 0, or the errno (EEXIST when the name was taken).
int publish(const std::string& temp, const std::string& final_path) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temp.c_str(), final_path.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

// Writes a small file completely under a temporary name beside its final
// name and publishes it. 0, or the errno.
int publish_text(const std::string& dir, const std::string& final_path, const std::string& text) {
  char tmp[512];
  FileHandle* f = nullptr;
  for (int tries = 0; tries < 5 && f == nullptr; ++tries) {
    fio_temp_name(tmp, dir.c_str());
    f = fio_open(static_cast<const char*>(tmp), "wnb");
  }
  if (f == nullptr) return errno != 0 ? errno : EIO;
  bool ok = fio_write(text.data(), 1, text.size(), f) == text.size() && fio_sync(f) == 0;
  if (fio_close(f) != 0) ok = false;
  if (!ok) {
    fio_delete_name(tmp);
    return EIO;
  }
  int r = publish(tmp, final_path);
  if (r != 0) fio_delete_name(tmp);
  return r;
}

// Creates the data file of a mail under a temporary name in dir.
FileHandle* temp_create(OutMail* m, const std::string& dir) {
  char tmp[512];
  for (int tries = 0; tries < 5; ++tries) {
    fio_temp_name(tmp, dir.c_str());
    if (FileHandle* f = fio_open(static_cast<const char*>(tmp), "+nb")) {
      m->temp_path = tmp;
      return f;
    }
    if (errno != EEXIST) break;
  }
  return nullptr;
}

// Finishes a data file: written through, synced, closed. False on error.
bool finish_file(FileHandle** f) {
  if (*f == nullptr) return false;
  bool ok = fio_sync(*f) == 0;
  if (fio_close(*f) != 0) ok = false;
  *f = nullptr;
  return ok;
}

// Publishes the finished temporary file under the first free name that
// name_of gives, counting up from m->start. The number taken, or -1.
template <typename NameFn>
long publish_numbered(OutMail* m, uint32_t limit, NameFn name_of) {
  uint32_t n = m->start;
  for (uint32_t tries = 0; tries < kNameTries; ++tries, n = n >= limit ? 0 : n + 1) {
    std::string path = name_of(n);
    if (fio_exists_name(path.c_str())) continue;
    int r = publish(m->temp_path, path);
    if (r == 0) return long(n);
    if (r != EEXIST) break;
  }
  return -1;
}

// The values of one mail: sender, recipient, additional recipients and
// the system name of the node.
void mail_values(MailSendCtx* ctx, TransferFile* tf, OutMail* m) {
  const MailAccount* a = ctx->account;
  m->cc = menc_pending_records(ctx->queue, tf);
  MailLink* link = menc_queue_link(ctx->queue);
  m->sender_user = field(a->mail_user, sizeof a->mail_user);
  m->sender_domain = field(a->mail_domain, sizeof a->mail_domain);
  if (link != nullptr) m->recipient = field(link->address, sizeof link->address);
  QueueNode* q = ctx->queue;
  NodeRecord* node = q != nullptr ? q->node : nullptr;
  if (node != nullptr && node->name != nullptr) m->system_name = node->name;
  m->node = m->system_name.empty() ? m->recipient : m->system_name;
  if (node != nullptr && node->akas != nullptr && node->aka_count > 0) {
    char a[32];
    m->node += std::string(" (") + addr_format(a, node->akas[0]) + ")";
  }
  // A forwarded mail on a temporary node names its own envelope.
  if (q != nullptr && node != nullptr && node->node_id == 0 && q->index != nullptr) {
    for (QueueRecord* r = q->index->records; r != nullptr; r = r->next) {
      if (q_record_type(*r) != QR_MAIL) continue;
      m->sender_user = r->mail.user;
      m->sender_domain = r->mail.domain;
      m->recipient = r->mail.recipient;
      if (link != nullptr) std::snprintf(link->address, sizeof link->address, "%s", m->recipient.c_str());
      break;
    }
  }
}

bool addresses_ok(const OutMail* m) {
  std::string sender = m->sender_user + "@" + m->sender_domain;
  const std::string* bad = nullptr;
  if (m->sender_user.empty() || !menc_out_address_ok(sender.c_str())) bad = &sender;
  else if (!menc_out_address_ok(m->recipient.c_str())) bad = &m->recipient;
  for (const std::string& c : m->cc)
    if (bad == nullptr && !menc_out_address_ok(c.c_str())) bad = &c;
  if (bad == nullptr) return true;
  log_msg(LOG_ERROR, kMsgBadAddress, index_text(*bad).c_str());
  return false;
}

std::string dir_of(const char* d, size_t n) {
  std::string s = field(d, n);
  cfg_translate_path(s.data(), s.size() + 1);
  s.resize(std::strlen(s.c_str()));
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// ---------------------------------------------------------------- opening

// Ends the message text of an SMTP mail. The end of data is a short write
// right behind the text: under Nagle it would wait for the server's
// delayed acknowledgement (40 ms a mail), which caps a batch of parts at
// about twenty mails a second. So it goes out at once, and the text of the
// next mail is coalesced again.
int end_smtp_data(SmtpConn* conn) {
  int on = 1, off = 0;
  bool pushed = conn->sock >= 0 && setsockopt(conn->sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  int r = smtpc_end_data(conn);
  if (pushed && conn->sock >= 0) setsockopt(conn->sock, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
  return r;
}

int open_smtp(MailSendCtx* ctx, OutMail* m, MencChannel* ch) {
  MailAccount* a = ctx->account;
  SmtpConn* conn = ch->smtp != nullptr ? ch->smtp : ctx->smtp;
  if (conn == nullptr) return MOUT_FAILED;
  ch->smtp = conn;
  if (m->type == MAT_POP3 && a->pop_before_smtp) {
    os_mutex_lock(&g_pop_before_smtp_lock);
    bool ok = (a->pop_flags & 0x10) != 0 || mout_pop_before_smtp(a);
    if (ok) a->pop_flags |= 0x10;
    os_mutex_unlock(&g_pop_before_smtp_lock);
    if (!ok) return MOUT_FAILED;
  }
  m->host = m->type == MAT_MBOX ? field(a->smtp2_host, sizeof a->smtp2_host) : field(a->smtp_host, sizeof a->smtp_host);
  int r = m->type == MAT_MBOX ? smtpc_open(conn, a->smtp2_host, a->mail_domain, a->smtp2_user, a->smtp2_password)
                              : smtpc_open(conn, a->smtp_host, a->mail_domain, a->smtp_user, a->smtp_password);
  if (r != SMTP_OK) {
    log_msg(LOG_ERROR, kMsgNoServer, m->file.c_str(), m->node.c_str(), m->host.c_str());
    return MOUT_FAILED;
  }
  // A mail larger than the server says it takes would only be refused
  // after all of it went over (RFC 1870).
  if (conn->size_limit != 0 && m->size > conn->size_limit) {
    log_msg(LOG_ERROR, kMsgTooBigForServer, m->file.c_str(), m->node.c_str(), (unsigned long)m->size,
            (unsigned long)conn->size_limit, m->host.c_str());
    return MOUT_NOT_NOW;
  }
  std::vector<const char*> cc;
  for (const std::string& s : m->cc) cc.push_back(s.c_str());
  cc.push_back(nullptr);
  r = smtpc_envelope(conn, m->sender_user.c_str(), m->sender_domain.c_str(), m->recipient.c_str(), cc.data());
  if (r == SMTP_OK) return MOUT_OPEN;
  if (r == SMTP_ERR_ADDR) {
    log_msg(LOG_ERROR, kMsgAddressRefused, m->file.c_str(), m->node.c_str(), m->host.c_str(), conn->refused,
            conn->last_reply);
    return MOUT_NOT_NOW;
  }
  if (r == SMTP_ERR_TEMP)
    log_msg(LOG_ERROR, kMsgNotNow, m->file.c_str(), m->node.c_str(), m->host.c_str(), conn->last_reply);
  else
    log_msg(LOG_ERROR, kMsgLostInData, m->file.c_str(), m->node.c_str(), m->host.c_str());
  return MOUT_FAILED;
}

// The end of an SMTP mail's data as the log tells it: what the server
// answered when it did not take the mail.
int close_smtp(OutMail* m, SmtpConn* conn) {
  if (conn == nullptr) return MOUT_FAILED;
  int r = end_smtp_data(conn);
  if (r == SMTP_OK) return 0;
  if (r == SMTP_ERR_LOST || r == SMTP_ERR_NOCONN) {
    log_msg(LOG_ERROR, kMsgLostInData, m->file.c_str(), m->node.c_str(), m->host.c_str());
  } else if (r == SMTP_ERR_TEMP && conn->reply_code >= 400 && conn->reply_code < 500) {
    log_msg(LOG_ERROR, kMsgNotNow, m->file.c_str(), m->node.c_str(), m->host.c_str(), conn->last_reply);
  } else {
    log_msg(LOG_ERROR, kMsgMailRefused, m->file.c_str(), m->node.c_str(), m->host.c_str(), conn->last_reply);
  }
  return r;
}

int open_uucp(MailSendCtx* ctx, TransferFile* tf, OutMail* m, MencChannel* ch) {
  uucp_spool_from_account(*ctx->account, &m->spool);
  cfg_translate_path(m->spool.dir, sizeof m->spool.dir);
  m->dir = m->spool.dir;
  if (!m->dir.empty() && m->dir.back() != '/') m->dir += '/';
  std::snprintf(m->spool.dir, sizeof m->spool.dir, "%s", m->dir.c_str());
  if (m->spool.system[0] == '\0') return MOUT_FAILED;
  ch->file = temp_create(m, m->dir);
  if (ch->file == nullptr) return MOUT_FAILED;
  if (!(tf->flags & MOUT_TF_OWN_HEADERS)) {
    time_t now = m->when;
    char ct[32];
    ctime_r(&now, ct);
    ct[24] = '\0';
    if (fio_printf(ch->file, "From %s@%s %s remote %s\n", m->sender_user.c_str(), m->sender_domain.c_str(), ct,
                   m->spool.system) < 0)
      return MOUT_FAILED;
  }
  return MOUT_OPEN;
}

uint32_t fido_attr(const MailAccount& a) {
  uint32_t attr = 0x101;
  if (a.fido_flags & 0x02) attr |= 0x80;
  if (a.fido_flags & 0x04) attr |= 0x02;
  if (a.fido_flags & 0x08) attr |= 0x100000;
  return attr;
}

int open_fido(MailSendCtx* ctx, OutMail* m, MencChannel* ch) {
  MailAccount* a = ctx->account;
  MailLink* link = menc_queue_link(ctx->queue);
  const char* subject = link != nullptr ? link->subject : "";
  std::string subj = field(subject, link != nullptr ? sizeof link->subject : 0);
  bool to_uucp = m->recipient.size() > MOUT_FIDO_NAME_MAX || (a->fido_flags & 0x01) != 0;
  const char* to = to_uucp ? "UUCP" : m->recipient.c_str();
  uint32_t attr = fido_attr(*a);
  const FtnAddr& orig = g_cfg.akas[0];
  int form = MSG_FORM_STORED;
  FileHandle* out = nullptr;
  if (m->type == MAT_NETMAIL) {
    if (msg_netmail_begin(&m->draft) == 0) return MOUT_FAILED;
    out = m->draft.file;
  } else {
    int format = (a->fido_flags >> 6) & 3;
    m->p2k = format == PKT_FORMAT_P2K;
    if (ctx->batch_file == nullptr) {
      std::string dir = dir_of(a->dir, sizeof a->dir);
      std::string path;
      for (int tries = 0; tries < 100 && ctx->batch_file == nullptr; ++tries) {
        path = fmt("%s%lx.%s", dir.c_str(), (unsigned long)msg_unique_number(), m->p2k ? "p2k" : "pkt");
        ctx->batch_file = fio_open(path.c_str(), "+nb");
        if (ctx->batch_file == nullptr && errno != EEXIST) break;
      }
      if (ctx->batch_file == nullptr) return MOUT_FAILED;
      std::free(ctx->packet_path);
      ctx->packet_path = strdup(path.c_str());
      char pw[9];
      std::snprintf(pw, sizeof pw, "%s", a->fido_password);
      if (ctx->packet_path == nullptr || pkt_write_header(format, orig, a->fido_gateway, pw, ctx->batch_file) != 0) {
        fio_close(ctx->batch_file);
        ctx->batch_file = nullptr;
        fio_delete_name(path.c_str());
        std::free(ctx->packet_path);
        ctx->packet_path = nullptr;
        return MOUT_FAILED;
      }
    }
    out = ctx->batch_file;
    m->batch_start = fio_tell(out);
    form = m->p2k ? MSG_FORM_P2K : MSG_FORM_PACKED;
  }
  if (msg_write_header(form, out, m->sender_user.c_str(), to, &attr, subj.c_str(), nullptr, &orig, &a->fido_gateway,
                       nullptr) != 1)
    return MOUT_FAILED;
  if (m->p2k) {
    // The P2K text is written with its length once it is complete.
    ch->file = temp_create(m, field(g_cfg.temp_dir, sizeof g_cfg.temp_dir));
    if (ch->file == nullptr) return MOUT_FAILED;
  } else {
    ch->file = out;
  }
  if (to_uucp && fio_printf(ch->file, "To: %s\r", m->recipient.c_str()) < 0) return MOUT_FAILED;
  return MOUT_OPEN;
}

int open_soup(MailSendCtx* ctx, OutMail* m, MencChannel* ch) {
  m->dir = dir_of(ctx->account->dir, sizeof ctx->account->dir);
  if (ctx->batch_file == nullptr) {
    ctx->batch_file = temp_create(m, m->dir);
    if (ctx->batch_file == nullptr) return MOUT_FAILED;
    // The task's message file is named and listed at the end of the task.
    std::free(ctx->packet_path);
    ctx->packet_path = strdup(m->temp_path.c_str());
    if (ctx->packet_path == nullptr) return MOUT_FAILED;
  }
  ch->file = ctx->batch_file;
  m->batch_start = fio_tell(ch->file);
  if (fio_printf(ch->file, "#! rnews %lu\n", (unsigned long)m->size) < 0) return MOUT_FAILED;
  return MOUT_OPEN;
}

// Types 6-8, 10 and 9: the mail is written into a temporary file and named
// (and indexed) at the close.
int open_folder(MailSendCtx* ctx, OutMail* m, MencChannel* ch) {
  const MailAccount* a = ctx->account;
  bool second = m->type == MAT_WRK || m->type == MAT_FOLDER_BAG || m->type == MAT_POP_DIR;
  m->dir = second ? dir_of(a->dir2, sizeof a->dir2) : dir_of(a->dir, sizeof a->dir);
  uint32_t qno = ctx->queue != nullptr ? ctx->queue->number : 0;
  m->start = qno + 1;
  if (m->type == MAT_WRK) m->start = qno;
  if (m->type == MAT_MAIL_DLU) {
    bool free_name = false;
    for (uint32_t n = 1; n <= 255 && !free_name; ++n)
      free_name = !fio_exists_name(fmt("%sMAIL.$%02X", m->dir.c_str(), unsigned(n)).c_str());
    if (!free_name) {
      log_msg(LOG_ERROR, kMsgNoMailName);
      return MOUT_FAILED;
    }
  }
  if (m->type == MAT_TOC_MBX) {
    std::string toc = m->dir + "OUT.TOC";
    if (!fio_exists_name(toc.c_str())) {
      log_msg(LOG_ERROR, kMsgNotWritten, toc.c_str());
      return MOUT_FAILED;
    }
  }
  ch->file = temp_create(m, m->dir);
  if (ch->file == nullptr) return MOUT_FAILED;
  FileHandle* f = ch->file;
  std::string sender = m->sender_user + "@" + m->sender_domain;
  std::string sysop = field(g_cfg.sysop_name, sizeof g_cfg.sysop_name);
  int r = 0;
  if (m->type == MAT_POP_DIR) {
    std::string from = fmt("%s <%s>", sysop.c_str(), sender.c_str());
    std::string head = "\x05\x01" + m->recipient + "\r\x07\x05\x0B" + from + "\r\n\x05" "1" + from + "\r\n\x05\x0F" +
                       index_text(m->subject) + "\r\n\r\n";
    r = fio_write(head.data(), 1, head.size(), f) == head.size() ? 0 : -1;
  } else if (m->type == MAT_MAIL_DLU) {
    std::string head = m->recipient;
    for (size_t i = 0; i < m->cc.size(); ++i) head += (i == 0 ? "/CC\n" : ",\n") + m->cc[i];
    head += "\n" + index_text(m->subject) + "\n";
    r = fio_write(head.data(), 1, head.size(), f) == head.size() ? 0 : -1;
  }
  return r == 0 ? MOUT_OPEN : MOUT_FAILED;
}

// The own mail server: the text goes into a new message of its spool,
// published with its envelope at the close.
int open_own_server(MailSendCtx* ctx, OutMail* m, MencChannel* ch) {
  const MoutOwnServer& os = g_mout_own_server;
  if (g_smtpd_state.load() != SRV_STATE_RUNNING || os.begin == nullptr || os.commit == nullptr ||
      os.abort == nullptr) {
    log_msg(LOG_ERROR, kMsgOwnServerOff);
    return MOUT_FAILED;
  }
  std::string path;
  ch->file = os.begin(&m->spool_number, &path);
  if (ch->file == nullptr) {
    log_msg(LOG_ERROR, kMsgSpoolNotMade, path.c_str());
    return MOUT_NOT_NOW;
  }
  ctx->msg_number = m->spool_number;
  return MOUT_OPEN;
}

int close_own_server(OutMail* m, MencChannel* ch) {
  std::string env = m->sender_user + "@" + m->sender_domain + "\n" + m->recipient + "\n";
  for (const std::string& c : m->cc) env += c + "\n";
  FileHandle* f = ch->file;
  ch->file = nullptr;
  if (!g_mout_own_server.commit(m->spool_number, f, env)) {
    log_msg(LOG_ERROR, kMsgNotWritten, msg(kMsgOwnSpool, (unsigned long)m->spool_number).c_str());
    return MOUT_FAILED;
  }
  return 0;
}

// ---------------------------------------------------------------- closing

void drop(OutMail* m, MencChannel* ch, MailSendCtx* ctx) {
  switch (m->type) {
    case MAT_POP3:
    case MAT_MBOX:
      if (ch->smtp != nullptr && ch->smtp->sock >= 0) {
        // In the middle of its data a mail can only be dropped by ending
        // the connection without the final dot.
        smtpc_fail(ch->smtp, msg(kMsgMailDropped).c_str());
        smtpc_close(ch->smtp);
      }
      break;
    case MAT_NETMAIL:
      msg_netmail_abort(&m->draft);
      ch->file = nullptr;
      break;
    case MAT_OWN_SERVER:
      if (ch->file != nullptr && g_mout_own_server.abort != nullptr) g_mout_own_server.abort(m->spool_number, ch->file);
      ch->file = nullptr;
      break;
    case MAT_PACKET:
    case MAT_SOUP:
      // The mails before this one in the task's batch file were reported
      // sent: cut the batch back to where this mail began.
      if (ch->file != nullptr && (ctx == nullptr || ch->file != ctx->batch_file)) fio_close(ch->file);
      ch->file = nullptr;
      if (ctx != nullptr && ctx->batch_file != nullptr && m->batch_start >= 0) {
        FileHandle* b = ctx->batch_file;
        if (fio_flush(b) != 0 || ::ftruncate(b->fd, off_t(m->batch_start)) != 0 ||
            fio_seek(b, m->batch_start, SEEK_SET) != 0) {
          // Unusable: the batch stays under its name but is not handed on.
          if (ctx->packet_path != nullptr) log_msg(LOG_ERROR, kMsgNotWritten, ctx->packet_path);
          fio_close(b);
          ctx->batch_file = nullptr;
          std::free(ctx->packet_path);
          ctx->packet_path = nullptr;
        }
      }
      break;
    default:
      if (ch->file != nullptr) fio_close(ch->file);
      ch->file = nullptr;
      break;
  }
  if (!m->temp_path.empty()) fio_delete_name(m->temp_path.c_str());
  m->temp_path.clear();
}

int close_uucp(OutMail* m) {
  UucpSpool* sp = &m->spool;
  uint16_t seq = uint16_t(m->start);
  for (uint32_t round = 0; round < 65536; ++round) {
    char *cmd = nullptr, *data = nullptr, *exec = nullptr;
    const char* job = nullptr;
    if (uucp_job_names(sp, &cmd, &data, &exec, &seq, &job) == 0) break;
    std::string sys6 = fmt("%.6s", sp->system);
    std::string dpath = m->dir + data, xpath = m->dir + exec, cpath = m->dir + cmd;
    int r = publish(m->temp_path, dpath);
    if (r == 0) {
      std::string x = fmt("# %s\nU %s %s\nZ\nF D.%s%.6s\nI D.%s%.6s\nC rmail %s", MOUT_UUCP_PRODUCT,
                          m->sender_user.c_str(), sp->system, sys6.c_str(), job, sys6.c_str(), job,
                          m->recipient.c_str());
      for (const std::string& c : m->cc) x += " " + c;
      x += "\n";
      std::string c = fmt("S %s D.%s%.6s uucp - %s 0666\nS %s X.%s%.6s uucp - %s 0666\n", data, sys6.c_str(), job,
                          data, exec, sys6.c_str(), job, exec);
      r = publish_text(m->dir, xpath, x);
      if (r == 0) {
        r = publish_text(m->dir, cpath, c);
        if (r != 0) fio_delete_name(xpath.c_str());
      }
      if (r != 0) {
        // The data goes back under its temporary name for the next try.
        if (::rename(dpath.c_str(), m->temp_path.c_str()) != 0) r = EIO;
      }
    }
    std::free(cmd);
    std::free(data);
    std::free(exec);
    if (r == 0) {
      m->temp_path.clear();
      return 0;
    }
    if (r != EEXIST) break;
    ++seq;
  }
  log_msg(LOG_ERROR, kMsgNotWritten, m->dir.c_str());
  return MOUT_FAILED;
}

bool wrk_taken(uint32_t n, void* arg) {
  const OutMail* m = static_cast<const OutMail*>(arg);
  return fio_exists_name(fmt("%s%lu.wrk", m->dir.c_str(), (unsigned long)n).c_str()) ||
         fio_exists_name(fmt("%s%lu.txt", m->dir.c_str(), (unsigned long)n).c_str());
}

int close_wrk(OutMail* m) {
  std::string seq = m->dir + "sequence.seq";
  std::string env = m->recipient.find('@') != std::string::npos ? m->recipient.substr(m->recipient.find('@') + 1)
                                                                 : m->recipient;
  env += "\n" + m->sender_user + "@" + m->sender_domain + "\n" + m->recipient + "\n";
  for (const std::string& c : m->cc) env += c + "\n";
  for (int round = 0; round < 1000; ++round) {
    uint32_t n = 0;
    if (uucp_seq_next(seq.c_str(), m->start, MOUT_WRK_MAX, wrk_taken, m, &n) == 0) break;
    std::string txt = fmt("%s%lu.txt", m->dir.c_str(), (unsigned long)n);
    int r = publish(m->temp_path, txt);
    if (r == 0) {
      // The envelope comes last: the spool sender takes a pair by it.
      r = publish_text(m->dir, fmt("%s%lu.wrk", m->dir.c_str(), (unsigned long)n), env);
      if (r == 0) {
        m->temp_path.clear();
        return 0;
      }
      if (::rename(txt.c_str(), m->temp_path.c_str()) != 0) break;
    }
    if (r != EEXIST) break;
    m->start = n + 1;
  }
  log_msg(LOG_ERROR, kMsgNotWritten, m->dir.c_str());
  return MOUT_FAILED;
}

// FOLDER.BAG, .POP, MR2I.OUT and MAIL.$xx.
int close_folder(OutMail* m) {
  long n = -1;
  const std::string& d = m->dir;
  switch (m->type) {
    case MAT_FOLDER_BAG:
      n = publish_numbered(m, 0xFFFFFFFFu, [&](uint32_t k) { return fmt("%s%lx.msg", d.c_str(), (unsigned long)k); });
      break;
    case MAT_POP_DIR:
      n = publish_numbered(m, 0xFFFFFFFFu, [&](uint32_t k) { return fmt("%s%lX.POP", d.c_str(), (unsigned long)k); });
      break;
    case MAT_MR2I:
      n = publish_numbered(m, 0xFFFFFFFFu, [&](uint32_t k) { return fmt("%s%lx.out", d.c_str(), (unsigned long)k); });
      break;
    case MAT_MAIL_DLU:
      m->start = 1;
      for (uint32_t k = 1; k <= 255 && n < 0; ++k) {
        std::string p = fmt("%sMAIL.$%02X", d.c_str(), unsigned(k));
        if (fio_exists_name(p.c_str())) continue;
        int r = publish(m->temp_path, p);
        if (r == 0) n = long(k);
        else if (r != EEXIST) break;
      }
      if (n < 0) {
        log_msg(LOG_ERROR, kMsgNoMailName);
        return MOUT_FAILED;
      }
      break;
    default:
      return MOUT_FAILED;
  }
  if (n < 0) {
    log_msg(LOG_ERROR, kMsgNotWritten, d.c_str());
    return MOUT_FAILED;
  }
  m->temp_path.clear();
  std::string sender = m->sender_user + "@" + m->sender_domain;
  std::string line;
  if (m->type == MAT_FOLDER_BAG) {
    const char S = MOUT_BAG_SEP;
    std::string sys = m->system_name.empty() ? m->recipient : m->system_name;
    line = fmt("1%c%i%c", S, m->attachment ? 1 : 0, S) + strftime_text("%y-%m-%d", m->when) + S +
           strftime_text("%H:%M:%S", m->when) + S + index_text(m->subject) + S + m->recipient + S + index_text(sys) +
           S + sender + S + index_text(field(g_cfg.sysop_name, sizeof g_cfg.sysop_name)) + S +
           fmt("%luK", (unsigned long)(m->size / 1024)) + S + fmt("%lX.msg", (unsigned long)n) + S + "\r\n";
    if (!append_locked(d + "FOLDER.BAG", line)) {
      log_msg(LOG_ERROR, kMsgNotWritten, (d + "FOLDER.BAG").c_str());
      return MOUT_FAILED;
    }
  } else if (m->type == MAT_MR2I) {
    line = fmt("%35lx OUT %12lu ", (unsigned long)n, (unsigned long)m->size) +
           strftime_text("%y/%m/%d %H:%M", m->when) + std::string(16, ' ') + sender + "\x01" + index_text(m->subject) +
           "\x01\x01" + m->recipient + "\r\n";
    if (!append_locked(d + "MR2I.OUT", line)) {
      log_msg(LOG_ERROR, kMsgNotWritten, (d + "MR2I.OUT").c_str());
      return MOUT_FAILED;
    }
  }
  return 0;
}

// OUT.MBX and OUT.TOC: the mail, its entry and both counts in one step
// under the lock of OUT.TOC.
int close_toc(OutMail* m) {
  std::string toc = m->dir + "OUT.TOC", mbx = m->dir + "OUT.MBX";
  int ok = 0;
  int tfd = ::open(toc.c_str(), O_RDWR | O_CLOEXEC);
  int afd = tfd >= 0 ? ::open(toc.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
  int mfd = afd >= 0 ? ::open(mbx.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
  int src = mfd >= 0 ? ::open(m->temp_path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  uint8_t head[MOUT_TOC_HEADER];
  if (src >= 0 && lock_fd(tfd) && ::pread(tfd, head, sizeof head, 0) == ssize_t(sizeof head) &&
      ::fstat(mfd, &st) == 0) {
    std::string from = strftime_text("From ???@??? %a %b %d %T %Y\r\n", m->when);
    bool good = write_all_fd(mfd, from.data(), from.size());
    char buf[65536];
    ssize_t n;
    while (good && (n = ::read(src, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        good = false;
        break;
      }
      good = write_all_fd(mfd, buf, size_t(n));
    }
    if (good && ::fsync(mfd) == 0) {
      uint8_t entry[MOUT_TOC_ENTRY];
      menc_out_toc_entry(entry, uint32_t(st.st_size), uint32_t(m->size + from.size()), m->when, m->system_name.c_str(),
                         m->subject.c_str());
      le_put16(head + MOUT_TOC_ADDED, uint16_t(le_get16(head + MOUT_TOC_ADDED) + 1));
      le_put16(head + MOUT_TOC_DONE, uint16_t(le_get16(head + MOUT_TOC_DONE) + 1));
      if (write_all_fd(afd, reinterpret_cast<const char*>(entry), sizeof entry) &&
          ::pwrite(tfd, head, sizeof head, 0) == ssize_t(sizeof head) && ::fsync(tfd) == 0)
        ok = 1;
    } else if (!good) {
      // Nothing of this mail may stay in OUT.MBX without its entry.
      if (::ftruncate(mfd, st.st_size) != 0) good = false;
    }
  }
  for (int fd : {src, mfd, afd, tfd})
    if (fd >= 0) ::close(fd);
  if (!ok) {
    log_msg(LOG_ERROR, kMsgNotWritten, mbx.c_str());
    return MOUT_FAILED;
  }
  fio_delete_name(m->temp_path.c_str());
  m->temp_path.clear();
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- interface

bool menc_out_address_ok(const char* text) {
  if (text == nullptr || text[0] == '\0' || text[0] == '-') return false;
  size_t len = std::strlen(text);
  if (len > 254) return false;
  int ats = 0;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = uint8_t(text[i]);
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '@') ++ats;
  }
  if (ats > 1) return false;
  if (ats == 1 && (text[0] == '@' || text[len - 1] == '@')) return false;
  return true;
}

void menc_out_subject(FileHandle* hdr, const MailLink* link, const TransferFile* tf, char* out, size_t out_size) {
  if (out_size == 0) return;
  out[0] = '\0';
  if (hdr != nullptr) {
    char line[80];
    bool found = false;
    bool at_start = true;
    while (!found && fio_gets(line, hdr) != nullptr) {
      size_t n = std::strlen(line);
      bool ends = n > 0 && line[n - 1] == '\n';
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
      if (at_start && strncasecmp(line, "Subject: ", 9) == 0) {
        std::snprintf(out, out_size, "%s", line + 9);
        found = true;
      }
      at_start = ends;
    }
    fio_seek(hdr, 0, SEEK_SET);
    if (found) return;
  }
  uint8_t dialect = link != nullptr ? menc_link_dialect(*link) : uint8_t(MDIAL_PLAIN);
  std::string subj = link != nullptr ? field(link->subject, sizeof link->subject) : std::string();
  if (dialect == MDIAL_TRANSX) {
    std::snprintf(out, out_size, "%s", tf != nullptr && (tf->flags & MOUT_TF_RECEIPT) ? "Receipt" : "Transport");
  } else if (dialect == MDIAL_SEAT) {
    std::snprintf(out, out_size, "%s%s", MENC_SEAT_PREFIX, subj.c_str());
  } else {
    std::snprintf(out, out_size, "%s", subj.c_str());
  }
}

void menc_out_toc_date(time_t when, char out[32]) {
  struct tm tm;
  localtime_r(&when, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%I:%M %p %m/%d/%y ", &tm);
  long off = tm.tm_gmtoff;
  long hours = off / 3600;
  long mins = (off < 0 ? -off : off) % 3600 / 60;
  std::snprintf(buf + n, sizeof buf - n, "%+03li%02li", hours, mins);
  std::memset(out, 0, 32);
  std::memcpy(out, buf, std::min<size_t>(std::strlen(buf), 31));
}

void menc_out_toc_entry(uint8_t out[MOUT_TOC_ENTRY], uint32_t mbx_offset, uint32_t size, time_t when,
                        const char* system_name, const char* subject) {
  std::memset(out, 0, MOUT_TOC_ENTRY);
  le_put32(out + 0, mbx_offset);
  le_put32(out + 4, size);
  le_put32(out + 8, uint32_t(when));
  le_put16(out + 12, 7);
  le_put16(out + 14, 0x1B0);
  le_put16(out + 16, 3);
  char date[32];
  menc_out_toc_date(when, date);
  std::memcpy(out + 18, date, 32);
  if (system_name != nullptr) std::memcpy(out + 50, system_name, ::strnlen(system_name, 32));
  if (subject != nullptr) std::memcpy(out + 114, subject, ::strnlen(subject, 63));
  std::memset(out + 178, 0xFF, 8);
  le_put32(out + 198, 1);
}

bool mout_pop_before_smtp(MailAccount* account) {
  // A POP3 login that is quit at once: the server then takes mail from
  // this address for a while.
  Pop3Conn pop;
  if (pop3c_login(&pop, account) != 0) return false;
  pop3c_quit(&pop);
  return true;
}


int menc_channel_open(MailSendCtx* ctx, TransferFile* tf, uint64_t size, FileHandle* hdr, MencChannel* ch) {
  if (ctx == nullptr || tf == nullptr || ch == nullptr || ctx->account == nullptr) return MOUT_FAILED;
  auto m = std::make_unique<OutMail>();
  m->type = ctx_type(ctx);
  m->size = size;
  m->when = std::time(nullptr);
  m->attachment = !(tf->flags & MOUT_TF_PLAIN_TEXT);
  m->own_headers = (tf->flags & MOUT_TF_OWN_HEADERS) != 0;
  m->start = ctx->queue != nullptr ? ctx->queue->number : 0;
  m->file = (tf->flags & MOUT_TF_RECEIPT) ? std::string("receipt") : tf->name;
  mail_values(ctx, tf, m.get());
  char subject[80];
  menc_out_subject(hdr, menc_queue_link(ctx->queue), tf, subject, sizeof subject);
  m->subject = subject;
  if (!addresses_ok(m.get())) return MOUT_FAILED;

  int r = MOUT_FAILED;
  switch (m->type) {
    case MAT_POP3:
    case MAT_MBOX:
      r = open_smtp(ctx, m.get(), ch);
      break;
    case MAT_UUCP:
      r = open_uucp(ctx, tf, m.get(), ch);
      break;
    case MAT_NETMAIL:
    case MAT_PACKET:
      r = open_fido(ctx, m.get(), ch);
      break;
    case MAT_SOUP:
      r = open_soup(ctx, m.get(), ch);
      break;
    case MAT_WRK:
    case MAT_FOLDER_BAG:
    case MAT_POP_DIR:
    case MAT_MR2I:
    case MAT_TOC_MBX:
    case MAT_MAIL_DLU:
      r = open_folder(ctx, m.get(), ch);
      break;
    case MAT_OWN_SERVER:
      r = open_own_server(ctx, m.get(), ch);
      break;
    default:
      return MOUT_FAILED;
  }
  if (r != MOUT_OPEN) {
    if (m->type != MAT_POP3 && m->type != MAT_MBOX) drop(m.get(), ch, ctx);
    return r;
  }
  mail_keep(ch, std::move(m));
  return MOUT_OPEN;
}

namespace {

// Writes flushed text to the channel: an SMTP mail's text is gathered into
// large sends (`last` sends what is left), any other goes to the channel's
// file.
bool channel_write(MencChannel* ch, const char* data, size_t n, bool smtp, bool last = false) {
  if (smtp) {
    if (ch->smtp == nullptr) return false;
    OutMail* m = mail_of(ch);
    if (m == nullptr) return n == 0 || smtpc_send_data(ch->smtp, data, n) == SMTP_OK;
    bool ok;
    if (m->smtp_pending.empty() && n >= kSmtpSendChunk) {
      // Already a large piece: sent as it is, not copied once more.
      ok = smtpc_send_data(ch->smtp, data, n) == SMTP_OK;
    } else {
      m->smtp_pending.append(data, n);
      if (m->smtp_pending.empty() || (!last && m->smtp_pending.size() < kSmtpSendChunk)) return true;
      ok = smtpc_send_data(ch->smtp, m->smtp_pending.data(), m->smtp_pending.size()) == SMTP_OK;
      m->smtp_pending.clear();
    }
    if (!ok && !m->lost_logged) {
      m->lost_logged = true;
      log_msg(LOG_ERROR, kMsgLostInData, m->file.c_str(), m->node.c_str(), m->host.c_str());
    }
    return ok;
  }
  if (n == 0) return true;
  return ch->file != nullptr && fio_write(data, 1, n, ch->file) == n;
}

long channel_failed(MencChannel* ch) {
  if (OutMail* m = mail_of(ch)) m->failed = true;
  return -1;
}

bool channel_is_smtp(uint8_t account_type) { return account_type == MAT_POP3 || account_type == MAT_MBOX; }

}  // namespace

long menc_put_line(MencChannel* ch, char* buf, long len, const char* line, uint8_t account_type) {
  if (ch == nullptr || buf == nullptr || len < 0) return -1;
  const char* end = menc_line_end(account_type);
  size_t elen = std::strlen(end);
  size_t llen = line != nullptr ? std::strlen(line) : 0;
  size_t dot = (line != nullptr && line[0] == '.' && menc_dot_stuffed(account_type)) ? 1 : 0;
  bool smtp = channel_is_smtp(account_type);
  if (line == nullptr || size_t(len) + llen + elen + dot > size_t(MOUT_FLUSH_AT)) {
    if (!channel_write(ch, buf, size_t(len), smtp, line == nullptr)) return channel_failed(ch);
    len = 0;
  }
  if (line == nullptr) {
    if (OutMail* m = mail_of(ch)) m->finished = true;
    return 0;
  }
  if (llen + elen + dot > size_t(MOUT_FLUSH_AT)) {
    // Longer than the buffer itself: straight through.
    if (!channel_write(ch, ".", dot, smtp) || !channel_write(ch, line, llen, smtp) ||
        !channel_write(ch, end, elen, smtp))
      return channel_failed(ch);
    return 0;
  }
  if (dot) buf[len++] = '.';
  std::memcpy(buf + len, line, llen);
  len += long(llen);
  std::memcpy(buf + len, end, elen);
  len += long(elen);
  return len;
}

long menc_put_text(MencChannel* ch, char* buf, long len, const char* text, size_t n, uint8_t account_type,
                   bool* at_line_start, uint64_t* written) {
  if (ch == nullptr || buf == nullptr || len < 0 || at_line_start == nullptr || (text == nullptr && n != 0))
    return -1;
  bool smtp = channel_is_smtp(account_type);
  if (!channel_write(ch, buf, size_t(len), smtp)) return channel_failed(ch);
  const char* end = menc_line_end(account_type);
  size_t elen = std::strlen(end);
  bool stuff = menc_dot_stuffed(account_type);
  bool bol = *at_line_start;
  // Converted in pieces of about the send size: one pass over the text,
  // one copy, no per-line calls.
  std::string out;
  out.reserve(kSmtpSendChunk + kSmtpSendChunk / 8);
  size_t i = 0;
  while (i < n) {
    if (bol && stuff && text[i] == '.') out.push_back('.');
    const char* lf = static_cast<const char*>(std::memchr(text + i, '\n', n - i));
    size_t stop = lf != nullptr ? size_t(lf - text) : n;
    out.append(text + i, stop - i);
    bol = lf != nullptr;
    if (bol) {
      out.append(end, elen);
      ++stop;
    }
    i = stop;
    if (out.size() >= kSmtpSendChunk || i == n) {
      if (!channel_write(ch, out.data(), out.size(), smtp)) return channel_failed(ch);
      if (written != nullptr) *written += out.size();
      out.clear();
    }
  }
  *at_line_start = bol;
  return 0;
}

int menc_channel_close(MailSendCtx* ctx, MencChannel* ch) {
  if (ch == nullptr) return MOUT_FAILED;
  std::unique_ptr<OutMail> m = mail_take(ch);
  if (m == nullptr) return MOUT_FAILED;
  if (!m->finished || m->failed) {
    drop(m.get(), ch, ctx);
    return MOUT_FAILED;
  }
  int r = 0;
  switch (m->type) {
    case MAT_POP3:
    case MAT_MBOX:
      return close_smtp(m.get(), ch->smtp);
    case MAT_NETMAIL:
      ch->file = nullptr;
      r = msg_netmail_commit(&m->draft) == 1 ? 0 : MOUT_FAILED;
      if (r != 0) log_msg(LOG_ERROR, kMsgNotWritten, m->draft.final_path.c_str());
      return r;
    case MAT_PACKET:
      if (m->p2k) {
        bool ok = fio_flush(ch->file) == 0 && fio_seek(ch->file, 0, SEEK_SET) == 0 && ctx->batch_file != nullptr &&
                  pkt_copy_p2k_text(ch->file, ctx->batch_file) == 0;
        fio_close(ch->file);
        fio_delete_name(m->temp_path.c_str());
        m->temp_path.clear();
        ch->file = nullptr;
        if (!ok) {
          drop(m.get(), ch, ctx);
          return MOUT_FAILED;
        }
        return 0;
      }
      ch->file = nullptr;
      return fio_putc(0, ctx->batch_file) == EOF ? MOUT_FAILED : 0;
    case MAT_SOUP:
      ch->file = nullptr;
      return 0;
    case MAT_OWN_SERVER:
      return close_own_server(m.get(), ch);
    case MAT_UUCP:
      if (!finish_file(&ch->file)) break;
      r = close_uucp(m.get());
      if (r != 0) break;
      return 0;
    case MAT_WRK:
      if (!finish_file(&ch->file)) break;
      if (close_wrk(m.get()) != 0) break;
      return 0;
    case MAT_TOC_MBX:
      if (!finish_file(&ch->file)) break;
      if (close_toc(m.get()) != 0) break;
      return 0;
    default:
      if (!finish_file(&ch->file)) break;
      if (close_folder(m.get()) != 0) break;
      return 0;
  }
  drop(m.get(), ch, ctx);
  return MOUT_FAILED;
}

void menc_out_abort(MailSendCtx* ctx, MencChannel* ch) {
  std::unique_ptr<OutMail> m = mail_take(ch);
  if (m != nullptr) drop(m.get(), ch, ctx);
}

void menc_out_install() {
  g_menc_channel.open = menc_channel_open;
  g_menc_channel.put_line = menc_put_line;
  g_menc_channel.close = menc_channel_close;
  g_menc_channel.abort = menc_out_abort;
  g_menc_channel.end_task = menc_out_end_task;
  g_menc_channel.put_text = menc_put_text;
}

int menc_out_end_task(MailSendCtx* ctx) {
  if (ctx == nullptr || ctx->batch_file == nullptr) return 0;
  uint8_t type = ctx_type(ctx);
  int r = 0;
  if (type == MAT_PACKET) {
    int format = (ctx->account->fido_flags >> 6) & 3;
    bool ok = true;
    if (format != PKT_FORMAT_P2K) ok = fio_putc(0, ctx->batch_file) != EOF && fio_putc(0, ctx->batch_file) != EOF;
    if (fio_sync(ctx->batch_file) != 0) ok = false;
    if (fio_close(ctx->batch_file) != 0) ok = false;
    ctx->batch_file = nullptr;
    if (ok && ctx->packet_path != nullptr) {
      ob_attach_dispatch(ctx->packet_path, ctx->account->fido_gateway);
    } else {
      if (ctx->packet_path != nullptr) log_msg(LOG_ERROR, kMsgNotWritten, ctx->packet_path);
      r = MOUT_FAILED;
    }
  } else if (type == MAT_SOUP) {
    bool ok = fio_sync(ctx->batch_file) == 0;
    if (fio_close(ctx->batch_file) != 0) ok = false;
    ctx->batch_file = nullptr;
    r = MOUT_FAILED;
    if (ok && ctx->packet_path != nullptr) {
      OutMail m;
      m.dir = dir_of(ctx->account->dir, sizeof ctx->account->dir);
      m.temp_path = ctx->packet_path;
      m.start = ctx->queue != nullptr ? ctx->queue->number : 0;
      long n = publish_numbered(&m, 0xFFFFFFFFu,
                                [&](uint32_t k) { return fmt("%s%lx.msg", m.dir.c_str(), (unsigned long)k); });
      if (n >= 0 && append_locked(m.dir + "REPLIES", fmt("%lX mail u\r\n", (unsigned long)n))) r = 0;
    }
    if (r != 0 && ctx->packet_path != nullptr) log_msg(LOG_ERROR, kMsgNotWritten, ctx->packet_path);
  } else {
    if (fio_close(ctx->batch_file) != 0) r = MOUT_FAILED;
    ctx->batch_file = nullptr;
  }
  std::free(ctx->packet_path);
  ctx->packet_path = nullptr;
  return r;
}
