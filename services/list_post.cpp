/*
 * Takes one spool message for a mailing list, decides whether its sender may post, and turns it
 * into new spool messages for the members. list_post settles bounces first, then finds the poster,
 * applies the posting rules, and hands the message to distribute; after a successful ordinary post
 * it feeds the archive and the digest collection. list_send_digest later builds one message from
 * that collection and sends it through list_post again with resend set. The two halves share the
 * .dig and .idx files on disk, and each new spool message is committed before its number is
 * submitted.
 */
#include "services/list_post.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "core/crc32.h"
#include "core/fio.h"
#include "core/lang.h"
#include "services/list_msg.h"
#include "services/mbounce.h"
#include "services/mnotice.h"

namespace {

// Main table.
enum : uint32_t {
  M_REFUSED_SUBJECT = 365, M_MEMBERS_ONLY = 366, M_NO_POSTS = 367, M_MAY_NOT_POST = 368, M_MODERATE_SUBJECT = 369,
  M_MODERATE = 370, M_DIGEST_TITLE = 615, M_DIGEST = 616, M_TOPICS = 617,
  M_POSTED = 1224, M_POST_REFUSED = 1225, M_POST_MODERATED = 1226, M_DIGEST_SENT = 1227,
};

// The archive is plain text with bare LF, while the digest collection stays in spool form with CR
// LF, hence two forms of the same separator.
constexpr char kSeparator[] = "\n\n====================\n\n";
constexpr char kSpoolSeparator[] = "\r\n\r\n====================\r\n\r\n";
constexpr size_t kBlock = 65536;

bool ieq(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

void log(const ListEnv& env, const std::string& t) {
  // The text goes in as an argument to "%s", so a percent sign in an address or list name is not
  // read as a format.
  if (env.be->log != nullptr) env.be->log(env.log_level, "%s", t.c_str());
}

std::string list_address(const MailListRecord& l, const ListEnv& env) { return l.name + "@" + env.domain; }

// Appends to a file of its own (archive, collection, index), synced.
class Appender {
 public:
  // A failed open leaves fd_ at -1; callers ask open() before they write.
  explicit Appender(const std::string& path) { fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }
  ~Appender() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and both destructors would close it.
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  bool write(const char* d, size_t n) {
    // write() may take fewer bytes than asked, so the loop goes on with the rest. The first
    // failure sticks in ok_: later calls write nothing, and finish() reports it.
    while (ok_ && n > 0) {
      ssize_t w = ::write(fd_, d, n);
      if (w <= 0) ok_ = false;
      else {
        d += w;
        n -= size_t(w);
      }
    }
    return ok_;
  }
  // Gives true when every write, the fsync and the close succeeded. fd_ goes back to -1 so that
  // the destructor does not close the descriptor a second time.
  bool finish() {
    if (fd_ < 0) return false;
    bool ok = ok_ && ::fsync(fd_) == 0;
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    return ok;
  }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool ok_ = true;
};

// Spool form to plain text: CR LF to LF, the transparency dot taken off.
void unspool(const char* d, size_t n, bool* bol, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    char c = d[i];
    // At the start of a line one dot is dropped and *bol cleared, so a second dot stays: a spool
    // line "..a" becomes ".a". The caller keeps *bol between calls, since a line may begin in the
    // next block.
    if (*bol && c == '.') {
      *bol = false;
      continue;
    }
    *bol = c == '\n';
    if (c == '\r' && i + 1 < n && d[i + 1] == '\n') continue;
    out->push_back(c);
  }
}

// Copies the rest of f (the body) into the draft as it lies.
bool copy_rest(FileHandle* f, SpoolDraft* d) {
  std::vector<char> buf(kBlock);
  size_t got;
  while ((got = fio_read(buf.data(), 1, buf.size(), f)) > 0)
    if (!mspool_write(d, buf.data(), got)) return false;
  return true;
}

// A mail of refusal (or to the moderator) with the message attached, from
// mailer-daemon with an empty envelope sender, so that nothing answers it.
bool returned(const ListEnv& env, const std::vector<std::string>& to, const std::string& subject,
              const std::string& text, const std::string& msg_path) {
  // The first address is the one the mail is made out to, so without a usable one there is no
  // mail. Further addresses only join the envelope, and unusable ones are skipped there.
  if (to.empty() || !list_address_ok(to[0])) return false;
  MtaBounce b;
  if (!mta_bounce_begin(&b, to[0], env.domain, env.dir, subject, env.be->new_msgno)) return false;
  if (!mspool_write(&b.draft, text + "\r\n" + b.separator + "\r\n") || !mta_bounce_attach_original(&b, msg_path)) {
    mspool_abort(&b.draft);
    return false;
  }
  // The envelope is the sender's line followed by one line per recipient. The leading line end is
  // the empty sender; for a poster and an owner the text is "\n", poster, "\n", owner, "\n".
  std::string envelope = "\n";
  for (const std::string& t : to)
    if (list_address_ok(t)) envelope += t + "\n";
  uint32_t n = b.draft.number;
  if (!mspool_commit(&b.draft, envelope)) return false;
  if (env.be->submit != nullptr) env.be->submit(n);
  return true;
}

// The copy for the members: header rewritten, header text, body, footer
// text; its envelope from the bounce address to every receiving member
// (in pieces of what one envelope may hold).
ListPostResult distribute(MailListRecord* l, const std::string& msg_path, const ListEnv& env, int poster,
                          bool resend) {
  std::vector<std::string> rcpts;
  for (size_t i = 0; i < l->members.size(); ++i) {
    const MailListMember& m = l->members[i];
    if (!(m.fixed.flags & MMEMBER_RECEIVES)) continue;
    // poster is an index into members, or -1 when no member was recognised, which matches no index
    // and so leaves nobody out.
    if (int(i) == poster && (m.fixed.flags & MMEMBER_NO_OWN_COPY)) continue;
    bool digest = (m.fixed.flags & MMEMBER_DIGEST) != 0;
    // An ordinary post (resend false) goes to members without the digest flag, a resend to those
    // with it; a member never gets both.
    if (digest != resend) continue;
    if (!list_address_ok(m.address)) continue;
    rcpts.push_back(m.address);
  }
  // Nobody to send to still counts as posted, so a list with digest members alone goes on to
  // archive and collect the message.
  if (rcpts.empty()) return LIST_POSTED;
  FileHandle* f = fio_open(msg_path.c_str(), "rb65536");
  if (f == nullptr) return LIST_FAILED;
  std::vector<ListMailHeader> head;
  list_read_header(f, &head);
  SpoolDraft d;
  if (!mspool_begin(&d, env.dir, env.be->new_msgno)) {
    fio_close(f);
    return LIST_FAILED;
  }
  uint8_t f52 = l->fixed.flags52;
  std::string out;
  // Headers the list replaces are left out here and written anew below; the others go over as
  // their raw spool lines. Reading the header has left f at the body, which copy_rest then takes
  // as it lies.
  for (const ListMailHeader& h : head) {
    if ((f52 & MLIST52_FROM) && ieq(h.name, "From")) continue;
    if ((f52 & MLIST52_REPLY_TO) && ieq(h.name, "Reply-To")) continue;
    if ((f52 & MLIST52_SENDER) && ieq(h.name, "Sender")) continue;
    out += h.raw;
  }
  std::string at = "@" + env.domain;
  if (f52 & MLIST52_FROM) out += "From: \"" + l->description + "\" <" + l->name + at + ">\r\n";
  if (f52 & MLIST52_REPLY_TO) out += "Reply-To: " + l->name + at + "\r\n";
  if (f52 & MLIST52_SENDER) out += "Sender: \"" + l->description + "\" <" + l->name + at + ">\r\n";
  // The second CR LF is the empty line that ends the header block; list_read_header has already
  // consumed the original one.
  out += "Mailing-list: " + l->name + "\r\n\r\n";
  bool ok = mspool_write(&d, out);
  // A header or footer text that is not set or does not exist is passed over; only a failed copy
  // fails the post.
  if (ok && !l->str(MLS_HEADER).empty() && fio_exists_name(l->str(MLS_HEADER).c_str()))
    ok = mta_copy_crlf(&d, l->str(MLS_HEADER));
  ok = ok && copy_rest(f, &d);
  fio_close(f);
  if (ok && !l->str(MLS_FOOTER).empty() && fio_exists_name(l->str(MLS_FOOTER).c_str()))
    ok = mta_copy_crlf(&d, l->str(MLS_FOOTER));
  if (!ok) {
    mspool_abort(&d);
    return LIST_FAILED;
  }
  // Without a bounce address the list's own address is the envelope sender. Bounces sent there
  // come back into list_post, which answers LIST_BOUNCE_TO_POSTMASTER for them.
  std::string from = l->str(MLS_BOUNCE).empty() ? list_address(*l, env) : l->str(MLS_BOUNCE);
  // The recipients are cut into consecutive slices. If the limit were 100, 250 recipients would
  // give 0 to 99 in this first envelope, then 100 to 199 and 200 to 249 in the loop below.
  size_t first = std::min(rcpts.size(), MSPOOL_MAX_RCPTS);
  uint32_t n = d.number;
  if (!mspool_commit(&d, mspool_envelope_text(from, {rcpts.begin(), rcpts.begin() + long(first)}))) return LIST_FAILED;
  if (env.be->submit != nullptr) env.be->submit(n);
  // More members than one envelope holds: a copy of the message per piece.
  std::string made = mspool_path(env.dir, n, ".msg");
  for (size_t at_r = first; at_r < rcpts.size(); at_r += MSPOOL_MAX_RCPTS) {
    size_t end = std::min(rcpts.size(), at_r + MSPOOL_MAX_RCPTS);
    SpoolDraft c;
    FileHandle* in = fio_open(made.c_str(), "rb65536");
    if (in == nullptr || !mspool_begin(&c, env.dir, env.be->new_msgno)) {
      if (in != nullptr) fio_close(in);
      return LIST_FAILED;
    }
    bool good = copy_rest(in, &c);
    fio_close(in);
    uint32_t cn = c.number;
    if (!good) {
      mspool_abort(&c);
      return LIST_FAILED;
    }
    if (!mspool_commit(&c, mspool_envelope_text(from, {rcpts.begin() + long(at_r), rcpts.begin() + long(end)})))
      return LIST_FAILED;
    if (env.be->submit != nullptr) env.be->submit(cn);
  }
  log(env, msg(M_POSTED, list_address(*l, env).c_str(), unsigned(rcpts.size())));
  return LIST_POSTED;
}

// The top bit of digest_days chooses which field counts. 0x80 with no month days set means no
// digest, whatever the low bits say; 0x05 without the top bit means there is one.
bool has_digest_days(const MailListRecord& l) {
  return (l.fixed.digest_days & MLIST_DIGEST_BY_MONTH) ? l.fixed.digest_month_days != 0
                                                       : (l.fixed.digest_days & 0x7F) != 0;
}

// The archive of this month: the message as plain text.
void archive(const MailListRecord& l, const std::string& msg_path) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char tail[32];
  std::snprintf(tail, sizeof tail, "%i.%02i", tm.tm_year + 1900, tm.tm_mon + 1);
  // The archive setting is a path prefix to which local year and month are added directly: "arch"
  // in March 2024 gives "arch2024.03", so a new file starts each month.
  Appender a(l.str(MLS_ARCHIVE) + tail);
  FileHandle* f = fio_open(msg_path.c_str(), "rb65536");
  if (!a.open() || f == nullptr) {
    if (f != nullptr) fio_close(f);
    return;
  }
  a.write(kSeparator);
  std::vector<char> buf(kBlock);
  size_t got;
  bool bol = true;
  std::string out;
  while ((got = fio_read(buf.data(), 1, buf.size(), f)) > 0) {
    out.clear();
    unspool(buf.data(), got, &bol, &out);
    if (!a.write(out)) break;
  }
  fio_close(f);
  a.finish();
}

