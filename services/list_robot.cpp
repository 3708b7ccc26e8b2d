/*
 * Answers mail commands for mailing lists. list_robot reads the header first and drops mail that
 * must get no answer, then opens a reply draft and feeds the subject and the body lines one by one
 * to Robot::run, which echoes the line and calls the handler for it. The handlers share the
 * Robot's sender, password and reply, so a password line has effect just on the commands after it.
 * They change a list through list_store_member and write to third parties through list_notice. The
 * reply is submitted once, after the last line.
 */
#include "services/list_robot.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "services/list_msg.h"
#include "services/mnotice.h"
#include "services/smtpd.h"

namespace {

// Main table.
enum : uint32_t {
  // Text numbers for msg(). The arguments at each call must follow the order the text expects, and
  // that order differs: M_USERS_LOG gets the list name before the sender, M_USERS_REFUSED the
  // sender before the list name.
  M_DISPLAY = 330, M_EMPTY_SENDER = 331, M_FROM_LIST = 332, M_MAIL_FROM = 333, M_REPLY_SUBJECT = 334,
  M_CONFIRMED_LOG = 335, M_CONFIRMED = 336, M_BAD_CODE_LOG = 337, M_BAD_CODE = 338, M_CONFIRM_NOT_MEMBER = 339,
  M_CONFIRM_NO_LIST = 340, M_CONFIRM_ARGS = 341, M_ALREADY = 342, M_WELCOME = 343, M_SUBSCRIBED = 344,
  M_OWNER_NEW_SUBJECT = 345, M_OWNER_NEW = 346, M_CLOSED = 347, M_SUB_NO_LIST = 348, M_INDEX_HEAD = 349,
  M_INDEX_LOG = 350, M_HELP = 351, M_HELP_LOG = 352, M_LEFT_LOG = 353, M_LEFT = 354, M_OWNER_CHANGE_SUBJECT = 355,
  M_OWNER_LEFT = 356, M_NOT_MEMBER = 357, M_UNSUB_NO_LIST = 358, M_PASSWORD = 548, M_USERS_HEAD = 549,
  M_USERS_NAME = 550, M_USERS_TIMES = 551, M_USERS_NEVER = 552, M_NOT_ALLOWED = 553, M_USERS_LOG = 554,
  M_USERS_REFUSED = 555, M_REMOVE_REFUSED = 556, M_REMOVED = 557, M_OWNER_REMOVED = 558, M_NOT_MEMBER_ADDR = 559,
  M_ALREADY_ADDR = 560, M_REMOVED_SUBJECT = 561, M_REMOVED_TEXT = 562, M_NEW_SUBJECT = 563, M_NEW_TEXT = 564,
  M_ADD_REFUSED = 565, M_DIGEST_SET = 618, M_NO_DIGESTS = 619, M_NOT_DIGEST = 620, M_DIGEST_ALREADY = 621,
  M_DIGEST_NOT_MEMBER = 622, M_DIGEST_CLEARED = 623, M_OWN_ROBOT = 624,
  M_AUTOMATIC = 1220, M_COMMAND_LOG = 1222, M_BAD_ADDRESS = 1223,
};

struct CommandWord {
  const char* word;
  ListCommandCode code;
};
// The first entry that matches decides. Words that take arguments end in a space, so such a word
// alone on a trimmed line is no command; help, list and index have none and match as bare
// prefixes.
const CommandWord kCommands[] = {
    {"add ", LC_SUBSCRIBE},        {"subscribe ", LC_SUBSCRIBE}, {"join ", LC_SUBSCRIBE},  {"get ", LC_SUBSCRIBE},
    {"leave ", LC_UNSUBSCRIBE},    {"unjoin ", LC_UNSUBSCRIBE},  {"unsubscribe ", LC_UNSUBSCRIBE},
    {"drop ", LC_UNSUBSCRIBE},     {"remove ", LC_UNSUBSCRIBE},  {"help", LC_HELP},        {"list", LC_LIST},
    {"index", LC_LIST},            {"confirm ", LC_CONFIRM},     {"password ", LC_PASSWORD},
    {"users ", LC_USERS},          {"digest ", LC_DIGEST},       {"undigest ", LC_UNDIGEST},
};

// Runs of spaces and tabs count as one separator and empty pieces are dropped, so the handlers can
// rely on a.size() as the number of words given.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ieq(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string when_text(uint32_t t) {
  time_t w = time_t(t);
  struct tm tm {};
  localtime_r(&w, &tm);
  char b[64];
  if (std::strftime(b, sizeof b, "%B %d %Y, %T", &tm) == 0) return "";
  return b;
}

