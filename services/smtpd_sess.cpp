// One SMTP session: the command loop, the envelope and message written
// into the spool, AUTH, VRFY and EXPN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/md5.h"
#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"
#include "core/task.h"
#include "core/util.h"
#include "core/wild.h"
#include "mailxport/codec.h"
#include "services/dns.h"
#include "services/mcfg.h"
#include "services/muser.h"
#include "services/smtpd.h"
#include "services/smtpd_sess.h"

namespace {

// Replies (section 8).
enum : uint32_t {
  // These numbers index g_smtpd_replies through reply(), so an entry keeps its number as long as
  // its text keeps its place in that table.
  RP_HELP = 0, RP_GREETING = 1, RP_QUIT = 2, RP_HELLO = 4, RP_OK = 5, RP_SENDER_OK = 6, RP_RCPT_OK = 7, RP_ROBOT = 8,
  RP_ACCEPTED = 9, RP_VRFY_RELAY = 10, RP_DATA_GO = 11, RP_TOO_MANY = 12, RP_SHUTDOWN = 13, RP_LOCAL_ERROR = 14,
  RP_UNKNOWN_CMD = 15, RP_SYNTAX = 16, RP_ADDR_SYNTAX = 17, RP_NEED_MAIL = 19, RP_VRFY_NOT_LOCAL = 20,
  RP_EXPN_FOREIGN = 21, RP_NO_USER = 22, RP_RCPT_NO_USER = 23, RP_RELAY_DENIED = 24, RP_WRITE_ERROR = 25,
  RP_NEED_RCPT = 26, RP_SENDER_BANNED = 27, RP_RCPT_BANNED = 28, RP_RBL = 29, RP_SENDER_DOMAIN = 30,
  RP_DISABLED = 31, RP_AUTH_AGAIN = 32, RP_AUTH_MECH = 33, RP_AUTH_DECODE = 34, RP_AUTH_OK = 35, RP_AUTH_FAIL = 36,
  RP_AUTH_NEEDED = 37, RP_AUTH_RELAY = 38,
};
// Texts (section 7).
enum : uint32_t {
  // The numbers are places in g_smtpd_texts, read through text(). These texts go to the log; the
  // client gets the RP_ ones.
  T_START = 0, T_BUSY = 1, T_ABORT = 2, T_NO_RECORD = 3, T_END = 6, T_DATA = 20, T_CREATE = 22, T_RBL = 29,
  T_DOMAIN = 30,
};
// Main-table texts of the sound replacements.
constexpr uint32_t M_TOO_BIG = 1000;
constexpr uint32_t M_LINE_TOO_LONG = 1001;
constexpr uint32_t M_BARE = 1002;
constexpr uint32_t M_LOG_BARE = 1003;
constexpr uint32_t M_LOG_TOO_BIG = 1004;

// This is also how long a stop request can go unnoticed while a session waits, since fill and
// auth_fail look for it once per round.
constexpr uint32_t kPollMs = 50;
constexpr uint32_t kAuthFailDelayMs = 2000;
// This must stay larger than SMTPD_LINE_MAX + 1: read_line throws the buffer away only past that
// length, and with a smaller buffer fill would ask for zero bytes first.
constexpr size_t kInSize = 32768;

// The state decides who reads the next input: in ST_AUTH a line goes to auth_answer instead of the
// command table, and in ST_DATA receive_data takes the bytes. RCPT and DATA are refused in
// ST_GREETED, and DATA also in ST_SENDER because no recipient has been accepted yet.
enum State { ST_GREETED = 0, ST_SENDER = 1, ST_RCPTS = 2, ST_DATA = 3, ST_AUTH = 4 };
enum AuthKind { AK_LOGIN = 0, AK_CRAM = 1 };

template <typename... Args>
std::string reply(uint32_t n, Args... args) {
  return lang_format(SMTPD_REPLY_SECTION, g_smtpd_replies, g_smtpd_reply_count, n, args...);
}
template <typename... Args>
std::string text(uint32_t n, Args... args) {
  return lang_format(SMTPD_TEXT_SECTION, g_smtpd_texts, g_smtpd_text_count, n, args...);
}

// Client text that goes into headers and logs: no control characters.
std::string clean(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}
// Addresses are written to the envelope one per line, so a control character in one would damage
// that layout. Unlike clean, which replaces such characters, this lets the caller refuse the
// address. Bytes from 0x80 up pass.
bool has_control(const char* s) {
  for (; *s != '\0'; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return true;
  return false;
}

std::string dotted(uint32_t ip_net) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip_net);
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

// Whether name resolves to the address (forward confirmation of a
// reverse name: anybody can give their address any reverse name).
bool name_has_address(const std::string& name, uint32_t ip_net) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return false;
  bool found = false;
  for (addrinfo* a = res; a != nullptr && !found; a = a->ai_next)
    found = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == ip_net;
  freeaddrinfo(res);
  return found;
}