// The next digest: Date, From, Reply-To and Subject and the body go to the
// collection, subject and sender to its index.
void collect(const MailListRecord& l, const std::string& msg_path, const ListEnv& env, const std::string& poster) {
  // The body is stored with its CR LF and transparency dots, unlike in the archive, because
  // list_send_digest copies the collection unchanged into a spool message.
  FileHandle* f = fio_open(msg_path.c_str(), "rb65536");
  if (f == nullptr) return;
  std::vector<ListMailHeader> head;
  list_read_header(f, &head);
  Appender dig(list_digest_path(l, env, ".dig"));
  if (!dig.open()) {
    fio_close(f);
    return;
  }
  std::string out = kSpoolSeparator;
  for (const char* name : {"Date", "From", "Reply-To", "Subject"})
    if (const ListMailHeader* h = list_header_find(head, name)) out += h->raw;
  out += "\r\n";
  dig.write(out);
  std::vector<char> buf(kBlock);
  size_t got;
  while ((got = fio_read(buf.data(), 1, buf.size(), f)) > 0)
    if (!dig.write(buf.data(), got)) break;
  fio_close(f);
  dig.finish();
  const ListMailHeader* subject = list_header_find(head, "Subject");
  std::string s = subject != nullptr && !subject->value.empty() ? subject->value : "---";
  Appender idx(list_digest_path(l, env, ".idx"));
  if (idx.open()) {
    // The index line ends in a bare LF; list_send_digest brings the file in through mta_copy_crlf.
    // A missing subject or poster shows as "---".
    idx.write("  " + s + ":  " + (poster.empty() ? std::string("---") : poster) + "\n");
    idx.finish();
  }
}