// "LIST", "LIST ADDRESS" or "LIST word ADDRESS".
void list_and_address(const std::vector<std::string>& a, const char* word, std::string* name, std::string* other) {
  *name = a.empty() ? std::string() : a[0];
  other->clear();
  // For subscribe, whose word is "to", the arguments "news to X" give other = X, and so does "news
  // X". Three words with a different middle word leave other empty, which the callers take as a
  // request for the sender's own address.
  if (a.size() >= 3 && ieq(a[1], word))
    *other = a[2];
  else if (a.size() == 2)
    *other = a[1];
}

// One run of the robot on one mail.
struct Robot {
  const ListEnv& env;
  std::string sender;
  std::string password;
  MtaNotice reply;
  // Goes false at the first failed write and stays so: say() then writes nothing more, and
  // list_robot drops the draft instead of sending half a reply.
  bool reply_ok = true;

  void log(const std::string& text) const {
    // The text is passed as an argument because it can hold parts of the mail, and a percent sign
    // there must not act as a format.
    if (env.be->log != nullptr) env.be->log(env.log_level, "%s", text.c_str());
  }
  void say(const std::string& text) {
    if (reply_ok && !mta_notice_text(&reply, text + "\r\n")) reply_ok = false;
  }
  void say_file(const std::string& path, const std::string& otherwise) {
    if (!path.empty() && fio_exists_name(path.c_str()) && mta_copy_crlf(&reply.draft, path)) return;
    say(otherwise);
  }
  // The list's owner may do this: the mail came from its login address and
  // gave its password before.
  bool authorised(const MailListRecord& l) const {
    // A list without an owner login or a password authorises nobody, nor does a mail that has
    // given no password yet. The login is compared in any case, the password only after the
    // lengths agree.
    return l.has_owner_login() && !password.empty() && !l.str(MLS_PASSWORD).empty() &&
           ieq(sender, l.str(MLS_OWNER_LOGIN)) &&
           l.str(MLS_PASSWORD).size() == password.size() &&
           smtpd_digest_equal(password.c_str(), l.str(MLS_PASSWORD).c_str());
  }
  void notify_owner(const MailListRecord& l, const std::string& subject, const std::string& text) {
    if (!l.str(MLS_OWNER).empty()) list_notice(env, l.str(MLS_OWNER), subject, text + "\r\n");
  }
  // Null for an empty name, a back-end without the call or an unknown list. A record it returns
  // must go to release(), which is why the handlers return early only while they have none.
  MailListRecord* find(const std::string& name) const {
    return name.empty() || env.be->find_list == nullptr ? nullptr : env.be->find_list(name.c_str());
  }
  void release(MailListRecord* l) const {
    if (l != nullptr && env.be->release_list != nullptr) env.be->release_list(l);
  }

  void subscribe(const std::vector<std::string>& a);
  void unsubscribe(const std::vector<std::string>& a);
  void help();
  void index();
  void confirm(const std::vector<std::string>& a);
  void users(const std::vector<std::string>& a);
  void digest(const std::vector<std::string>& a, bool on);
  bool run(const std::string& line);
};

// The member a subscription adds, with the list's defaults for new members.
MailListMember new_member(const MailListRecord& l, const std::string& address) {
  MailListMember m;
  m.address = address;
  uint32_t now = uint32_t(std::time(nullptr));
  m.fixed.subscribed = now;
  m.fixed.period_start = now;
  uint8_t f = 0;
  if (l.fixed.flags52 & MLIST52_NEW_POST) f |= MMEMBER_MAY_POST;
  if (l.fixed.flags52 & MLIST52_NEW_RECEIVE) f |= MMEMBER_RECEIVES;
  if (l.fixed.flags53 & MLIST53_NEW_DIGEST) f |= MMEMBER_DIGEST;
  m.fixed.flags = f;
  return m;
}

bool add_member(MailListRecord* l, const std::string& address) {
  // The member must be in the vector before the store call, which takes an index: with 3 members
  // before, the new one is stored as index 3.
  l->members.push_back(new_member(*l, address));
  return list_store_member(l, l->members.size() - 1, LIST_APPEND);
}