// Encodes without line breaks of its own making; the caller puts the result after "334 ". An
// encoder failure gives an empty string.
std::string b64(const std::string& s) {
  std::string out(codec_b64_encoded_len(s.size()) + 1, '\0');
  long n = codec_b64_encode(s.data(), s.size(), out.data(), out.size());
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// The whole text decoded, or false when some of it was no base64.
bool unb64(const std::string& in, std::string* out) {
  std::string buf(in.size() + 4, '\0');
  const char* p = in.c_str();
  char* o = buf.data();
  int fitted = codec_b64_decode(&p, &o, buf.data() + buf.size());
  if (!fitted || *p != '\0') return false;
  out->assign(buf.data(), size_t(o - buf.data()));
  return true;
}

// Everything one connection needs, owned by its thread. The envelope and message members belong to
// one mail transaction and are reset together by drop_message; the greeting, relay and login
// members outlive it.
struct Session {
  int fd = -1;
  uint32_t ip = 0;  // network order
  // Borrowed from g_smtpd_cfg; the session never frees it.
  const SmtpdConfig* cfg = nullptr;
  std::string domain;  // our own
  std::string dir;     // the spool directory, with '/'
  std::string peer_text, reverse_name, helo;
  bool greeted = false, ehlo = false;
  State state = ST_GREETED;
  bool relay_unauth = false;  // an unauthenticated client may relay
  bool mode_allows = false;   // the relay mode lets this client relay
  bool rbl = false, authed = false;
  AuthKind auth_kind = AK_LOGIN;
  // Used by AUTH LOGIN only: 0 while the user name is awaited, 1 while the password is.
  int auth_step = 0;
  std::string auth_user, challenge;
  uint64_t max_size = SMTPD_DEFAULT_MAX_SIZE;
  // Ticks are 10 ms each, so one minute is 6000.
  int32_t idle_ticks = 0;
  // The envelope and message being written.
  uint32_t number = 0;
  // Owned here. cmd_data closes the envelope before it opens the message, so the two are not open
  // at the same time.
  FileHandle* env = nullptr;
  FileHandle* msg = nullptr;
  // A failed write sticks until drop_message clears it, so an envelope with a lost line cannot
  // reach the spool later. cmd_rcpt and cmd_data look at it.
  bool env_error = false;
  std::string sender, first_rcpt;
  // Counts accepted recipients. With exactly one, its address goes into the Received header.
  unsigned rcpts = 0;
  bool write_error = false, oversize = false;
  // Input.
  std::vector<char> in = std::vector<char>(kInSize);
  // Unread input is in[in_start, in_end). It may hold several commands, or the command after a
  // message, so whoever consumes bytes moves in_start by just what was used.
  size_t in_start = 0, in_end = 0;
  bool discarding = false;  // the rest of an overlong line is being dropped
  bool ended = false;       // connection closed, failed or timed out
  bool stopping = false;    // the server or the program stops
};

// The number is written in hex: message 255 with ".msg" gives "ff.msg" in the spool directory. It
// depends on s.number, so it must be called before drop_message sets that to 0.
std::string spool_name(const Session& s, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "%x%s", s.number, ext);
  return s.dir + name;
}

// A rename is an entry in the directory, and syncing the file alone does not put that entry on
// disk. commit_message calls this before the client gets its confirmation.
bool sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Drops an open envelope or message and its files.
void drop_message(Session& s) {
  if (s.env != nullptr) fio_close(s.env);
  if (s.msg != nullptr) fio_close(s.msg);
  s.env = s.msg = nullptr;
  // Number 0 means there are no files to remove. Only the .tmp names are deleted, so a message
  // already renamed into place is not touched.
  if (s.number != 0) {
    fio_delete_name(spool_name(s, ".dlv.tmp").c_str());
    fio_delete_name(spool_name(s, ".msg.tmp").c_str());
  }
  s.number = 0;
  s.sender.clear();
  s.first_rcpt.clear();
  s.rcpts = 0;
  s.env_error = s.write_error = s.oversize = false;
}

void send_reply(Session& s, const std::string& r) {
  smtpd_log(SMTPD_LOG_REPLY, "%s", r.c_str());
  std::string line = r + "\r\n";
  // A failed send marks the session as ended instead of returning an error. The command loop then
  // stops at its next test, and callers need not check each reply.
  if (sock_send_all(s.fd, line.data(), line.size()) != 0) s.ended = true;
}

// The result is kept in s.stopping, so run_session can tell a server stop from a lost connection
// and send the shutdown reply.
bool should_stop(Session& s) {
  if (g_stop_requested.load() != 0 || g_smtpd_state.load() != SRV_STATE_RUNNING) s.stopping = true;
  return s.stopping;
}

// More input into the buffer; false when the connection ended, idled out
// or the server stops.
bool fill(Session& s) {
  // Unread bytes move to the front so that the whole rest of the buffer is free for recv. Pointers
  // into the buffer are invalid after this call, which is why read_line computes its base again in
  // each round.
  if (s.in_start > 0) {
    std::memmove(s.in.data(), s.in.data() + s.in_start, s.in_end - s.in_start);
    s.in_end -= s.in_start;
    s.in_start = 0;
  }
  // The deadline starts anew on each call, so it limits silence and not the length of the session.
  // A client that sends something within idle_ticks stays connected.
  int32_t deadline = os_ticks_now(s.idle_ticks);
  for (;;) {
    if (should_stop(s)) return false;
    ssize_t r = sock_recv_nb(s.fd, s.in.data() + s.in_end, s.in.size() - s.in_end);
    if (r > 0) {
      s.in_end += size_t(r);
      return true;
    }
    // A negative result is an error or the end of the connection, and 0 means nothing has arrived
    // yet. Only in the second case does the deadline matter.
    if (r < 0 || os_ticks_expired(deadline)) {
      s.ended = true;
      return false;
    }
    pollfd p{s.fd, POLLIN, 0};
    ::poll(&p, 1, int(kPollMs));
  }
}

enum LineResult { LR_LINE, LR_TOO_LONG, LR_END };

// One command line (LF ends it, a CR before the LF is dropped).
LineResult read_line(Session& s, std::string* line) {
  // A line may arrive in pieces or several at once. Each round looks for an LF in what is
  // buffered, and only when there is none asks fill for more, so pipelined commands are answered
  // without touching the socket.
  for (;;) {
    char* base = s.in.data() + s.in_start;
    size_t avail = s.in_end - s.in_start;
    char* nl = static_cast<char*>(std::memchr(base, '\n', avail));
    if (nl != nullptr) {
      size_t n = size_t(nl - base);
      line->assign(base, n);
      s.in_start += n + 1;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      // This LF ends a line whose beginning was dropped, so what is left must not run as a
      // command. The client gets one refusal for the whole line.
      if (s.discarding) {
        s.discarding = false;
        return LR_TOO_LONG;
      }
      return line->size() > SMTPD_LINE_MAX ? LR_TOO_LONG : LR_LINE;
    }
    // The extra byte is for a CR whose LF has not come yet: a line of exactly SMTPD_LINE_MAX
    // characters is still valid.
    if (avail > SMTPD_LINE_MAX + 1) {
      // No command is this long: drop it up to its end, refuse it then.
      s.discarding = true;
      s.in_start = s.in_end;
    }
    if (!fill(s)) return LR_END;
  }
}

