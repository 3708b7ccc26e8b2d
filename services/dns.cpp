/*
 * Finds the mail hosts of a domain by asking a name server, and holds the message builder and
 * parser this needs. dns_mx_lookup asks through dns_query, which builds one message and tries
 * ask_tcp, then ask_udp, with the same ID; both accept a reply through answers(). The accepted
 * bytes are then parsed once more, and dns_mx_from_reply turns them into hosts, an error code or
 * servers to ask next. The message parsers move the caller's cursor on success alone, so they can
 * be chained. No state is kept between calls; network waits watch a deadline and the global stop
 * flag.
 */
#include "services/dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/os_time.h"
#include "core/sock.h"
#include "core/sys_state.h"

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr int kTcpConnectMs = 5000;
constexpr int kTcpReplyMs = 10000;
constexpr int kUdpReplyMs = 5000;
constexpr size_t kHeaderSize = 12;
// Compression pointers followed within one name; each must point further
// back than the last, so this is only a second guard.
constexpr int kMaxJumps = 64;

uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// The high bytes are widened before their shifts: as an int, a first byte of 0x80 or more shifted
// by 24 would run into the sign bit.
uint32_t get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

uint16_t random_id() {
  uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) {
    // Without the kernel's generator the ID still must not be guessable
    // from outside: mix the clock in.
    id = uint16_t(os_ticks_now(0) * 2654435761u >> 16);
  }
  return id;
}

// "host" or "host:port" as an IPv4 address and port, without logging.
bool server_address(const char* server, sockaddr_in* sa) {
  if (server == nullptr || server[0] == '\0') return false;
  std::string host = server;
  uint16_t port = kDnsPort;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    long p = std::strtol(host.c_str() + colon + 1, &end, 10);
    // Refuses an empty port ("ns:"), trailing text ("ns:53x") and values outside 1 to 65535, so
    // the cast below cannot cut the number.
    if (end == host.c_str() + colon + 1 || *end != '\0' || p <= 0 || p > 65535) return false;
    port = uint16_t(p);
    host.resize(colon);
  }
  uint32_t ip = 0;
  if (!sock_gethostbyname(host.c_str(), &ip)) return false;
  *sa = sockaddr_in{};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(port);
  sa->sin_addr.s_addr = ip;
  return true;
}