void Robot::subscribe(const std::vector<std::string>& a) {
  std::string name, other;
  list_and_address(a, "to", &name, &other);
  MailListRecord* l = find(name);
  if (l == nullptr) {
    say(msg(M_SUB_NO_LIST, name.c_str()));
    return;
  }
  if (!other.empty()) {
    // Authority comes before the address and membership checks, so a sender without it gets the
    // same refusal whether or not the address is on the list.
    if (!authorised(*l)) {
      say(msg(M_NOT_ALLOWED));
      log(msg(M_ADD_REFUSED, sender.c_str(), l->name.c_str()));
    } else if (!list_address_ok(other)) {
      say(msg(M_BAD_ADDRESS, other.c_str()));
    } else if (list_find_member(*l, other) >= 0) {
      std::string t = msg(M_ALREADY_ADDR, other.c_str(), l->name.c_str());
      say(t);
      log(t);
    } else if (add_member(l, other)) {
      // The new member did not send this mail, so the welcome goes out as a notice of its own.
      list_notice(env, other, msg(M_NEW_SUBJECT, l->name.c_str()), msg(M_NEW_TEXT, l->name.c_str()) + "\r\n",
                  l->str(MLS_WELCOME));
      std::string t = msg(M_SUBSCRIBED, other.c_str(), l->name.c_str());
      say(t);
      log(t);
      notify_owner(*l, msg(M_OWNER_NEW_SUBJECT, l->name.c_str()), msg(M_OWNER_NEW, other.c_str(), l->name.c_str()));
    }
  } else if (l->fixed.flags53 & MLIST53_OPEN) {
    if (list_find_member(*l, sender) >= 0) {
      say(msg(M_ALREADY, l->name.c_str()));
    } else if (add_member(l, sender)) {
      say_file(l->str(MLS_WELCOME), msg(M_WELCOME, l->name.c_str()));
      log(msg(M_SUBSCRIBED, sender.c_str(), l->name.c_str()));
      notify_owner(*l, msg(M_OWNER_NEW_SUBJECT, l->name.c_str()), msg(M_OWNER_NEW, sender.c_str(), l->name.c_str()));
    }
  } else {
    say(msg(M_CLOSED, l->name.c_str()));
  }
  release(l);
}

void Robot::unsubscribe(const std::vector<std::string>& a) {
  std::string name, other;
  list_and_address(a, "from", &name, &other);
  MailListRecord* l = find(name);
  if (l == nullptr) {
    say(msg(M_UNSUB_NO_LIST, name.c_str()));
    return;
  }
  if (!other.empty()) {
    if (!authorised(*l)) {
      say(msg(M_NOT_ALLOWED));
      log(msg(M_REMOVE_REFUSED, sender.c_str(), l->name.c_str()));
    } else {
      bool any = false;
      int i;
      // Looks up again after each removal, since the address may be on the list more than once and
      // the indexes shift. If a store fails the loop must end, or the same entry would be found
      // again and again.
      while ((i = list_find_member(*l, other)) >= 0) {
        // Copied before the removal, because the entry may be gone by the time the log line and
        // the mails are made.
        std::string addr = l->members[size_t(i)].address;
        if (!list_store_member(l, size_t(i), LIST_REMOVE)) break;
        any = true;
        log(msg(M_LEFT_LOG, addr.c_str(), l->name.c_str()));
        say(msg(M_REMOVED, addr.c_str(), l->name.c_str()));
        notify_owner(*l, msg(M_OWNER_CHANGE_SUBJECT, l->name.c_str()),
                     msg(M_OWNER_REMOVED, addr.c_str(), l->name.c_str()));
        list_notice(env, addr, msg(M_REMOVED_SUBJECT, l->name.c_str()),
                    msg(M_REMOVED_TEXT, addr.c_str(), l->name.c_str()) + "\r\n");
      }
      if (!any) {
        std::string t = msg(M_NOT_MEMBER_ADDR, other.c_str(), l->name.c_str());
        say(t);
        log(t);
      }
    }
  } else {
    int i = list_find_member(*l, sender);
    if (i < 0) {
      say(msg(M_NOT_MEMBER, l->name.c_str()));
    } else if (list_store_member(l, size_t(i), LIST_REMOVE)) {
      log(msg(M_LEFT_LOG, sender.c_str(), l->name.c_str()));
      say(msg(M_LEFT, l->name.c_str()));
      notify_owner(*l, msg(M_OWNER_CHANGE_SUBJECT, l->name.c_str()), msg(M_OWNER_LEFT, sender.c_str(), l->name.c_str()));
    }
  }
  release(l);
}