// Called by smtpd_data_feed with the decoded bytes. After an error or past the size limit it drops
// them, while receive_data goes on reading up to the final dot so the reply comes where the client
// expects it.
void data_sink(void* ctx, const char* data, size_t n) {
  auto* s = static_cast<Session*>(ctx);
  if (s->oversize || s->write_error || s->msg == nullptr) return;
  if (fio_write(data, 1, n, s->msg) != n) s->write_error = true;
}

// The relay decision at the start of a session.
void decide_relay(Session& s) {
  // The patterns are matched against the dotted address and against each confirmed reverse name.
  // With no relaying or an empty list the lookup is skipped, so reverse_name stays empty and the
  // client is shown by address alone.
  uint8_t mode = s.cfg->rec.flags & SMTPD_RELAY_MODE;
  bool listed = false;
  if (mode != SMTPD_RELAY_NONE && !s.cfg->relays.empty()) {
    std::string addr = dotted(s.ip);
    for (const std::string& p : s.cfg->relays)
      if (util_wild_match(addr.c_str(), p.c_str())) listed = true;
    uint32_t ip = s.ip;
    if (char** names = sock_reverse_lookup(&ip)) {
      for (char** n = names; *n != nullptr; ++n) {
        // An unconfirmed name is ignored for the patterns and for reverse_name alike, since both
        // would otherwise rest on a name the client's side chose.
        if (!name_has_address(*n, s.ip)) continue;
        if (s.reverse_name.empty()) s.reverse_name = clean(*n);
        for (const std::string& p : s.cfg->relays)
          if (util_wild_match(*n, p.c_str())) listed = true;
      }
      std::free(names[0]);
      std::free(names);
    }
  }
  s.mode_allows = mode == SMTPD_RELAY_ALL || (mode == SMTPD_RELAY_LISTED && listed) ||
                  (mode == SMTPD_RELAY_UNLISTED && !listed);
  // Without authentication only a client the patterns name may relay: an
  // unlisted one would make this an open relay.
  s.relay_unauth = listed && (mode == SMTPD_RELAY_LISTED || mode == SMTPD_RELAY_ALL);
}

// A logged-in client may relay unless SMTPD2_AUTH_RELAY_BY_MODE is set, which makes the relay mode
// count as well. Without a login only relay_unauth counts.
bool relay_allowed(const Session& s) { return s.authed ? s.mode_allows || !(s.cfg->rec.flags2 & SMTPD2_AUTH_RELAY_BY_MODE) : s.relay_unauth; }

void check_rbl(Session& s) {
  if (!(s.cfg->rec.flags2 & SMTPD2_RBL) || s.cfg->rec.rbl_zone[0] == '\0') return;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&s.ip);
  char name[128];
  std::snprintf(name, sizeof name, "%u.%u.%u.%u.%s", b[3], b[2], b[1], b[0], s.cfg->rec.rbl_zone);
  uint32_t ip = 0;
  if (sock_gethostbyname(name, &ip)) {
    s.rbl = true;
    smtpd_log(SMTPD_LOG_SESSION, "%s", text(T_RBL, s.peer_text.c_str()).c_str());
  }
}

// ---- commands ----

void cmd_reset(Session& s) {
  // The greeting and a login survive a reset, so the client can go on with MAIL at once.
  drop_message(s);
  s.state = ST_GREETED;
}

void cmd_hello(Session& s, char* arg, bool ehlo) {
  if (arg == nullptr) return send_reply(s, reply(RP_SYNTAX));
  // A second greeting starts over (RFC 5321 4.1.4), as RSET does.
  s.helo = clean(arg);
  s.ehlo = ehlo;
  s.greeted = true;
  cmd_reset(s);
  std::string r = reply(RP_HELLO, s.domain.c_str(), s.helo.c_str());
  if (!ehlo) return send_reply(s, r);
  // A '-' after the code tells the client that more lines follow, and a blank marks the last one.
  // So "250 name" becomes "250-name" here, and the HELP line ends the list.
  if (r.size() > 3 && r[3] == ' ') r[3] = '-';
  send_reply(s, r);
  // The limit announced here is the one cmd_mail compares with the SIZE parameter and receive_data
  // with the bytes that arrive.
  send_reply(s, "250-SIZE " + std::to_string(s.max_size));
  send_reply(s, "250-8BITMIME");
  send_reply(s, "250-AUTH LOGIN CRAM-MD5");
  send_reply(s, "250 HELP");
}

// The sender's domain as the DNS servers know it: false when it does not
// exist (logged).
bool sender_domain_ok(Session& s, const char* address) {
  const char* at = std::strrchr(address, '@');
  if (at == nullptr) return true;
  const char* domain = at + 1;
  // With no servers configured the loop does not run and this value remains. It is neither a "no"
  // from DNS nor an empty answer, so the sender is accepted.
  int last = DNS_ERR_NO_SERVER;
  for (const std::string& server : s.cfg->dns) {
    std::vector<std::string> hosts;
    last = dns_mx_lookup(domain, server.c_str(), &hosts, s.cfg->domains);
    if (last > 0) return true;
    // These two are final answers, so asking another server is pointless. Other results go on to
    // the next server in the list.
    if (last == DNS_ERR_NO_DOMAIN || last == DNS_ERR_RCODE) break;
  }
  bool ok = true;
  if (last == DNS_ERR_NO_DOMAIN || last == DNS_ERR_RCODE) {
    ok = false;
  } else if (last == 0) {
    // The domain has no MX host, but mail may then go to the address of the domain itself, so one
    // address is enough to accept it. A mere lookup failure leaves ok true: DNS trouble does not
    // turn senders away.
    uint32_t ip = 0;
    ok = sock_gethostbyname(domain, &ip) != 0;
  }
  if (!ok) smtpd_log(SMTPD_LOG_DOMAIN, "%s", text(T_DOMAIN, address).c_str());
  return ok;
}

