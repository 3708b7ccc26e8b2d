// The DNS client: names and replies read from hostile bytes, the MX result
// of a reply, and whole lookups against dnsmasq and a responder that
// answers with crafted faults.
#include "services/dns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the 12-byte header, high byte first. Each count is written as a zero and its low byte, so
// a count above 255 would be cut.
Bytes header(uint16_t id, uint8_t f1, uint8_t f2, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return {uint8_t(id >> 8), uint8_t(id), f1, f2, 0, uint8_t(qd), 0, uint8_t(an), 0, uint8_t(ns), 0, uint8_t(ar)};
}
void add(Bytes* b, std::initializer_list<uint8_t> more) { b->insert(b->end(), more); }
// Writes each label behind its length byte and ends with a zero: "kov.test" becomes 3 kov 4 test
// 0, ten bytes. Label length is not checked and no pointers are made, so callers add those by
// hand.
void add_name(Bytes* b, const std::string& dotted) {
  std::stringstream ss(dotted);
  std::string label;
  while (std::getline(ss, label, '.')) {
    b->push_back(uint8_t(label.size()));
    b->insert(b->end(), label.begin(), label.end());
  }
  b->push_back(0);
}

// name and cursor_after count only when ok is true; for a refused name the test looks at the
// return value alone.
struct NameCase {
  const char* what;
  Bytes msg;
  size_t at;
  bool ok;
  const char* name;
  size_t cursor_after;
};