void Robot::help() {
  say_file(g_cfg_dir + "/listserv.txt", msg(M_HELP));
  log(msg(M_HELP_LOG, sender.c_str()));
}

void Robot::index() {
  say(msg(M_INDEX_HEAD, env.robot.c_str(), env.domain.c_str()));
  if (env.be->write_index != nullptr) {
    // The back-end prints into a file; it goes into the reply from there.
    std::string path = env.dir + "lidx" + std::to_string(long(getpid())) + "." + std::to_string(reply.draft.number);
    // Process id and draft number in the name keep robots that run at the same time from sharing a
    // file.
    FileHandle* f = fio_open(path.c_str(), "wcb");
    if (f != nullptr) {
      env.be->write_index(f);
      // Closed before it is copied, so that buffered output is in the file. A failed close leaves
      // the index out of the reply; a failed copy gives up the whole reply.
      bool ok = fio_close(f) == 0;
      if (ok && !mta_copy_crlf(&reply.draft, path)) reply_ok = false;
      ::unlink(path.c_str());
    }
  }
  log(msg(M_INDEX_LOG, sender.c_str()));
}

void Robot::confirm(const std::vector<std::string>& a) {
  if (a.size() < 2) {
    say(msg(M_CONFIRM_ARGS));
    return;
  }
  MailListRecord* l = find(a[0]);
  if (l == nullptr) {
    say(msg(M_CONFIRM_NO_LIST, a[0].c_str()));
    return;
  }
  int i = list_find_member(*l, sender);
  char* end = nullptr;
  unsigned long code = std::strtoul(a[1].c_str(), &end, 10);
  // The first character must be a digit because strtoul also takes a sign and leading blanks: it
  // would turn -1 into the largest unsigned long. The end check refuses 12x, of which strtoul
  // reads just 12.
  bool number = end != nullptr && *end == '\0' && !a[1].empty() && std::isdigit(static_cast<unsigned char>(a[1][0]));
  if (i < 0) {
    say(msg(M_CONFIRM_NOT_MEMBER, l->name.c_str()));
  } else {
    MailListMember& m = l->members[size_t(i)];
    // Only a request that is still open can be answered; a code of one
    // that was answered already confirms nothing more.
    if (m.state() != 0 && number && code == m.fixed.confirm_code) {
      MailListMember before = m;
      m.set_state(0);
      m.fixed.period_start = uint32_t(std::time(nullptr));
      if (list_store_member(l, size_t(i), LIST_REWRITE)) {
        log(msg(M_CONFIRMED_LOG, sender.c_str(), l->description.c_str()));
        say(msg(M_CONFIRMED, l->name.c_str()));
      } else {
        m = before;
      }
    } else if (m.state() == 0) {
      // A member with no open request gets the same answer as after a success, whatever the code,
      // but nothing is stored.
      say(msg(M_CONFIRMED, l->name.c_str()));
    } else {
      log(msg(M_BAD_CODE_LOG, sender.c_str(), l->name.c_str()));
      say(msg(M_BAD_CODE, l->name.c_str()));
    }
  }
  release(l);
}

void Robot::users(const std::vector<std::string>& a) {
  std::string name = a.empty() ? std::string() : a[0];
  MailListRecord* l = find(name);
  if (l == nullptr) {
    say(msg(M_SUB_NO_LIST, name.c_str()));
    return;
  }
  if (!authorised(*l)) {
    say(msg(M_NOT_ALLOWED));
    log(msg(M_USERS_REFUSED, sender.c_str(), l->name.c_str()));
  } else {
    say(msg(M_USERS_HEAD, l->description.c_str()));
    for (const MailListMember& m : l->members) {
      say(m.address);
      if (!m.name.empty()) say(msg(M_USERS_NAME, m.name.c_str()));
      std::string last = m.fixed.last_post != 0 ? when_text(m.fixed.last_post) : msg(M_USERS_NEVER);
      say(msg(M_USERS_TIMES, when_text(m.fixed.subscribed).c_str(), last.c_str()));
    }
    log(msg(M_USERS_LOG, l->name.c_str(), sender.c_str()));
  }
  release(l);
}