// Creates the envelope under a fresh number and writes the sender as its first line; cmd_rcpt adds
// one line for each recipient. A number whose file exists is skipped, up to 16 times.
bool open_envelope(Session& s, const char* as_given) {
  for (int tries = 0; tries < 16; ++tries) {
    s.number = mta_new_msgno();
    std::string path = spool_name(s, ".dlv.tmp");
    s.env = fio_open(path.c_str(), "wnb");
    if (s.env != nullptr) break;
    if (errno != EEXIST) {
      smtpd_log(SMTPD_LOG_ERROR, "%s", text(T_CREATE, path.c_str()).c_str());
      // Without this a later drop_message would delete files under a number this session does not
      // own.
      s.number = 0;
      return false;
    }
  }
  if (s.env == nullptr) {
    s.number = 0;
    return false;
  }
  if (fio_write(as_given, 1, std::strlen(as_given), s.env) != std::strlen(as_given) || fio_putc('\n', s.env) < 0)
    s.env_error = true;
  return true;
}

void cmd_mail(Session& s, char* arg) {
  if (arg == nullptr) return send_reply(s, reply(RP_SYNTAX));
  smtpd_log(SMTPD_LOG_MAIL_FROM, "%s", arg);
  char* close = std::strchr(arg, '>');
  uint64_t size = close != nullptr ? smtpd_size_param(close + 1) : 0;
  char* given = muser_strip_brackets(arg);
  // An empty address is allowed, as bounces are sent with "<>"; any other sender needs an '@'.
  if (given == nullptr || has_control(given) || (given[0] != '\0' && std::strchr(given, '@') == nullptr))
    return send_reply(s, reply(RP_ADDR_SYNTAX));
  if (size > s.max_size) return send_reply(s, msg(M_TOO_BIG, (unsigned long)s.max_size));
  if (s.rbl) return send_reply(s, reply(RP_RBL));
  if (muser_is_banned(given, true)) return send_reply(s, reply(RP_SENDER_BANNED));
  // muser_split_route works on a writable copy, so given stays whole for the envelope and the
  // reply. route and address point into the copy and are valid only as long as it is.
  std::string copy = given;
  char *route = nullptr, *address = nullptr;
  muser_split_route(copy.data(), &route, &address);
  MailAddrClass cls = address[0] == '\0' ? MAC_FOREIGN : muser_classify(address, nullptr);
  if (cls == MAC_UNKNOWN_LOCAL) return send_reply(s, reply(RP_SENDER_DOMAIN, address));
  if (cls == MAC_FOREIGN && (s.cfg->rec.flags & SMTPD_CHECK_SENDER_DOMAIN) &&
      !(s.cfg->rec.flags & SMTPD_VIA_RELAY_HOST) && std::strchr(address, '@') != nullptr &&
      !sender_domain_ok(s, address))
    return send_reply(s, reply(RP_SENDER_DOMAIN, address));
  // Only now is an earlier transaction given up. The refusals above leave its envelope as it was.
  drop_message(s);
  if (!open_envelope(s, given)) return send_reply(s, reply(RP_LOCAL_ERROR));
  s.sender = address;
  s.state = ST_SENDER;
  send_reply(s, reply(RP_SENDER_OK, given));
}

void cmd_rcpt(Session& s, char* arg) {
  if (arg == nullptr) return send_reply(s, reply(RP_SYNTAX));
  smtpd_log(SMTPD_LOG_RCPT_TO, "%s", arg);
  char* given = muser_strip_brackets(arg);
  if (given == nullptr || given[0] == '\0' || has_control(given)) return send_reply(s, reply(RP_ADDR_SYNTAX));
  if (muser_is_banned(given, false)) return send_reply(s, reply(RP_RCPT_BANNED));
  std::string copy = given;
  char *route = nullptr, *address = nullptr;
  muser_split_route(copy.data(), &route, &address);
  // Local addresses are accepted from anyone. Only the two classes that lead to another host go
  // through the relay test below.
  MailAddrClass cls = muser_classify(address, nullptr);
  if (cls == MAC_UNKNOWN_LOCAL) return send_reply(s, reply(RP_RCPT_NO_USER, address));
  if (cls == MAC_FOREIGN || cls == MAC_PATTERN_HOST) {
    if (!s.authed) {
      if (s.cfg->rec.flags2 & SMTPD2_RELAY_NEEDS_AUTH) return send_reply(s, reply(RP_AUTH_NEEDED));
      if (!s.relay_unauth) return send_reply(s, reply(RP_RELAY_DENIED, address));
    } else if (!relay_allowed(s)) {
      return send_reply(s, reply(RP_AUTH_RELAY));
    }
  }
  size_t len = std::strlen(given);
  if (fio_write(given, 1, len, s.env) != len || fio_putc('\n', s.env) < 0) s.env_error = true;
  // The file name must be logged before cmd_reset clears the number. The whole transaction is
  // dropped, as an envelope with a missing line would lose a recipient the client believes
  // accepted.
  if (s.env_error) {
    smtpd_log(SMTPD_LOG_ERROR, "%s", text(T_CREATE, spool_name(s, ".dlv.tmp").c_str()).c_str());
    cmd_reset(s);
    return send_reply(s, reply(RP_LOCAL_ERROR));
  }
  if (s.rcpts == 0) s.first_rcpt = given;
  ++s.rcpts;
  s.state = ST_RCPTS;
  send_reply(s, reply(RP_RCPT_OK, given));
}