std::string asterisks() { return std::string(50, '*') + "\r\n"; }

}  // namespace

// The file name is the checksum of the list name in hex, at most 8 digits, so collect and
// list_send_digest reach the same files without storing a path. It changes when the list is
// renamed.
std::string list_digest_path(const MailListRecord& list, const ListEnv& env, const char* ext) {
  uint32_t crc = util_crc32_update(list.name.data(), list.name.size(), 0xFFFFFFFFu);
  char b[16];
  std::snprintf(b, sizeof b, "%x", crc);
  return env.dir + b + ext;
}

ListPostResult list_post(const char* sender, MailListRecord* l, const std::string& msg_path, const ListEnv& env,
                         void* user_data, bool resend) {
  if (l == nullptr) return LIST_FAILED;
  // A bounce is no post: it goes to the list's bounce address.
  if (!resend && sender != nullptr && sender[0] == '\0') {
    const std::string& to = l->str(MLS_BOUNCE);
    if (to.empty() || !list_address_ok(to)) return LIST_BOUNCE_TO_POSTMASTER;
    FileHandle* in = fio_open(msg_path.c_str(), "rb65536");
    if (in == nullptr) return LIST_FAILED;
    SpoolDraft d;
    bool ok = mspool_begin(&d, env.dir, env.be->new_msgno) && copy_rest(in, &d);
    fio_close(in);
    uint32_t n = d.number;
    if (!ok) {
      mspool_abort(&d);
      return LIST_FAILED;
    }
    if (!mspool_commit(&d, "\n" + to + "\n")) return LIST_FAILED;
    if (env.be->submit != nullptr) env.be->submit(n);
    return LIST_POSTED;
  }
  std::string poster = sender != nullptr ? sender : "";
  int member = -1;
  if (sender != nullptr || resend) {
    if (l->fixed.flags53 & MLIST53_BY_ENVELOPE) member = list_find_member(*l, poster);
    // The From header is tried when the envelope sender gave no member. Its address then replaces
    // poster even if it is no member either, so refusals, log and digest index use it.
    if (member < 0 && (l->fixed.flags53 & MLIST53_BY_FROM)) {
      FileHandle* f = fio_open(msg_path.c_str(), "rb65536");
      if (f == nullptr) return LIST_FAILED;
      std::vector<ListMailHeader> head;
      list_read_header(f, &head);
      fio_close(f);
      const ListMailHeader* from = list_header_find(head, "From");
      std::string addr = from != nullptr ? list_bare_address(from->value) : std::string();
      if (!addr.empty()) {
        poster = addr;
        member = list_find_member(*l, addr);
      }
    }
  }
  // A resend and a post from the gateway's intake skip all the rules, the moderator included.
  if (!resend && !(l->gateway && user_data != nullptr)) {
    uint8_t f52 = l->fixed.flags52;
    std::string name = l->name;
    if ((f52 & MLIST52_OPEN_POSTING) || member >= 0) {
      // A non-member gets this far only on a list open to all, so the flag is asked of members
      // alone. Without MLIST52_POSTING everyone is refused, with the text that the list takes no
      // posts.
      bool may = member < 0 || (l->members[size_t(member)].fixed.flags & MMEMBER_MAY_POST);
      if (may && (f52 & MLIST52_POSTING)) {
        if (member >= 0) {
          MailListMember& m = l->members[size_t(member)];
          // An accepted post also counts as a sign of life: state 0 means confirmed, so
          // outstanding confirmation requests are cleared.
          m.fixed.last_post = uint32_t(std::time(nullptr));
          m.set_state(0);
          list_store_member(l, size_t(member), LIST_REWRITE);
        }
        const std::string& mod = l->str(MLS_MODERATOR);
        // The moderator's own post goes straight out. Any other is sent to the moderator and not
        // distributed; if that mail cannot be made, LIST_FAILED asks for another try instead of
        // losing the post.
        if (!mod.empty() && !ieq(mod, poster)) {
          if (!returned(env, {mod}, msg(M_MODERATE_SUBJECT, l->description.c_str()),
                        msg(M_MODERATE, name.c_str(), poster.c_str()), msg_path))
            return LIST_FAILED;
          log(env, msg(M_POST_MODERATED, poster.c_str(), name.c_str(), mod.c_str()));
          return LIST_REFUSED;
        }
      } else {
        // The refusal stands even when no mail can be made, for instance because poster is empty.
        returned(env, {poster}, msg(M_REFUSED_SUBJECT, name.c_str()),
                 msg((f52 & MLIST52_POSTING) ? M_MAY_NOT_POST : M_NO_POSTS, name.c_str()), msg_path);
        log(env, msg(M_POST_REFUSED, poster.c_str(), name.c_str()));
        return LIST_REFUSED;
      }
    } else {
      std::vector<std::string> to = {poster};
      if (!l->str(MLS_OWNER).empty()) to.push_back(l->str(MLS_OWNER));
      returned(env, to, msg(M_REFUSED_SUBJECT, name.c_str()), msg(M_MEMBERS_ONLY, name.c_str()), msg_path);
      log(env, msg(M_POST_REFUSED, poster.c_str(), name.c_str()));
      return LIST_REFUSED;
    }
  }
  // Distribution comes first, so a post that failed and is tried again has not yet been archived
  // or collected. A resend stops here; otherwise a digest would land in the collection for the
  // next one.
  ListPostResult r = distribute(l, msg_path, env, member, resend);
  if (r != LIST_POSTED || resend) return r;
  if (!l->str(MLS_ARCHIVE).empty()) archive(*l, msg_path);
  if (has_digest_days(*l)) collect(*l, msg_path, env, poster);
  return LIST_POSTED;
}

