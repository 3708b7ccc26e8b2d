/*
 * Builds mail that returns a message to its sender. mta_bounce is the whole path: mta_bounce_begin
 * opens a spool draft and writes the header up to the start of the text part, then come the
 * reason, the separator and the original, and last the commit and the hand-over to the queue. The
 * mta_bounce_text functions supply the reason. The MtaBounce carries the draft and the boundary
 * lines from step to step.
 */
#include "services/mbounce.h"

#include <unistd.h>

#include <cstdio>

#include "core/fio.h"
#include "services/mcfg.h"
#include "services/smtpd.h"

namespace {

constexpr const char kIntro[] = "A copy of your message is being returned to you.\r\n";

std::string own_domain() {
  const SmtpdConfig* cfg = g_smtpd_cfg;
  return cfg != nullptr && !cfg->domains.empty() ? cfg->domains[0] : std::string();
}

}  // namespace

std::string mta_date_msgid(time_t now, uint32_t number, const std::string& domain) {
  char id[160];
  std::snprintf(id, sizeof id, "<%ld.%ld.%lu.kovsmtp@%s>", long(now), long(getpid()), (unsigned long)number,
                domain.c_str());
  return "Date: " + smtpd_date(now) + "\r\nMessage-Id: " + id + "\r\n";
}

bool mta_bounce_begin(MtaBounce* b, const std::string& to, const std::string& domain, const std::string& dir,
                      const std::string& subject, uint32_t (*new_msgno)()) {
  *b = MtaBounce{};
  // The draft comes first because its number goes into the Message-Id and the boundary.
  if (!mspool_begin(&b->draft, dir, new_msgno)) return false;
  time_t now = std::time(nullptr);
  char boundary[80];
  std::snprintf(boundary, sizeof boundary, "--%ld.%ld.%lx", long(now), long(getpid()),
                (unsigned long)b->draft.number);
  // The boundary itself starts with two dashes and the delimiter adds two more: time 1000, process
  // 42 and number 26 give --1000.42.1a in the header and ----1000.42.1a in the body.
  std::string delim = std::string("--") + boundary;
  b->to = to;
  b->separator = delim + "\r\nContent-Type: message/rfc822\r\n";
  b->closing = delim + "--\r\n";
  std::string head = mta_date_msgid(now, b->draft.number, domain) + "From: mailer-daemon@" + domain +
                     "\r\nTo: " + to +
                     "\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"" +
                     boundary + "\"\r\n\r\n" + delim + "\r\nContent-Type: text/plain\r\n\r\n";
  if (!mspool_write(&b->draft, head)) {
    mspool_abort(&b->draft);
    return false;
  }
  return true;
}

bool mta_bounce_attach_original(MtaBounce* b, const std::string& path) {
  FileHandle* in = fio_open(path.c_str(), "rb65536");
  if (in == nullptr) return false;
  char buf[65536];
  size_t got;
  bool ends_line = true;
  while ((got = fio_read(buf, 1, sizeof buf, in)) > 0) {
    if (!mspool_write(&b->draft, buf, got)) break;
    // The closing delimiter must begin a line, so the last byte of each block is looked at; an
    // empty original counts as ended.
    ends_line = buf[got - 1] == '\n';
  }
  fio_close(in);
  if (!ends_line) mspool_write(&b->draft, "\r\n", 2);
  return mspool_write(&b->draft, b->closing);
}

bool mta_bounce(const std::string& to, const std::string& text, const std::string& original_path) {
  if (to.empty()) return false;
  MtaBounce b;
  if (!mta_bounce_begin(&b, to, own_domain(), mspool_dir())) return false;
  // The text must end with a line end, as the separator follows it directly. The CR LF after the
  // separator is the empty line that ends the attached part's header.
  if (!mspool_write(&b.draft, text + b.separator + "\r\n") || !mta_bounce_attach_original(&b, original_path)) {
    mspool_abort(&b.draft);
    return false;
  }
  uint32_t n = b.draft.number;
  // The empty first line is the empty envelope sender. The queue is told only after the commit,
  // when the message and its envelope are complete.
  if (!mspool_commit(&b.draft, "\n" + to + "\n")) return false;
  mta_submit_cb(n);
  return true;
}

std::string mta_bounce_text_no_such(const std::string& address) {
  return std::string(kIntro) + "The address you sent it to (" + address + ") does not exist.\r\n\r\n";
}

std::string mta_bounce_text_no_path() {
  return std::string(kIntro) + "The mailer could not determine a path to the recipient.\r\n\r\n";
}

std::string mta_bounce_text_rejected(const std::string& address, const std::string& host, const std::string& reply) {
  return std::string(kIntro) + "The address you sent it to (" + address + ") was rejected at the server.\r\n\r\n" +
         "Server: " + host + "\r\nMessage: " + reply + "\r\n\r\n";
}

std::string mta_bounce_text_unreachable(const std::string& address) {
  // The 5 days are fixed text, not read from a setting.
  return std::string(kIntro) + "The destination host " + address +
         " was unreachable after 5 days of trying.\r\n\r\n";
}

std::string mta_bounce_text_quota(const std::string& user) {
  return std::string(kIntro) + "Your message would cause " + user + " to exceed their mailbox quota.\r\n\r\n";
}

std::string mta_bounce_text_loop(const std::string& address) {
  return std::string(kIntro) + "The message to " + address +
         " passed through too many mail servers: it is caught in a loop.\r\n\r\n";
}