// Moves the finished pair into place, the envelope last; false when
// anything failed (the client then gets no 250).
bool commit_message(Session& s) {
  // The contents go to disk before the rename, so the final name never stands for a half-written
  // file. Closing is checked too, since buffered data can still fail there.
  bool ok = !s.write_error && fio_sync(s.msg) == 0;
  if (fio_close(s.msg) != 0) ok = false;
  s.msg = nullptr;
  std::string msg_tmp = spool_name(s, ".msg.tmp"), dlv_tmp = spool_name(s, ".dlv.tmp");
  // The message gets its final name first, so a .dlv file in the spool has its .msg beside it. If
  // the second rename fails, the message is removed again.
  ok = ok && ::rename(msg_tmp.c_str(), spool_name(s, ".msg").c_str()) == 0;
  if (ok && ::rename(dlv_tmp.c_str(), spool_name(s, ".dlv").c_str()) != 0) {
    fio_delete_name(spool_name(s, ".msg").c_str());
    ok = false;
  }
  if (ok && !sync_dir(s.dir)) {
    // Without the directory on disk a crash could lose what we confirm.
    fio_delete_name(spool_name(s, ".dlv").c_str());
    fio_delete_name(spool_name(s, ".msg").c_str());
    ok = false;
  }
  return ok;
}

// Feeds the buffer to the decoder until the final dot, then decides. Size comes first, then bare
// line ends, then the commit; each refusal drops the files and leaves the session open for the
// next MAIL.
void receive_data(Session& s) {
  SmtpdData d;
  for (;;) {
    if (s.in_start < s.in_end) {
      size_t took = smtpd_data_feed(&d, s.in.data() + s.in_start, s.in_end - s.in_start, data_sink, &s);
      // Only the bytes up to the end of the message are taken. A command sent right behind the dot
      // stays in the buffer for read_line.
      s.in_start += took;
      if (d.size > s.max_size) s.oversize = true;
      if (d.done) break;
    }
    if (!fill(s)) return;  // the session ends; the files go with it
  }
  // The data is over whatever the outcome, so the next line is a command and a new MAIL is needed.
  s.state = ST_GREETED;
  std::string peer = s.peer_text;
  if (s.oversize) {
    smtpd_log(SMTPD_LOG_ERROR, "%s", msg(M_LOG_TOO_BIG, peer.c_str(), (unsigned long)s.max_size).c_str());
    drop_message(s);
    return send_reply(s, msg(M_TOO_BIG, (unsigned long)s.max_size));
  }
  // Another server might take a lone CR or LF for a line end and so see a different message, or a
  // different end of it. Such mail is refused instead of repaired.
  if (d.bare) {
    smtpd_log(SMTPD_LOG_ERROR, "%s", msg(M_LOG_BARE, peer.c_str()).c_str());
    drop_message(s);
    return send_reply(s, msg(M_BARE));
  }
  uint32_t number = s.number;
  bool ok = commit_message(s);
  if (!ok) {
    smtpd_log(SMTPD_LOG_ERROR, "%s", text(T_CREATE, spool_name(s, ".msg").c_str()).c_str());
    drop_message(s);
    return send_reply(s, reply(RP_WRITE_ERROR));
  }
  // The files now belong to the delivery side. With the number at 0 drop_message clears the rest
  // of the transaction without touching names in the spool.
  s.number = 0;
  drop_message(s);
  send_reply(s, reply(RP_ACCEPTED));
  mta_submit_cb(number);
}

void cmd_data(Session& s) {
  // The envelope is complete once DATA comes, so it is synced and closed before the client is told
  // to send. A full disk shows up here instead of after the whole message.
  bool ok = !s.env_error && fio_sync(s.env) == 0;
  if (fio_close(s.env) != 0) ok = false;
  s.env = nullptr;
  std::string path = spool_name(s, ".msg.tmp");
  if (ok) s.msg = fio_open(path.c_str(), "wnb65536");
  if (!ok || s.msg == nullptr) {
    smtpd_log(SMTPD_LOG_ERROR, "%s", text(T_CREATE, path.c_str()).c_str());
    cmd_reset(s);
    return send_reply(s, reply(RP_LOCAL_ERROR));
  }
  // The confirmed reverse name is preferred; failing that, the name the client gave in its
  // greeting is used.
  std::string from = !s.reverse_name.empty() ? s.reverse_name : s.helo;
  std::string head = smtpd_received_header(from.c_str(), s.ip, s.ehlo, s.helo.c_str(), s.domain.c_str(),
                                           s.rcpts == 1 ? clean(s.first_rcpt).c_str() : nullptr, std::time(nullptr));
  if (fio_write(head.data(), 1, head.size(), s.msg) != head.size()) s.write_error = true;
  s.state = ST_DATA;
  send_reply(s, reply(RP_DATA_GO));
  if (!s.ended) receive_data(s);
}

void cmd_verify(Session& s, char* arg, bool expn) {
  if (!(s.cfg->rec.flags2 & (expn ? SMTPD2_EXPN : SMTPD2_VRFY))) return send_reply(s, reply(RP_DISABLED));
  if (arg == nullptr) return send_reply(s, reply(RP_SYNTAX));
  std::string copy = arg;
  char* a = copy.data();
  // Brackets are optional here, unlike in MAIL and RCPT: when stripping finds none, the argument
  // is used as typed.
  if (char* inner = muser_strip_brackets(a)) a = inner;
  char *route = nullptr, *address = nullptr;
  muser_split_route(a, &route, &address);
  int index = -1;
  // index is filled for an address with a user record of its own. The classes without one are
  // answered in the switch, so that only the others reach muser_load_record.
  MailAddrClass cls = muser_classify(address, &index);
  switch (cls) {
    case MAC_FOREIGN:
    case MAC_PATTERN_HOST:
    case MAC_PATTERN_LOCAL:
    case MAC_DOMAIN_BOX:
      if (expn) return send_reply(s, reply(RP_EXPN_FOREIGN));
      return send_reply(s, reply(relay_allowed(s) ? RP_VRFY_RELAY : RP_VRFY_NOT_LOCAL));
    case MAC_UNKNOWN_LOCAL:
      return send_reply(s, reply(RP_NO_USER));
    case MAC_LIST_ROBOT:
      return send_reply(s, reply(RP_ROBOT, clean(address).c_str(), s.domain.c_str()));
    default:
      break;
  }
  MailUserRecord* rec = muser_load_record(index, MUSER_NO_LOCK);
  if (rec == nullptr) {
    smtpd_log(SMTPD_LOG_ERROR, "%s", text(T_NO_RECORD, clean(address).c_str()).c_str());
    return send_reply(s, reply(RP_LOCAL_ERROR));
  }
  if (expn && rec->type() == MUT_LIST && rec->list != nullptr && !rec->list->members.empty()) {
    const auto& m = rec->list->members;
    // The last line of a multi-line reply needs "250 " in place of "250-", so member 0 is kept for
    // the end. With three members the order is 2, 1, 0. The list is not empty here, so size() - 1
    // cannot wrap.
    for (size_t i = m.size() - 1; i >= 1; --i) send_reply(s, "250-" + clean(m[i].address));
    send_reply(s, "250 " + clean(m[0].address));
  } else {
    send_reply(s, "250 " + clean(rec->full_name) + " <" + clean(rec->name) + "@" + s.domain + ">");
  }
  muser_release_record(rec);
}