void Robot::digest(const std::vector<std::string>& a, bool on) {
  std::string name = a.empty() ? std::string() : a[0];
  MailListRecord* l = find(name);
  if (l == nullptr) {
    say(msg(M_SUB_NO_LIST, name.c_str()));
    return;
  }
  // digest_days carries the mode as well as day bits: with MLIST_DIGEST_BY_MONTH set
  // digest_month_days decides, else the low seven bits. So 0x05 without that flag counts as having
  // days, while the flag with digest_month_days 0 means none.
  bool has_days = (l->fixed.digest_days & MLIST_DIGEST_BY_MONTH) ? l->fixed.digest_month_days != 0
                                                                 : (l->fixed.digest_days & 0x7F) != 0;
  int i = list_find_member(*l, sender);
  if (!has_days) {
    say(msg(M_NO_DIGESTS, l->name.c_str()));
  } else if (i < 0) {
    say(msg(M_DIGEST_NOT_MEMBER, l->name.c_str()));
  } else {
    MailListMember& m = l->members[size_t(i)];
    bool is = (m.fixed.flags & MMEMBER_DIGEST) != 0;
    if (is == on) {
      say(msg(on ? M_DIGEST_ALREADY : M_NOT_DIGEST, l->name.c_str()));
    } else {
      // Put back if the store fails, so the member in memory does not claim a setting that was not
      // saved.
      uint8_t before = m.fixed.flags;
      m.fixed.flags = on ? uint8_t(m.fixed.flags | MMEMBER_DIGEST) : uint8_t(m.fixed.flags & ~MMEMBER_DIGEST);
      if (list_store_member(l, size_t(i), LIST_REWRITE))
        say(msg(on ? M_DIGEST_SET : M_DIGEST_CLEARED, l->name.c_str()));
      else
        m.fixed.flags = before;
    }
  }
  release(l);
}

// One command line; true when it was a command.
bool Robot::run(const std::string& line) {
  size_t at = 0;
  ListCommandCode code = list_match_command(line, &at);
  // Masked before its first use, so a password argument gets into neither the echo nor the log.
  // The echo also comes before the handler runs, which puts each answer below its line.
  std::string shown = list_masked_line(line);
  say(">> " + shown);
  if (code == LC_NONE) return false;
  log(msg(M_COMMAND_LOG, sender.c_str(), shown.c_str()));
  // at is the length of the matched word: for "subscribe news" it is 10, and split gets "news".
  std::vector<std::string> a = split(line.substr(at));
  switch (code) {
    case LC_SUBSCRIBE: subscribe(a); break;
    case LC_UNSUBSCRIBE: unsubscribe(a); break;
    case LC_HELP: help(); break;
    case LC_LIST: index(); break;
    case LC_CONFIRM: confirm(a); break;
    case LC_PASSWORD:
      password = a.empty() ? std::string() : a[0];
      say(msg(M_PASSWORD));
      break;
    case LC_USERS: users(a); break;
    case LC_DIGEST: digest(a, true); break;
    case LC_UNDIGEST: digest(a, false); break;
    case LC_NONE: break;
  }
  return true;
}

// Takes spaces and tabs off the front but all white space off the end, line ends included. isspace
// needs the cast, as it is undefined for negative char values.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

}  // namespace

ListCommandCode list_match_command(const std::string& line, size_t* args_at) {
  for (const CommandWord& c : kCommands) {
    if (list_prefix(line, c.word)) {
      *args_at = std::char_traits<char>::length(c.word);
      return c.code;
    }
  }
  *args_at = 0;
  return LC_NONE;
}

// Uses the same matcher as run(), so whatever counts as a password command is masked. The number
// of stars is fixed and does not show the length: "password abc" becomes "password ********".
std::string list_masked_line(const std::string& line) {
  size_t at = 0;
  if (list_match_command(line, &at) != LC_PASSWORD) return line;
  return line.substr(0, at) + "********";
}