// Waits in slices of 50 ms, so that the deadline and a stop request are noticed even when the
// descriptor stays quiet. An error or hang-up event also counts as ready; the caller's next call
// on the descriptor then reports it.
bool wait_fd(int fd, short events, int32_t deadline) {
  for (;;) {
    if (os_ticks_expired(deadline) || g_stop_requested.load() != 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Receives exactly n bytes before the deadline.
bool recv_all(int fd, uint8_t* buf, size_t n, int32_t deadline) {
  size_t got = 0;
  while (got < n) {
    // Above zero is data, zero means that nothing has arrived yet, and below zero ends the
    // transfer. The deadline is looked at in the zero case alone, inside wait_fd.
    ssize_t r = sock_recv_nb(fd, buf + got, n - got);
    if (r > 0) {
      got += size_t(r);
      continue;
    }
    if (r < 0 || !wait_fd(fd, POLLIN, deadline)) return false;
  }
  return true;
}

// The acceptance test of both transports. The message must parse before its ID and question are
// compared, so a reply with a broken record is refused even when its ID fits.
bool answers(const std::vector<uint8_t>& msg, uint16_t id, const char* name, uint16_t qtype) {
  DnsReply r;
  return dns_parse_reply(msg.data(), msg.size(), &r) && dns_reply_matches(r, id, name, qtype);
}

// Keeps a failed connection apart from a missing reply, because dns_query picks its error code by
// this once UDP has failed too.
enum TcpResult { TCP_NO_CONNECT, TCP_NO_REPLY, TCP_OK };

// One exchange over TCP, where a two-byte length precedes the message in both directions. *reply
// counts only with TCP_OK; after another result it may hold a partly received or rejected message.
TcpResult ask_tcp(const sockaddr_in& sa, const std::vector<uint8_t>& query, uint16_t id, const char* name,
                  uint16_t qtype, std::vector<uint8_t>* reply) {
  char host[32];
  // The longest text, four three-digit numbers and a five-digit port, has 21 characters and fits
  // the buffer.
  std::snprintf(host, sizeof host, "%s:%u", inet_ntoa(sa.sin_addr), unsigned(ntohs(sa.sin_port)));
  sockaddr_in addr{};
  int fd = sock_connect(host, kDnsPort, &addr);
  if (fd < 0) return TCP_NO_CONNECT;
  int32_t deadline = os_ticks_now(kTcpConnectMs / 10);
  while (sock_connect_poll(&fd) == 0) {
    if (fd < 0 || !wait_fd(fd, POLLOUT, deadline)) {
      sock_close(&fd);
      return TCP_NO_CONNECT;
    }
  }
  std::vector<uint8_t> out;
  // High byte first: a query of 270 bytes is preceded by 1 and 14.
  out.push_back(uint8_t(query.size() >> 8));
  out.push_back(uint8_t(query.size()));
  out.insert(out.end(), query.begin(), query.end());
  TcpResult result = TCP_NO_REPLY;
  // A fresh deadline, shared by the length and the body, so time spent connecting does not shorten
  // the wait for the reply.
  deadline = os_ticks_now(kTcpReplyMs / 10);
  uint8_t len[2];
  if (sock_send_all(fd, out.data(), out.size()) == 0 && recv_all(fd, len, 2, deadline)) {
    // The server chooses this length, but it has 16 bits, so the buffer stays within 65535 bytes.
    size_t n = get16(len);
    reply->assign(n, 0);
    if (n >= kHeaderSize && recv_all(fd, reply->data(), n, deadline) && answers(*reply, id, name, qtype))
      result = TCP_OK;
  }
  sock_close(&fd);
  return result;
}

// Sends the query once, then reads datagrams until one answers it or the deadline passes. Strays
// are skipped instead of ending the wait, since one late or foreign packet would otherwise hide
// the real reply. *reply is written only on success.
bool ask_udp(const sockaddr_in& sa, const std::vector<uint8_t>& query, uint16_t id, const char* name,
             uint16_t qtype, std::vector<uint8_t>* reply) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connected datagram socket only takes datagrams from that address and
  // port; the source is checked again below all the same.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
            ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == ssize_t(query.size());
  int32_t deadline = os_ticks_now(kUdpReplyMs / 10);
  bool got = false;
  while (ok && !got && wait_fd(fd, POLLIN, deadline)) {
    uint8_t buf[DNS_UDP_MAX];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // An ICMP refusal of the port: nobody answers there.
      break;
    }
    if (from.sin_addr.s_addr != sa.sin_addr.s_addr || from.sin_port != sa.sin_port) continue;
    std::vector<uint8_t> msg(buf, buf + n);
    if (!answers(msg, id, name, qtype)) continue;  // not the reply to this query: keep waiting
    // A truncated reply is no answer: its record sections are incomplete.
    if (msg[2] & 0x02) break;
    *reply = std::move(msg);
    got = true;
  }
  ::close(fd);
  return got;
}

}  // namespace