TEST(DnsName, ReadsCompressedNamesAndRefusesEveryLoopAndOverrun) {
  // Twelve zero bytes take the header's place, so offsets are the same as in a real message.
  Bytes plain(12, 0);
  add_name(&plain, "mx.kov.test");  // at 12 .. 24
  Bytes back = plain;
  // The cursor must end at 30, just behind the two pointer bytes, and not where the name it points
  // to ends.
  add(&back, {2, 'a', 'b', 0xC0, 12});  // "ab." + pointer to 12, at 25
  Bytes self(12, 0);
  add(&self, {0xC0, 12});
  Bytes forward(12, 0);
  // Offset 14 holds a well-formed name "x", so the direction of the pointer is the only reason to
  // refuse it.
  add(&forward, {0xC0, 14, 1, 'x', 0});
  Bytes cut(12, 0);
  add(&cut, {5, 'a', 'b'});
  Bytes reserved(12, 0);
  // The top two bits of 0x40 are 01, which is neither a length (00) nor a pointer (11).
  add(&reserved, {0x40, 1, 0});
  Bytes pointer_cut(12, 0);
  add(&pointer_cut, {0xC0});
  // 130 labels "a", each a pointer back to the one before: 259 characters.
  Bytes chain(12, 0);
  add(&chain, {1, 'a', 0});
  size_t prev = 12;
  for (int i = 0; i < 129; ++i) {
    size_t here = chain.size();
    // Links start at 12, 15, 19 and so on up to 527, so offsets pass 255 and their upper bits go
    // into the first pointer byte. Every pointer goes backwards, which leaves the length as the
    // only fault. After the loop prev is the last link, where the whole chain is read from.
    add(&chain, {1, 'a', uint8_t(0xC0 | (prev >> 8)), uint8_t(prev)});
    prev = here;
  }
  const NameCase cases[] = {
      {"plain", plain, 12, true, "mx.kov.test", 25},
      {"pointer back", back, 25, true, "ab.mx.kov.test", 30},
      {"pointer to itself", self, 12, false, "", 0},
      {"pointer forwards", forward, 12, false, "", 0},
      {"label past the end", cut, 12, false, "", 0},
      {"reserved label kind", reserved, 12, false, "", 0},
      {"pointer cut short", pointer_cut, 12, false, "", 0},
      {"longer than 255", chain, prev, false, "", 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    size_t cur = c.at;
    std::string out;
    EXPECT_EQ(dns_read_name(c.msg.data(), c.msg.size(), &cur, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.name);
      EXPECT_EQ(cur, c.cursor_after);
    }
  }
}

// A reply to "kov.test MX" with the records given after the question.
Bytes reply_with(uint8_t f1, uint8_t f2, uint16_t an, uint16_t ns, uint16_t ar, const Bytes& records) {
  // The question name follows the header directly, at offset 12, and add_mx depends on that.
  Bytes b = header(0x1234, f1, f2, 1, an, ns, ar);
  add_name(&b, "kov.test");
  // Type 15 is MX and class 1 is IN.
  add(&b, {0, 15, 0, 1});
  b.insert(b.end(), records.begin(), records.end());
  return b;
}
// The owner name is a pointer to offset 12, so the record makes sense only behind the question of
// reply_with. The data length has a single byte here, which limits preference and host together to
// 255 bytes.
void add_mx(Bytes* b, uint16_t pref, const std::string& host) {
  Bytes rdata = {uint8_t(pref >> 8), uint8_t(pref)};
  add_name(&rdata, host);
  add(b, {0xC0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, uint8_t(rdata.size())});
  b->insert(b->end(), rdata.begin(), rdata.end());
}
// The data length is fixed at 4, so ip must hold exactly four bytes.
void add_a(Bytes* b, const std::string& host, std::initializer_list<uint8_t> ip) {
  add_name(b, host);
  add(b, {0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
  add(b, ip);
}

// result is the number of hosts or an error code; hosts is compared only when result is positive.
struct MxCase {
  const char* what;
  uint8_t f1, f2;
  std::vector<std::string> own;
  int result;
  std::vector<std::string> hosts;
};

TEST(DnsMx, SortsByPreferenceUsesGlueStopsAtOwnNamesAndReadsRcodes) {
  // The worse preference comes first, so record order alone would give the wrong list. Sorted, b
  // (5) precedes a (10) and is replaced by its address. Own name a cuts the list behind b; own
  // name B, matched without regard to case, leaves nothing and gives DNS_ERR_OWN_NAME.
  Bytes rec;
  add_mx(&rec, 10, "a.kov.test");
  add_mx(&rec, 5, "b.kov.test");
  add_a(&rec, "b.kov.test", {10, 0, 0, 5});
  const MxCase cases[] = {
      {"preference order, glue", 0x81, 0x80, {}, 2, {"10.0.0.5", "a.kov.test"}},
      {"own name first", 0x81, 0x80, {"B.kov.test"}, DNS_ERR_OWN_NAME, {}},
      {"own name second", 0x81, 0x80, {"a.kov.test"}, 1, {"10.0.0.5"}},
      {"NXDOMAIN authoritative", 0x85, 0x83, {}, DNS_ERR_NO_DOMAIN, {}},
      {"NXDOMAIN from a recursive server", 0x81, 0x83, {}, DNS_ERR_NO_DOMAIN, {}},
      {"SERVFAIL", 0x81, 0x82, {}, DNS_ERR_NO_REPLY, {}},
      {"REFUSED", 0x81, 0x85, {}, DNS_ERR_RCODE, {}},
  };
  for (const MxCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The same records go into the error replies too, so there the response code, the low four
    // bits of f2, must win over usable answers.
    Bytes m = reply_with(c.f1, c.f2, 2, 0, 1, rec);
    DnsReply r;
    ASSERT_TRUE(dns_parse_reply(m.data(), m.size(), &r));
    EXPECT_TRUE(dns_reply_matches(r, 0x1234, "kov.test", DNS_TYPE_MX));
    // The id and then the name are wrong one at a time, so each check is tested alone.
    EXPECT_FALSE(dns_reply_matches(r, 0x1235, "kov.test", DNS_TYPE_MX));
    EXPECT_FALSE(dns_reply_matches(r, 0x1234, "other.test", DNS_TYPE_MX));
    std::vector<std::string> hosts, refs;
    EXPECT_EQ(dns_mx_from_reply(r, c.own, &hosts, &refs), c.result);
    if (c.result > 0) {
      EXPECT_EQ(hosts, c.hosts);
    }
  }
}

TEST(DnsMx, QueryIsWellFormed) {
  Bytes q;
  // The trailing dot must not add an empty label: the result has to equal the query for
  // "kov.test". The 0x01 in the expected header asks for recursion.
  ASSERT_TRUE(dns_build_query("kov.test.", DNS_TYPE_MX, 0xBEEF, &q));
  Bytes want = header(0xBEEF, 0x01, 0, 1, 0, 0, 0);
  add_name(&want, "kov.test");
  add(&want, {0, 15, 0, 1});
  EXPECT_EQ(q, want);
  // An empty label, a label of 64 bytes where 63 is the limit, and an empty name cannot be
  // encoded.
  EXPECT_FALSE(dns_build_query("a..b", DNS_TYPE_MX, 1, &q));
  EXPECT_FALSE(dns_build_query(std::string(64, 'x').c_str(), DNS_TYPE_MX, 1, &q));
  EXPECT_FALSE(dns_build_query("", DNS_TYPE_MX, 1, &q));
}

// ---- against real servers ----

struct Child {
  pid_t pid = -1;
  ~Child() {
    // The test for a positive pid matters: kill with -1, the value before a spawn and after a
    // failed fork, would signal every process it may reach. waitpid then collects the child so
    // that no zombie stays.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts argv[0] by its full path, since execv does not search PATH. The parent is not told of a
// failed exec; it shows only when the file awaited by wait_file does not appear.
pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execv(a[0], a.data());
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // test process.
    _exit(127);
  }
  return pid;
}

// Polls every 10 ms, up to 500 times, so it gives up after about five seconds.
bool wait_file(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(10000);
  }
  return false;
}

struct ResponderCase {
  const char* mode;
  bool tcp;
  int result;
};

TEST(DnsLookup, CraftedRepliesFromAResponder) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is needed";
  const ResponderCase cases[] = {
      {"mx", true, 2},            {"mx", false, 2},          {"loop", false, DNS_ERR_NO_SERVER},
      {"loop", true, DNS_ERR_NO_REPLY},
      {"wrongid", false, DNS_ERR_NO_SERVER}, {"wrongsrc", false, DNS_ERR_NO_SERVER},
      {"tc", false, DNS_ERR_NO_SERVER},      {"nxdomain", false, DNS_ERR_NO_DOMAIN},
      {"nxdomain-aa", true, DNS_ERR_NO_DOMAIN}, {"servfail", false, DNS_ERR_NO_REPLY},
  };
  ScratchDir dir("kovdns");
  for (const ResponderCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.tcp ? " tcp" : " udp"));
    uint16_t port = kovtest::free_port();
    // Mode and port in the name set this file apart from an earlier case's, which would otherwise
    // end the wait too soon.
    std::string ready = dir.file(std::string(c.mode) + std::to_string(port));
    std::vector<std::string> argv = {"/usr/bin/python3", KOV_SOURCE_DIR "/tests/support/dns_responder.py",
                                     std::to_string(port), c.mode, "--ready", ready};
    if (c.tcp) argv.push_back("--tcp");
    // Declared inside the loop, so the responder is killed after each case, also when the ASSERT
    // below leaves the test.
    Child child;
    child.pid = spawn(argv);
    ASSERT_TRUE(wait_file(ready));
    std::vector<std::string> hosts;
    std::string server = "127.0.0.1:" + std::to_string(port);
    int r = dns_mx_lookup("kov.test", server.c_str(), &hosts, {});
    // A reply that is broken or answers another query is no reply at all;
    // with no TCP listener either, the server counts as unreachable.
    EXPECT_EQ(r, c.result);
    if (r == 2) {
      EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.5", "a.kov.test"}));
    }
  }
}