bool list_notice(const ListEnv& env, const std::string& to, const std::string& subject, const std::string& text,
                 const std::string& file_first) {
  if (!list_address_ok(to)) return false;
  MtaNotice n;
  if (!mta_notice_begin(&n, to, subject, env.dir, msg(M_DISPLAY), env.robot, env.domain, env.be->new_msgno))
    return false;
  bool ok = true;
  // A missing file is passed over and the notice goes out with its text alone, but a failed copy
  // drops the notice.
  if (!file_first.empty() && fio_exists_name(file_first.c_str())) ok = mta_copy_crlf(&n.draft, file_first);
  ok = ok && mta_notice_text(&n, text);
  if (!ok) {
    mspool_abort(&n.draft);
    return false;
  }
  return mta_notice_end(&n, env.robot, env.domain, env.be->submit);
}

bool list_robot(const char* sender, const std::string& msg_path, const ListEnv& env, bool help_always) {
  auto log = [&](const std::string& t) {
    if (env.be->log != nullptr) env.be->log(env.log_level, "%s", t.c_str());
  };
  // Null and empty differ: null means the sender is taken from the From header below, empty is a
  // bounce. Returning true marks the mail as done, so it is not tried again.
  if (sender != nullptr && sender[0] == '\0') {
    log(msg(M_EMPTY_SENDER));
    return true;
  }
  FileHandle* f = fio_open(msg_path.c_str(), "rb65536");
  if (f == nullptr) return false;
  std::vector<ListMailHeader> head;
  list_read_header(f, &head);
  Robot r{env, sender != nullptr ? std::string(sender) : std::string(), {}, {}, true};
  if (sender == nullptr) {
    const ListMailHeader* from = list_header_find(head, "From");
    r.sender = from != nullptr ? list_bare_address(from->value) : std::string();
    if (r.sender.empty()) {
      fio_close(f);
      log(msg(M_EMPTY_SENDER));
      return true;
    }
  }
  const ListMailHeader* subject = list_header_find(head, "Subject");
  std::string own = lower(env.robot + "@" + env.domain);
  for (const ListMailHeader& h : head) {
    if (::strcasecmp(h.name.c_str(), "Mailing-list") == 0) {
      fio_close(f);
      log(msg(M_FROM_LIST, r.sender.c_str()));
      return true;
    }
    if (::strcasecmp(h.name.c_str(), "X-Listserv") == 0 && lower(h.value).find(own) != std::string::npos) {
      fio_close(f);
      log(msg(M_OWN_ROBOT, r.sender.c_str()));
      return true;
    }
  }
  std::string automatic = list_auto_reason(head);
  if (!automatic.empty() || !list_address_ok(r.sender)) {
    fio_close(f);
    log(msg(M_AUTOMATIC, r.sender.c_str(), automatic.empty() ? "no usable sender" : automatic.c_str()));
    return true;
  }
  log(msg(M_MAIL_FROM, r.sender.c_str()));
  // Opened before the first command runs: false makes the mail come back later, which must not
  // happen once a list has been changed.
  if (!mspool_begin(&r.reply.draft, env.dir, env.be->new_msgno)) {
    fio_close(f);
    return false;
  }
  r.reply.to = r.sender;
  std::string top = "From: " + msg(M_DISPLAY) + " <" + env.robot + "@" + env.domain + ">\r\nTo: " + r.sender +
                    "\r\nSubject: " + msg(M_REPLY_SUBJECT) + "\r\nX-Listserv: " + env.robot + "@" + env.domain +
                    "\r\nAuto-Submitted: auto-replied\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  if (!mta_write_date_msgid(&r.reply.draft, env.domain) || !mspool_write(&r.reply.draft, top)) r.reply_ok = false;
  bool understood = false;
  int lines = 0;
  if (subject != nullptr) {
    std::string s = trim(subject->value);
    if (!s.empty()) {
      ++lines;
      // run() stands on the left because || can skip its right side: the other way round, no line
      // after the first understood one would be carried out.
      understood = r.run(s) || understood;
    }
  }
  std::string line;
  // The subject counts as a line and empty lines do not, so with a limit of 100 a mail with a
  // subject has 99 body lines left.
  while (lines < LIST_ROBOT_MAX_LINES && list_read_body_line(f, &line)) {
    line = trim(line);
    if (line.empty()) continue;
    ++lines;
    understood = r.run(line) || understood;
  }
  fio_close(f);
  if (!understood && help_always) r.help();
  // True even without a reply: the commands have taken effect, and a second try would run them
  // again. The result of the submission below is ignored for the same reason.
  if (!r.reply_ok) {
    mspool_abort(&r.reply.draft);
    return true;
  }
  mta_notice_end(&r.reply, env.robot, env.domain, env.be->submit);
  return true;
}