bool dns_build_query(const char* name, uint16_t qtype, uint16_t id, std::vector<uint8_t>* out) {
  out->clear();
  if (name == nullptr) return false;
  size_t len = std::strlen(name);
  if (len > 0 && name[len - 1] == '.') --len;  // a fully qualified name
  if (len == 0 || len > DNS_NAME_MAX) return false;
  uint8_t head[kHeaderSize] = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  out->assign(head, head + kHeaderSize);
  size_t start = 0;
  // The test is <= so that a dot left at the end gives an empty last label and is refused: "a.."
  // is cut to "a.", and start reaches 2, equal to len. After a proper last label start is len + 1
  // and the loop ends.
  while (start <= len) {
    size_t dot = start;
    while (dot < len && name[dot] != '.') ++dot;
    size_t label = dot - start;
    // A length above 63 would set one of the two top bits, which mark pointers and other label
    // kinds instead of a plain length.
    if (label == 0 || label > 63) {
      out->clear();
      return false;
    }
    // Each label follows its length: "a.bc" becomes 1, a, 2, b, c, and the zero byte after the
    // loop ends the name.
    out->push_back(uint8_t(label));
    out->insert(out->end(), name + start, name + dot);
    start = dot + 1;
  }
  out->push_back(0);
  out->push_back(uint8_t(qtype >> 8));
  out->push_back(uint8_t(qtype));
  out->push_back(0);
  out->push_back(uint8_t(DNS_CLASS_IN));
  return true;
}

// On false *cursor is unchanged, but *out may hold the labels read so far. A lone zero byte, the
// root name, succeeds with empty text.
bool dns_read_name(const uint8_t* msg, size_t len, size_t* cursor, std::string* out) {
  out->clear();
  size_t pos = *cursor;
  size_t end_of_first = 0;  // where the cursor goes: after the first pointer
  bool jumped = false;
  size_t limit = pos;       // a pointer must point before this
  int jumps = 0;
  for (;;) {
    if (pos >= len) return false;
    uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len || ++jumps > kMaxJumps) return false;
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the first
      // byte after the header.
      size_t target = (size_t(b & 0x3F) << 8) | msg[pos + 1];
      if (!jumped) end_of_first = pos + 2;
      jumped = true;
      if (target >= limit) return false;  // forwards or onto itself: a loop
      // The bound shrinks with each jump: when a name at 40 points to 12, the next pointer must go
      // below 12.
      limit = target;
      pos = target;
      continue;
    }
    if ((b & 0xC0) != 0) return false;  // extended and reserved label kinds
    if (b == 0) {
      *cursor = jumped ? end_of_first : pos + 1;
      return true;
    }
    if (pos + 1 + b > len) return false;
    if (!out->empty()) out->push_back('.');
    out->append(reinterpret_cast<const char*>(msg + pos + 1), b);
    if (out->size() > DNS_NAME_MAX) return false;
    pos += 1 + size_t(b);
  }
}

bool dns_parse_question(const uint8_t* msg, size_t len, size_t* cursor, DnsQuestion* q) {
  size_t c = *cursor;
  if (!dns_read_name(msg, len, &c, &q->name) || c + 4 > len) return false;
  q->type = get16(msg + c);
  q->cls = get16(msg + c + 2);
  *cursor = c + 4;
  return true;
}

bool dns_parse_rr(const uint8_t* msg, size_t len, size_t* cursor, DnsRecord* r) {
  size_t c = *cursor;
  // Type, class, time to live and data length take 2 + 2 + 4 + 2 bytes after the name.
  if (!dns_read_name(msg, len, &c, &r->name) || c + 10 > len) return false;
  r->type = get16(msg + c);
  r->cls = get16(msg + c + 2);
  r->ttl = get32(msg + c + 4);
  r->data_len = get16(msg + c + 8);
  c += 10;
  if (c + r->data_len > len) return false;
  r->data_off = c;
  size_t data_end = c + r->data_len;
  switch (r->type) {
    case DNS_TYPE_A:
      if (r->data_len != 4) return false;
      std::memcpy(r->a, msg + c, 4);
      break;
    case DNS_TYPE_NS:
    case DNS_TYPE_CNAME: {
      size_t t = c;
      // The name may point back to earlier text, but its own bytes must end inside this record's
      // data. t stops behind the first pointer, so the comparison is about those bytes.
      if (!dns_read_name(msg, len, &t, &r->target) || t > data_end) return false;
      break;
    }
    case DNS_TYPE_MX: {
      // Two bytes of preference and at least the zero byte of a name.
      if (r->data_len < 3) return false;
      r->preference = get16(msg + c);
      size_t t = c + 2;
      if (!dns_read_name(msg, len, &t, &r->target) || t > data_end) return false;
      break;
    }
    // Other types keep just data_off and data_len; the cursor still moves past their data.
    default:
      break;
  }
  *cursor = data_end;
  return true;
}