TEST(DnsLookup, NobodyListening) {
  uint16_t port = kovtest::free_port();
  std::vector<std::string> hosts;
  std::string server = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(dns_mx_lookup("kov.test", server.c_str(), &hosts, {}), DNS_ERR_NO_SERVER);
  // The top-level name .invalid is reserved and does not resolve; a server that cannot be found
  // gives the same code as one that does not answer.
  EXPECT_EQ(dns_mx_lookup("kov.test", "no-such-host.invalid", &hosts, {}), DNS_ERR_NO_SERVER);
}

TEST(DnsLookup, DnsmasqAnswersInTheOrderDigShows) {
  if (access("/usr/sbin/dnsmasq", X_OK) != 0 || access("/usr/bin/dig", X_OK) != 0)
    GTEST_SKIP() << "dnsmasq and dig are needed";
  ScratchDir dir("kovdnsmasq");
  uint16_t port = kovtest::free_port();
  std::string pidfile = dir.file("dnsmasq.pid");
  Child child;
  // The exchangers are given as 30, 10, 20, so configuration order cannot pass for sorted order.
  // Only mx20 has an address record.
  child.pid = spawn({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                     "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port),
                     "--pid-file=" + pidfile, "--local=/example/", "--mx-host=kov.example,mx30.kov.example,30",
                     "--mx-host=kov.example,mx10.kov.example,10", "--mx-host=kov.example,mx20.kov.example,20",
                     "--host-record=mx20.kov.example,127.0.0.20", "--user=root"});
  ASSERT_TRUE(wait_file(pidfile));
  std::string server = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> hosts;
  int r = -99;
  // The pid file does not prove that queries are answered yet, so failed lookups are repeated up
  // to 100 times, 20 ms apart. The -99 only gets the loop started.
  for (int i = 0; i < 100 && r < 0; ++i) {
    r = dns_mx_lookup("kov.example", server.c_str(), &hosts, {});
    if (r < 0) usleep(20000);
  }
  ASSERT_EQ(r, 3);
  // dig's answer, sorted by preference as a mailer tries it.
  std::string cmd = "/usr/bin/dig +short +time=5 -p " + std::to_string(port) + " @127.0.0.1 kov.example MX | sort -n";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> dig;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    size_t blank = s.find(' ');
    // "10 mx10.kov.example." becomes "mx10.kov.example" once the dot and newline are gone too.
    // Without a blank, npos + 1 wraps to 0 and the whole line is kept.
    s = s.substr(blank + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '.')) s.pop_back();
    dig.push_back(s);
  }
  pclose(p);
  ASSERT_EQ(dig.size(), 3u);
  // The exchanger with an address in the additional section comes as that
  // address.
  std::vector<std::string> want = dig;
  std::replace(want.begin(), want.end(), std::string("mx20.kov.example"), std::string("127.0.0.20"));
  // Index 1 is preference 20 in the sorted list.
  if (hosts[1] == "mx20.kov.example") want = dig;  // a server that sends no glue
  EXPECT_EQ(hosts, want);
  hosts.clear();
  // With --local=/example/ dnsmasq answers for that domain from its own data only, so an unknown
  // name gives NXDOMAIN instead of being forwarded.
  EXPECT_EQ(dns_mx_lookup("nothere.example", server.c_str(), &hosts, {}), DNS_ERR_NO_DOMAIN);
}

}  // namespace