void auth_fail(Session& s) {
  // A delay makes guessing passwords slow; the stop is still seen.
  int32_t until = os_ticks_now(kAuthFailDelayMs / 10);
  while (!os_ticks_expired(until) && !should_stop(s)) os_sleep_ms(kPollMs, 0);
  s.state = ST_GREETED;
  send_reply(s, reply(RP_AUTH_FAIL));
}

// The user's password when it may log in, else false.
bool user_password(const std::string& user, std::string* password) {
  MailUserRecord* rec = muser_find(user.c_str(), MUSER_NO_LOCK);
  // Only a mailbox that is not disabled may log in. Lists and other record types fail just as an
  // unknown user does, and the client sees the same reply.
  bool ok = rec != nullptr && rec->type() == MUT_MAILBOX && !(rec->header.flags & MUSER_DISABLED);
  if (ok) *password = rec->text;
  muser_release_record(rec);
  return ok;
}

void auth_answer(Session& s, const std::string& line) {
  // A lone "*" is how a client cancels the exchange; it is refused at once, without the delay for
  // a wrong password.
  if (line == "*") {
    s.state = ST_GREETED;
    return send_reply(s, reply(RP_AUTH_FAIL));
  }
  std::string decoded;
  if (!unb64(line, &decoded)) {
    s.state = ST_GREETED;
    return send_reply(s, reply(RP_AUTH_DECODE));
  }
  std::string password;
  if (s.auth_kind == AK_LOGIN) {
    if (s.auth_step == 0) {
      // The name is not looked up yet. An unknown user is asked for a password like any other and
      // fails only after that.
      s.auth_user = decoded;
      s.auth_step = 1;
      return send_reply(s, "334 " + b64("Password:"));
    }
    if (!user_password(s.auth_user, &password) || password != decoded) return auth_fail(s);
  } else {
    // The answer is the user name, a blank and the digest. Searching from the end lets the name
    // itself contain blanks.
    size_t blank = decoded.rfind(' ');
    if (blank == std::string::npos) return auth_fail(s);
    s.auth_user = decoded.substr(0, blank);
    std::string digest = decoded.substr(blank + 1);
    // An MD5 digest is 16 bytes, so 32 hex digits and the terminator.
    char want[33];
    if (!user_password(s.auth_user, &password)) return auth_fail(s);
    // The server computes the same keyed hash, with the password as key and the challenge as data,
    // so the password itself never crosses the line.
    hmac_md5_hex(s.challenge.data(), s.challenge.size(), password.data(), password.size(), want);
    if (!smtpd_digest_equal(digest.c_str(), want)) return auth_fail(s);
  }
  s.authed = true;
  s.state = ST_GREETED;
  send_reply(s, reply(RP_AUTH_OK));
}

void cmd_auth(Session& s, char* arg) {
  if (s.authed) return send_reply(s, reply(RP_AUTH_AGAIN));
  char* initial = nullptr;
  if (arg != nullptr) {
    // Cuts the argument in two in place: "LOGIN dXNlcg==" leaves arg as "LOGIN" and initial at the
    // encoded name. Trailing blanks alone do not count as an initial answer.
    char* blank = std::strpbrk(arg, " \t");
    if (blank != nullptr) {
      *blank = '\0';
      initial = const_cast<char*>(util_skip_blanks(blank + 1));
      if (*initial == '\0') initial = nullptr;
    }
  }
  if (arg != nullptr && ::strcasecmp(arg, "LOGIN") == 0) {
    s.auth_kind = AK_LOGIN;
    s.auth_step = 0;
    s.state = ST_AUTH;
    // RFC 4954: the user name may come with the command.
    if (initial != nullptr) return auth_answer(s, initial);
    return send_reply(s, "334 " + b64("Username:"));
  }
  // Here the server speaks first, so an initial answer cannot be right and falls through to the
  // mechanism error.
  if (arg != nullptr && ::strcasecmp(arg, "CRAM-MD5") == 0 && initial == nullptr) {
    s.auth_kind = AK_CRAM;
    s.state = ST_AUTH;
    char c[160];
    // The counter and the time make each challenge differ, so a recorded answer does not fit a
    // later one. It is kept in the session because auth_answer hashes exactly these bytes.
    std::snprintf(c, sizeof c, "<%u.%ld@%s>", util_unique_next(), long(std::time(nullptr)), s.domain.c_str());
    s.challenge = c;
    return send_reply(s, "334 " + b64(s.challenge));
  }
  send_reply(s, reply(RP_AUTH_MECH));
}