// counts keeps what the header claims, while records may be shorter, so users of the two must
// clamp. On false *out is partly filled.
bool dns_parse_reply(const uint8_t* msg, size_t len, DnsReply* out) {
  *out = DnsReply{};
  if (msg == nullptr || len < kHeaderSize) return false;
  out->id = get16(msg);
  out->flags1 = msg[2];
  out->flags2 = msg[3];
  for (int i = 0; i < 4; ++i) out->counts[i] = get16(msg + 4 + 2 * i);
  size_t c = kHeaderSize;
  for (unsigned i = 0; i < out->counts[0]; ++i) {
    DnsQuestion q;
    if (!dns_parse_question(msg, len, &c, &q)) return false;
    out->questions.push_back(std::move(q));
  }
  unsigned total = unsigned(out->counts[1]) + out->counts[2] + out->counts[3];
  // Counts that promise more than the reply holds end the list; a record
  // that starts within the reply but is broken makes the reply unusable.
  for (unsigned i = 0; i < total && c < len; ++i) {
    DnsRecord r;
    if (!dns_parse_rr(msg, len, &c, &r)) return false;
    out->records.push_back(std::move(r));
  }
  return true;
}

bool dns_reply_matches(const DnsReply& r, uint16_t id, const char* name, uint16_t qtype) {
  // 0x80 marks a reply. The bits in 0x78 are the opcode, which must be 0, a standard query, as
  // dns_build_query sends it.
  if (r.id != id || !(r.flags1 & 0x80) || (r.flags1 & 0x78) != 0 || r.questions.size() != 1) return false;
  const DnsQuestion& q = r.questions[0];
  std::string want = name != nullptr ? name : "";
  // dns_build_query drops a final dot too, and dns_read_name does not add one, so the names
  // compare without it.
  if (!want.empty() && want.back() == '.') want.pop_back();
  return q.type == qtype && q.cls == DNS_CLASS_IN && ::strcasecmp(q.name.c_str(), want.c_str()) == 0;
}

// Two records that are not MX compare as equal, as do two MX records of one preference. That gives
// the strict ordering a sort needs, and stable_sort then keeps the server's order among equals.
bool dns_mx_compare(const DnsRecord& a, const DnsRecord& b) {
  bool am = a.type == DNS_TYPE_MX, bm = b.type == DNS_TYPE_MX;
  if (am != bm) return am;
  return am && a.preference < b.preference;
}