ListDigestResult list_send_digest(MailListRecord* l, const ListEnv& env) {
  std::string dig = list_digest_path(*l, env, ".dig");
  std::string idx = list_digest_path(*l, env, ".idx");
  std::string pst = list_digest_path(*l, env, ".pst");
  // With nothing collected, no issue number is used up.
  if (!fio_exists_name(dig.c_str())) return LIST_DIGEST_NOTHING;
  SpoolDraft d;
  // The draft is set up by hand on the .pst file, so the mspool and mta writers can fill it. It is
  // never committed and takes no spool number; list_post reads it as its input and makes the real
  // spool messages.
  d.dir = env.dir;
  d.msg = fio_open(pst.c_str(), "wcb65536");
  if (d.msg == nullptr) return LIST_DIGEST_FAILED;
  time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char date[80];
  // When strftime returns 0 the buffer's content is undefined, so the date is made empty.
  if (std::strftime(date, sizeof date, "%A, %B %d, %Y", &tm) == 0) date[0] = '\0';
  std::string at = "@" + env.domain;
  std::string who = l->description + " <" + l->name + at + ">";
  std::string top = mta_date_msgid(now, util_crc32_update(l->name.data(), l->name.size(), 0xFFFFFFFFu), env.domain) +
                    "From: " + who + "\r\nTo: " + who + "\r\nSubject: " + l->description + " " + msg(M_DIGEST) +
                    "\r\n\r\n" + asterisks() + "\r\n" +
                    msg(M_DIGEST_TITLE, l->description.c_str(), unsigned(l->fixed.digest_volume),
                        unsigned(l->fixed.digest_issue), date) +
                    "\r\n" + asterisks() + msg(M_TOPICS) + "\r\n";
  bool ok = mspool_write(&d, top);
  if (ok && fio_exists_name(idx.c_str())) ok = mta_copy_crlf(&d, idx);
  // An earlier failure leaves in null, which carries the failure into ok on the next line.
  FileHandle* in = ok ? fio_open(dig.c_str(), "rb65536") : nullptr;
  ok = in != nullptr && copy_rest(in, &d);
  if (in != nullptr) fio_close(in);
  // The file is synced and closed before list_post opens it by name, so that it reads the whole
  // digest.
  bool written = fio_sync(d.msg) == 0;
  if (fio_close(d.msg) != 0) written = false;
  d.msg = nullptr;
  if (!ok || !written) {
    ::unlink(pst.c_str());
    return LIST_DIGEST_FAILED;
  }
  ListPostResult r = list_post(nullptr, l, pst, env, nullptr, true);
  ::unlink(pst.c_str());
  // On failure the collection and its index stay, and the next attempt sends them along with
  // whatever was added since.
  if (r != LIST_POSTED) return LIST_DIGEST_FAILED;
  // Sent: what it was made of goes, and the next one has the next number.
  ::unlink(idx.c_str());
  ::unlink(dig.c_str());
  log(env, msg(M_DIGEST_SENT, l->name.c_str(), unsigned(l->fixed.digest_issue)));
  // The log above names the issue just sent. The number must go up in memory first because
  // list_store_issue writes the value it finds in the record; after 65535 it wraps to 0.
  l->fixed.digest_issue = uint16_t(l->fixed.digest_issue + 1);
  list_store_issue(l);
  return LIST_DIGEST_SENT;
}