// One command line in states 0 to 2.
bool run_command(Session& s, std::string& line) {
  smtpd_log(SMTPD_LOG_COMMAND, "%s", line.c_str());
  char* arg = nullptr;
  SmtpdCommand c = smtpd_find_command(line.data(), &arg);
  // Before a greeting only HELO, EHLO and QUIT are known; other commands get the same reply as a
  // misspelt one.
  if (c == SC_UNKNOWN || (!s.greeted && c != SC_HELO && c != SC_EHLO && c != SC_QUIT)) {
    send_reply(s, reply(RP_UNKNOWN_CMD));
    return true;
  }
  switch (c) {
    case SC_HELO:
    case SC_EHLO:
      cmd_hello(s, arg, c == SC_EHLO);
      break;
    case SC_RSET:
      cmd_reset(s);
      send_reply(s, reply(RP_OK));
      break;
    case SC_NOOP:
      send_reply(s, reply(RP_OK));
      break;
    case SC_HELP:
      send_reply(s, reply(RP_HELP));
      break;
    case SC_QUIT:
      send_reply(s, reply(RP_QUIT, s.domain.c_str()));
      return false;
    case SC_VRFY:
    case SC_EXPN:
      cmd_verify(s, arg, c == SC_EXPN);
      break;
    case SC_MAIL:
      cmd_mail(s, arg);
      break;
    case SC_RCPT:
      if (s.state == ST_GREETED) {
        send_reply(s, reply(RP_NEED_MAIL));
        break;
      }
      cmd_rcpt(s, arg);
      break;
    case SC_DATA:
      if (s.state == ST_GREETED)
        send_reply(s, reply(RP_NEED_MAIL));
      else if (s.state == ST_SENDER)
        send_reply(s, reply(RP_NEED_RCPT));
      else
        cmd_data(s);
      break;
    case SC_AUTH:
      cmd_auth(s, arg);
      break;
    default:
      break;
  }
  return true;
}

void run_session(Session& s) {
  // This must come first: it finds reverse_name, which peer_text is built from, and check_rbl in
  // turn logs peer_text.
  decide_relay(s);
  s.peer_text = (s.cfg->rec.flags2 & SMTPD2_RESOLVE_NAMES) && !s.reverse_name.empty()
                    ? s.reverse_name + " (" + dotted(s.ip) + ")"
                    : dotted(s.ip);
  char date[16];
  time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%m/%d/%y", &tm);
  smtpd_log(SMTPD_LOG_SESSION, "%s", text(T_START, s.peer_text.c_str(), static_cast<const char*>(date)).c_str());
  check_rbl(s);
  int max = s.cfg->rec.max_sessions != 0 ? s.cfg->rec.max_sessions : SMTPD_DEFAULT_SESSIONS;
  // With a limit of 20 a count of 20 is still served and 21 is turned away. The client gets a
  // reply first, not just a closed connection.
  if (g_smtpd_sessions.load() > max) {
    smtpd_log(SMTPD_LOG_SESSION, "%s", text(T_BUSY).c_str());
    send_reply(s, reply(RP_TOO_MANY));
    return;
  }
  send_reply(s, reply(RP_GREETING, s.domain.c_str()));
  std::string line;
  while (!s.ended) {
    LineResult r = read_line(s, &line);
    if (r == LR_END) break;
    if (r == LR_TOO_LONG) {
      // A line too long to read cannot be an answer, so the login is given up and the next line is
      // taken as a command again.
      if (s.state == ST_AUTH) s.state = ST_GREETED;
      send_reply(s, msg(M_LINE_TOO_LONG));
      continue;
    }
    if (s.state == ST_AUTH) {
      auth_answer(s, line);
      continue;
    }
    if (!run_command(s, line)) break;
  }
  // A client that is still connected is told why the session ends. After a timeout or a failed
  // send s.ended is set and nothing more is sent.
  if (s.stopping && !s.ended) {
    smtpd_log(SMTPD_LOG_SESSION, "%s", text(T_ABORT).c_str());
    send_reply(s, reply(RP_SHUTDOWN));
  }
}

}  // namespace