int dns_mx_from_reply(const DnsReply& r, const std::vector<std::string>& own_names, std::vector<std::string>* hosts,
                      std::vector<std::string>* referrals) {
  hosts->clear();
  if (referrals != nullptr) referrals->clear();
  int rcode = r.flags2 & 0x0F;
  // A recursive server answers NXDOMAIN without the authoritative bit: the
  // domain is just as gone.
  if (rcode == 3) return DNS_ERR_NO_DOMAIN;
  if (rcode == 2) return DNS_ERR_NO_REPLY;
  if (rcode != 0) return DNS_ERR_RCODE;
  size_t n_answer = std::min<size_t>(r.counts[1], r.records.size());
  // A copy is sorted, because the additional section is found in r.records by its index below.
  std::vector<DnsRecord> answer(r.records.begin(), r.records.begin() + long(n_answer));
  bool have_mx = std::any_of(answer.begin(), answer.end(), [](const DnsRecord& x) { return x.type == DNS_TYPE_MX; });
  if (have_mx) {
    std::stable_sort(answer.begin(), answer.end(), dns_mx_compare);
    // With 2 answers and 1 authority record the additional section starts at index 3, or at the
    // end when the reply held fewer.
    size_t additional = std::min<size_t>(r.records.size(), n_answer + r.counts[2]);
    for (const DnsRecord& mx : answer) {
      if (mx.type != DNS_TYPE_MX) break;
      // Mail handed to this system's own entry or a less preferred one could come straight back,
      // so the list ends here. With preferences 10 for a, 20 for an own name and 30 for b, only a
      // is returned.
      for (const std::string& own : own_names)
        if (::strcasecmp(own.c_str(), mx.target.c_str()) == 0)
          return hosts->empty() ? DNS_ERR_OWN_NAME : int(hosts->size());
      std::string host = mx.target;
      for (size_t i = additional; i < r.records.size(); ++i) {
        const DnsRecord& a = r.records[i];
        if (a.type == DNS_TYPE_A && ::strcasecmp(a.name.c_str(), mx.target.c_str()) == 0) {
          // Four numbers of three digits, three dots and the final zero fill exactly 16 bytes.
          char dotted[16];
          std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a.a[0], a.a[1], a.a[2], a.a[3]);
          host = dotted;
          break;
        }
      }
      hosts->push_back(host);
    }
    return int(hosts->size());
  }
  if (referrals != nullptr) {
    size_t n = std::min<size_t>(r.counts[2], r.records.size());
    for (size_t i = 0; i < n; ++i)
      if (r.records[i].type == DNS_TYPE_NS || r.records[i].type == DNS_TYPE_CNAME)
        referrals->push_back(r.records[i].target);
  }
  return 0;
}

// *error has a meaning only on false, since it is preset before the work starts. A server text or
// name that cannot be used also gives DNS_ERR_NO_SERVER. *id_out is set before anything can fail.
bool dns_query(const char* name, uint16_t qtype, const char* server, std::vector<uint8_t>* reply, int* error,
               uint16_t* id_out) {
  reply->clear();
  *error = DNS_ERR_NO_SERVER;
  sockaddr_in sa{};
  std::vector<uint8_t> query;
  uint16_t id = random_id();
  if (id_out != nullptr) *id_out = id;
  if (!server_address(server, &sa) || !dns_build_query(name, qtype, id, &query)) return false;
  TcpResult t = ask_tcp(sa, query, id, name, qtype, reply);
  if (t == TCP_OK) return true;
  if (ask_udp(sa, query, id, name, qtype, reply)) return true;
  *error = t == TCP_NO_CONNECT ? DNS_ERR_NO_SERVER : DNS_ERR_NO_REPLY;
  return false;
}

int dns_mx_lookup(const char* domain, const char* server, std::vector<std::string>* hosts,
                  const std::vector<std::string>& own_names, int depth) {
  hosts->clear();
  // Depths 0 to 5 are asked, so a chain of referrals reaches six servers at most.
  if (depth > DNS_MAX_DEPTH) return 0;
  std::vector<uint8_t> msg;
  int error = 0;
  if (!dns_query(domain, DNS_TYPE_MX, server, &msg, &error)) return error;
  DnsReply r;
  if (!dns_parse_reply(msg.data(), msg.size(), &r)) return DNS_ERR_NO_REPLY;
  std::vector<std::string> referrals;
  int n = dns_mx_from_reply(r, own_names, hosts, &referrals);
  if (n != 0) return n;
  for (const std::string& next : referrals) {
    int sub = dns_mx_lookup(domain, next.c_str(), hosts, own_names, depth + 1);
    // Hosts found or a domain that does not exist settle the question; after another result the
    // next referral is tried.
    if (sub == DNS_ERR_NO_DOMAIN || sub > 0) return sub;
  }
  hosts->clear();
  return 0;
}