std::string smtpd_spool_dir(const SmtpdConfig& cfg) {
  std::string dir = cfg.rec.spool_dir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool smtpd_spool_number_taken(const std::string& dir, uint32_t n) {
  static const char* const kExts[] = {".dlv", ".msg", ".sts", ".dlv.tmp", ".msg.tmp"};
  char name[32];
  for (const char* ext : kExts) {
    std::snprintf(name, sizeof name, "%x%s", n, ext);
    struct stat st{};
    // Any error but "not there" counts as taken, so a number is not handed out when the check
    // itself failed. lstat also sees a link that points nowhere.
    if (::lstat((dir + name).c_str(), &st) == 0 || errno != ENOENT) return true;
  }
  return false;
}

void* smtpd_session_thread(void* conn_arg) {
  // The thread owns its argument and frees it on return. The descriptor is copied out and closed
  // at the end on both paths, also when the prologue fails and no session runs.
  std::unique_ptr<SmtpdConnArg> arg(static_cast<SmtpdConnArg*>(conn_arg));
  int fd = arg->fd;
  if (task_thread_prologue(TASK_PROLOGUE_RUN_AS) && g_smtpd_cfg != nullptr) {
    auto s = std::make_unique<Session>();
    s->fd = fd;
    s->ip = arg->peer.sin_addr.s_addr;
    s->cfg = g_smtpd_cfg;
    s->domain = s->cfg->domains.empty() ? std::string() : s->cfg->domains[0];
    s->dir = smtpd_spool_dir(*s->cfg);
    uint16_t idle = s->cfg->rec.idle_minutes != 0 ? s->cfg->rec.idle_minutes : SMTPD_DEFAULT_IDLE_MINUTES;
    s->idle_ticks = int32_t(idle) * 6000;
    if (g_cfg.max_receive_kb != 0) s->max_size = uint64_t(g_cfg.max_receive_kb) * 1024;
    run_session(*s);
    // Removes what an unfinished transaction left, for instance when the connection broke in the
    // middle of DATA.
    drop_message(*s);
    smtpd_log(SMTPD_LOG_SESSION, "%s", text(T_END).c_str());
  }
  sock_close(&fd);
  // Each thread gives its place back exactly once, after the socket is closed; a path that skipped
  // this would use up the session limit for good.
  g_smtpd_sessions.fetch_sub(1);
  return nullptr;
}

// Matches without regard to case and returns the argument with blanks cut at both ends, or null
// when there is none. The argument points into line, which is changed in place.
SmtpdCommand smtpd_find_command(char* line, char** arg) {
  static const char* const kCommands[] = {"HELO",  "MAIL FROM:", "RCPT TO:", "DATA", "QUIT", "RSET",
                                          "NOOP",  "HELP",       "VRFY",     "EXPN", "EHLO", "AUTH"};
  *arg = nullptr;
  // The table index is cast to SmtpdCommand, so the names must stand in the order of that enum,
  // with SC_UNKNOWN as their count.
  for (int i = 0; i < SC_UNKNOWN; ++i) {
    size_t n = std::strlen(kCommands[i]);
    if (::strncasecmp(line, kCommands[i], n) != 0) continue;
    char* rest = line + n;
    // "HELOX" is no HELO: a word command ends at a blank or the line end.
    if (kCommands[i][n - 1] != ':' && *rest != '\0' && *rest != ' ' && *rest != '\t') continue;
    rest = util_skip_blanks(rest);
    if (*rest != '\0') {
      size_t len = std::strlen(rest);
      while (len > 0 && (rest[len - 1] == ' ' || rest[len - 1] == '\t')) rest[--len] = '\0';
      *arg = rest;
    }
    return SmtpdCommand(i);
  }
  return SC_UNKNOWN;
}

// Works on chunks cut anywhere, so everything undecided lives in d: held is 0 for nothing, 1 for a
// dot at a line start, 2 for dot and CR, 3 for a CR. These bytes are written, or dropped as the
// end mark, once the next byte decides. Returns how many input bytes were used.
size_t smtpd_data_feed(SmtpdData* d, const char* buf, size_t n, SmtpdSink sink, void* ctx) {
  std::string out;
  // Up to two bytes held from the previous chunk can come out on top of the n new ones.
  out.reserve(n + 2);
  size_t i = 0;
  for (; i < n && !d->done; ++i) {
    char c = buf[i];
    if (d->held == 3) {  // a CR
      d->held = 0;
      if (c == '\n') {
        out += "\r\n";
        d->at_line_start = true;
        continue;
      }
      out += '\r';
      d->bare = true;
      d->at_line_start = false;
    } else if (d->held == 1) {  // "." at the start of a line
      if (c == '\r') {
        d->held = 2;
        continue;
      }
      d->held = 0;
      out += '.';
    } else if (d->held == 2) {  // ".\r"
      if (c == '\n') {
        d->held = 0;
        // Only a dot alone on a CR LF line gets here. Neither it nor its line end is written or
        // counted, and the loop stops after this LF, so later bytes are left to the caller.
        d->done = true;
        continue;
      }
      d->held = 0;
      out += ".\r";
      d->bare = true;
    }
    if (d->at_line_start && c == '.') {
      d->held = 1;
      d->at_line_start = false;
    } else if (c == '\r') {
      d->held = 3;
      d->at_line_start = false;
    } else {
      // A CR LF pair is handled above, so an LF that arrives here had no CR before it. It does not
      // start a new line, and a dot after it cannot end the message.
      if (c == '\n') d->bare = true;
      out += c;
      d->at_line_start = false;
    }
  }
  // Counts what is written, including line ends, not what was received. The caller tests it after
  // each chunk, so the file can pass the limit by about one buffer before writing stops.
  d->size += out.size();
  if (!out.empty()) sink(ctx, out.data(), out.size());
  return i;
}

std::string smtpd_date(time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %T ", &tm);
  long off = tm.tm_gmtoff;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%+03d%02d", int(off / 3600), int((off < 0 ? -off : off) % 3600 / 60));
  return std::string(buf) + zone;
}

// The line ends are followed by blanks, which makes all of it one folded header. Names from the
// client go through clean, as a line break in one would start a header of its own. The recipient
// is named only when it is the only one, so that others are not disclosed.
std::string smtpd_received_header(const char* from_name, uint32_t peer_ip, bool ehlo, const char* helo,
                                  const char* own_domain, const char* single_rcpt, time_t when) {
  std::string h = "Received: from " + clean(from_name) + " ([" + dotted(peer_ip) + "] \"" +
                  (ehlo ? "EHLO " : "HELO ") + clean(helo) + "\")\r\n  by " + own_domain + " (Kovaline 2.24 Linux)\r\n";
  if (single_rcpt != nullptr)
    h += "  for " + clean(single_rcpt) + "; " + smtpd_date(when) + "\r\n";
  else
    h += "  ; " + smtpd_date(when) + "\r\n";
  return h;
}

uint64_t smtpd_size_param(const char* params) {
  const char* p = params;
  while (p != nullptr && *p != '\0') {
    p = util_skip_blanks(p);
    if (::strncasecmp(p, "SIZE=", 5) == 0) {
      uint64_t v = 0;
      // A number too large for 64 bits stays at UINT64_MAX instead of wrapping to a small one, so
      // it is still refused as too big. Reading stops at the first character that is no digit.
      for (p += 5; *p >= '0' && *p <= '9'; ++p) v = v > (UINT64_MAX - 9) / 10 ? UINT64_MAX : v * 10 + uint64_t(*p - '0');
      return v;
    }
    p = util_skip_word(p);
  }
  return 0;
}

// The differences are gathered over the whole common length instead of stopping at the first, so
// the time taken does not show how many characters were right. Hex digits match in either case,
// and unequal lengths never match.
bool smtpd_digest_equal(const char* a, const char* b) {
  size_t la = std::strlen(a), lb = std::strlen(b);
  unsigned diff = la != lb ? 1u : 0u;
  for (size_t i = 0; i < la && i < lb; ++i)
    diff |= unsigned(std::tolower(static_cast<unsigned char>(a[i])) ^ std::tolower(static_cast<unsigned char>(b[i])));
  return diff == 0;
}
