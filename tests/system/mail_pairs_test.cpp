// The mail road through the programs, with one exim + dovecot for the
// suite. Every dialect and encoding the configuration builder accepts:
// node A queues files of 0 B, 1 B and 1 MB, and one that goes out in
// several mails or segments, for one peer per pair; `kovaline -s` sends
// them through exim, node B fetches them from dovecot with `kovaline -f`
// and decodes them. And the mails other programs make (mpack, uuencode,
// shar, swaks, quoted-printable, 8bit, names in RFC 2231 and 2047 forms),
// put into B's mailbox. Every file arrives identical, nothing is set
// aside, nothing stays behind.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/system/mail_support.h"

namespace {

using sys::Node;

using MailRoad = mailsys::ChainSuite<mailsys::plain_chain>;

struct Pair {
  const char* label;
  int dialect;
  const char* encoding;
  unsigned part_limit;  // lines per mail (plain, FIDS) or segment bytes
};

TEST_F(MailRoad, EveryAcceptedPairRoundTrips) {
  const Pair pairs[] = {
      {"plain base64", 0, "encoding = 0", 300},   {"plain UUE", 0, "encoding = 1", 300},
      {"plain XXE", 0, "encoding = 2", 300},      {"plain base-85", 0, "base85 = true", 300},
      {"SEAT base64", 1, "encoding = 0", 16200},  {"SEAT UUE", 1, "encoding = 1", 16200},
      {"SEAT XXE", 1, "encoding = 2", 16200},     {"SEAT base-85", 1, "base85 = true", 16200},
      {"FIDS base64", 2, "encoding = 0", 300},    {"FIDS UUE", 2, "encoding = 1", 300},
      {"FIDS XXE", 2, "encoding = 2", 300},       {"FIDS base-85", 2, "base85 = true", 300},
      {"ALLFIX UUE", 3, "encoding = 1", 16200},   {"TransX base-86", 4, "encoding = 3", 16200},
  };
  // For each pair a peer that takes whole mails and one that takes parts,
  // all reached at nodeb@kov.test.
  std::string peers;
  size_t n = sizeof pairs / sizeof pairs[0];
  for (size_t i = 0; i < n; ++i) {
    for (int cut = 0; cut < 2; ++cut) {
      mailsys::Peer p;
      p.name = std::string(pairs[i].label) + (cut ? " in parts" : "");
      p.addr = "2:5020/" + std::to_string(300 + 100 * cut + int(i));
      p.user = "nodeb";
      p.dialect = pairs[i].dialect;
      p.encoding = pairs[i].encoding;
      p.part_limit = cut ? pairs[i].part_limit : 0;
      peers += mailsys::peer(p);
    }
  }
  Node a(root_, "a", {"2:5020/100", "", mailsys::account("nodea", chain_) + peers});
  mailsys::Peer from_a;
  from_a.name = "Node A";
  from_a.addr = "2:5020/100";
  from_a.user = "nodea";
  from_a.dialect = 1;
  Node b(root_, "b", {"2:5020/200", "", mailsys::account("nodeb", chain_) + mailsys::peer(from_a)});
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();

  struct Sent {
    std::string name, data;
  };
  std::vector<Sent> sent;
  for (size_t i = 0; i < n; ++i) {
    char tag[8];
    std::snprintf(tag, sizeof tag, "p%02zu", i);
    std::string whole = "2:5020/" + std::to_string(300 + int(i));
    std::string parts = "2:5020/" + std::to_string(400 + int(i));
    const std::pair<const char*, size_t> sizes[] = {{"z", 0}, {"o", 1}, {"m", 1 << 20}};
    for (const auto& sz : sizes) {
      Sent s{std::string(tag) + sz.first + ".bin", sys::random_data(sz.second, unsigned(i * 7 + sz.second))};
      a.queue_file(whole, s.name, s.data);
      sent.push_back(s);
    }
    Sent c{std::string(tag) + "c.bin", sys::random_data(40000, unsigned(i + 1000))};
    a.queue_file(parts, c.name, c.data);
    sent.push_back(c);
  }

  ASSERT_EQ(a.run({"-s"}, 120000), 0) << a.output();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_FALSE(sys::exists(a.flow_path("2:5020/" + std::to_string(300 + int(i))))) << pairs[i].label << a.log();
    EXPECT_FALSE(sys::exists(a.flow_path("2:5020/" + std::to_string(400 + int(i))))) << pairs[i].label << a.log();
  }
  EXPECT_GE(chain_.delivered("nodeb"), sent.size()) << chain_.logs();

  ASSERT_EQ(b.run({"-f"}, 120000), 0) << b.output();
  for (const Sent& s : sent) {
    EXPECT_TRUE(sys::holds(b.path("inbound/" + s.name), s.data) || sys::holds(b.path("secure/" + s.name), s.data))
        << s.name;
  }
  EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty()) << "every fetched mail is deleted on the server";
  EXPECT_FALSE(sys::exists(b.path("queue/bad"))) << b.log();
  EXPECT_EQ(b.log_count("Received: " + std::to_string(sent.size()) + " files"), 1) << b.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// SEAT mails that prove their sender: the Ftn-Auth line holds the MD5 of
// the session password and the file. Node B takes the file of the node
// whose password matches into the secure inbound; the same mail made with
// another password proves nothing and goes to the normal inbound.
TEST_F(MailRoad, FtnAuthProvesTheSender) {
  auto secret = [](std::string node, const std::string& password) {
    size_t at = node.find("send_kind");
    if (at == std::string::npos) at = node.find("fetch_kind");
    at = node.find('\n', at) + 1;
    return node.insert(at, "secure = true\n[node.secrets]\nsession_password = \"" + password + "\"\n");
  };
  mailsys::Peer to_b;
  to_b.name = "Node B";
  to_b.addr = "2:5020/200";
  to_b.user = "nodeb";
  to_b.dialect = 1;
  to_b.encoding = "encoding = 0\nftn_auth = true";
  mailsys::Peer from_a;
  from_a.name = "Node A";
  from_a.addr = "2:5020/100";
  from_a.user = "nodea";
  from_a.dialect = 1;
  Node b(root_, "b", {"2:5020/200", "", mailsys::account("nodeb", chain_) + secret(mailsys::peer(from_a), "s3cret")});
  ASSERT_TRUE(b.ok()) << b.error();
  const struct {
    const char* node;
    const char* password;
    const char* file;
    const char* lands;
  } cases[] = {{"a", "s3cret", "proven.bin", "secure/"}, {"forger", "guessed", "forged.bin", "inbound/"}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Node a(root_, c.node, {"2:5020/100", "", mailsys::account("nodea", chain_) + secret(mailsys::peer(to_b), c.password)});
    ASSERT_TRUE(a.ok()) << a.error();
    std::string data = sys::random_data(200000, unsigned(40 + k++));
    a.queue_file("2:5020/200", c.file, data);
    ASSERT_EQ(a.run({"-s"}), 0) << a.output();
    EXPECT_FALSE(sys::exists(a.flow_path("2:5020/200"))) << a.log();
    ASSERT_TRUE(sys::wait_until([&] { return mailsys::mails(chain_, "nodeb").size() == 1; }, 20000)) << chain_.logs();
    EXPECT_NE(sys::read(mailsys::mails(chain_, "nodeb")[0]).find("\nFtn-Auth: "), std::string::npos);
    ASSERT_EQ(b.run({"-f"}), 0) << b.output();
    EXPECT_TRUE(sys::holds(b.path(std::string(c.lands) + c.file), data)) << b.log();
    EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty()) << b.log();
  }
  EXPECT_EQ(sys::names(b.path("secure")), std::vector<std::string>{"proven.bin"});
  EXPECT_EQ(sys::names(b.path("inbound")), std::vector<std::string>{"forged.bin"});
  EXPECT_FALSE(sys::exists(b.path("queue/bad"))) << b.log();
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

// Pairs the receiving side cannot read: `kovconf build` refuses them with
// an error naming the keys, and a nodes.kov that holds one anyway (written
// by an older builder) is warned of as kovaline loads it.
class MailConf : public sys::SystemTest {};

TEST_F(MailConf, UnreadablePairsAreRefusedAndWarnedOf) {
  kovtest::MailChain none;  // nothing is sent: only the ports' text is needed
  struct Refused {
    int dialect;
    const char* encoding;
    const char* keys;
  } refused[] = {
      {0, "encoding = 3", "send_link.dialect = 0 (plain) with node[1].send_link.encoding = 3 (base-86)"},
      {1, "encoding = 3", "send_link.dialect = 1 (SEAT) with node[1].send_link.encoding = 3 (base-86)"},
      {3, "encoding = 0", "send_link.dialect = 3 (ALLFIX) with node[1].send_link.encoding = 0 (base64)"},
      {3, "base85 = true", "send_link.dialect = 3 (ALLFIX) with node[1].send_link.base85 = true (base-85)"},
      {4, "encoding = 1", "send_link.dialect = 4 (TransX) with node[1].send_link.encoding = 1 (UUE)"},
  };
  int k = 0;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.keys);
    mailsys::Peer p;
    p.name = "Peer";
    p.addr = "2:5020/300";
    p.user = "nodeb";
    p.dialect = r.dialect;
    p.encoding = r.encoding;
    Node n(root_, "r" + std::to_string(k++), {"2:5020/100", "", mailsys::peer(p) + mailsys::account("nodea", none)});
    EXPECT_FALSE(n.ok());
    EXPECT_NE(n.error().find(r.keys), std::string::npos) << n.error();
  }

  // Built as SEAT with UUE, then the style byte of the link turned into
  // SEAT with base-86 the way an old nodes.kov may hold it.
  mailsys::Peer p;
  p.name = "Old Peer";
  p.addr = "2:5020/300";
  p.user = "nodeb";
  p.dialect = 1;
  p.encoding = "encoding = 1";
  p.address = "old-link@kov.test";
  Node n(root_, "old", {"2:5020/100", "", mailsys::account("nodea", none) + mailsys::peer(p)});
  ASSERT_TRUE(n.ok()) << n.error();
  std::string nodes = sys::read(n.path("nodes.kov"));
  size_t at = nodes.find(p.address);
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 3u);
  ASSERT_EQ(uint8_t(nodes[at - 3]), 0x0a) << "style: SEAT, UUE";
  nodes[at - 3] = char(0x0e);
  sys::write(n.path("nodes.kov"), nodes);
  n.run({"-s"});
  EXPECT_EQ(n.log_count("Node Old Peer: mail dialect 1 with encoding base-86 cannot be read by the receiving side"), 1)
      << n.output() << n.log();
}

// Runs a shell command in dir; its standard output in dir/out.
int shell(const std::string& dir, const std::string& cmd) {
  return std::system(("cd '" + dir + "' && (" + cmd + ") > out 2>/dev/null").c_str());
}

std::string b64(const std::string& data) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = unsigned(uint8_t(data[i])) << 16 | unsigned(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = unsigned(uint8_t(data[i])) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = unsigned(uint8_t(data[i])) << 16 | unsigned(uint8_t(data[i + 1])) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  std::string lines;
  for (size_t k = 0; k < out.size(); k += 76) lines += out.substr(k, 76) + "\n";
  return lines;
}

// A mail with one attachment under the given part headers.
std::string attachment_mail(const std::string& tag, const std::string& part_headers, const std::string& body) {
  return "From: Tester <tester@tools.test>\nTo: nodeb@kov.test\nSubject: " + tag + "\nMessage-ID: <" + tag +
         "@tools.test>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b-" + tag +
         "\"\n\n--b-" + tag + "\nContent-Type: text/plain\n\nThe file.\n--b-" + tag + "\n" + part_headers +
         "\n" + body + "\n--b-" + tag + "--\n";
}

TEST_F(MailRoad, MailsOfOtherProgramsDecode) {
  std::string tools = root_ + "/tools";
  sys::make_dirs(tools);
  Node b(root_, "b",
         {"2:5020/200", "", mailsys::account("nodeb", chain_) + mailsys::foreign_peer("Tools", "2:5020/900", "@tools.test")});
  ASSERT_TRUE(b.ok()) << b.error();
  std::map<std::string, std::string> want;  // the name in the inbound: the data
  const std::string head = "From: Tester <tester@tools.test>\nTo: nodeb@kov.test\n";

  // mpack: one mail, and one cut into pieces that arrive last first.
  want["mp1.bin"] = sys::random_data(30000, 1);
  sys::write(tools + "/mp1.bin", want["mp1.bin"]);
  ASSERT_EQ(shell(tools, "mpack -s one -o one.eml mp1.bin"), 0);
  mailsys::deliver(chain_, "nodeb", head + sys::read(tools + "/one.eml"));
  want["mp2.bin"] = sys::random_data(70000, 2);
  sys::write(tools + "/mp2.bin", want["mp2.bin"]);
  ASSERT_EQ(shell(tools, "mpack -s split -m 20000 -o piece mp2.bin"), 0);
  std::vector<std::string> pieces;
  for (const std::string& f : sys::names(tools))
    if (f.rfind("piece.", 0) == 0) pieces.push_back(f);
  ASSERT_GE(pieces.size(), 3u);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
    mailsys::deliver(chain_, "nodeb", head + sys::read(tools + "/" + *it));

  // uuencode pasted into a body, and a shell archive.
  want["uu.bin"] = sys::random_data(10000, 3);
  sys::write(tools + "/uu.bin", want["uu.bin"]);
  ASSERT_EQ(shell(tools, "uuencode uu.bin uu.bin"), 0);
  mailsys::deliver(chain_, "nodeb", head + "Subject: uu\n\nHere it is:\n\n" + sys::read(tools + "/out") + "\nBye.\n");
  want["shar.bin"] = sys::random_data(8000, 4);
  sys::write(tools + "/shar.bin", want["shar.bin"]);
  ASSERT_EQ(shell(tools, "shar shar.bin"), 0);
  mailsys::deliver(chain_, "nodeb", head + "Subject: shar\n\n" + sys::read(tools + "/out"));

  // swaks, through exim.
  want["sw.bin"] = sys::random_data(20000, 5);
  sys::write(tools + "/sw.bin", want["sw.bin"]);
  ASSERT_EQ(shell(tools, "swaks --server 127.0.0.1:" + std::to_string(chain_.smtp_port) +
                             " --to nodeb@kov.test --from tester@tools.test --attach-type application/octet-stream"
                             " --attach sw.bin"),
            0);

  // Quoted-printable binary data with soft line breaks, by an encoder of
  // python's.
  want["qp.bin"] = sys::random_data(6000, 6);
  sys::write(tools + "/qp.bin", want["qp.bin"]);
  ASSERT_EQ(shell(tools, "python3 -c \"import sys\nd=open('qp.bin','rb').read()\nl=''\nfor b in d:\n"
                         " c=chr(b) if 33<=b<=126 and b!=61 else '=%02X'%b\n if len(l)+len(c)>75:\n"
                         "  sys.stdout.write(l+'=\\n'); l=''\n l+=c\nsys.stdout.write(l+'\\n')\""),
            0);
  std::string qp = sys::read(tools + "/out");
  qp.pop_back();  // the line end before the boundary belongs to it
  mailsys::deliver(chain_, "nodeb",
                   attachment_mail("qp", "Content-Type: application/octet-stream; name=\"qp.bin\"\n"
                                         "Content-Transfer-Encoding: quoted-printable\n",
                                   qp));

  // 8bit: lines of 2000 characters with NULs, CR LF line ends.
  std::string eight;
  for (int i = 0; i < 20; ++i) {
    std::string line = sys::random_data(2000, unsigned(100 + i));
    for (char& c : line)
      if (c == '\r' || c == '\n') c = 'x';
    line[7] = '\0';
    eight += line + "\r\n";
  }
  want["eight.dat"] = eight;
  std::string eight_mail = attachment_mail(
      "eight", "Content-Type: application/octet-stream\nContent-Transfer-Encoding: 8bit\n"
               "Content-Disposition: attachment; filename=\"eight.dat\"\n", eight);
  // The whole mail with CR LF line ends, as it came over SMTP.
  std::string crlf;
  for (size_t i = 0; i < eight_mail.size(); ++i) {
    if (eight_mail[i] == '\n' && (i == 0 || eight_mail[i - 1] != '\r')) crlf += '\r';
    crlf += eight_mail[i];
  }
  mailsys::deliver(chain_, "nodeb", crlf);

  // Names: RFC 2231 with continuations and UTF-8, RFC 2047, the
  // Content-Type fallback, one of 100 characters, one that climbs out.
  struct Named {
    std::string name, headers;
  };
  std::string long_name = std::string(100, 'l') + ".tar.gz";
  const Named named[] = {
      {"r__sum___final.bin", "Content-Disposition: attachment; filename*0*=UTF-8''r%C3%A9sum%C3%A9;\n"
                             " filename*1*=%20final.bin\n"},
      {"report_2026.zip", "Content-Disposition: attachment; filename=\"=?UTF-8?B?cmVwb3J0IDIwMjYuemlw?=\"\n"},
      {"fallback.bin", "Content-Disposition: attachment\n"},
      {long_name.substr(0, 61) + ".gz", "Content-Disposition: attachment; filename=\"" + long_name + "\"\n"},
      {"_-.-up.bin", "Content-Disposition: attachment; filename=\"../../up.bin\"\n"},
  };
  int k = 0;
  for (const Named& n : named) {
    std::string data = sys::random_data(3000, unsigned(200 + k));
    want[n.name] = data;
    mailsys::deliver(chain_, "nodeb",
                     attachment_mail("name" + std::to_string(k++),
                                     "Content-Type: application/octet-stream; name=\"fallback.bin\"\n"
                                     "Content-Transfer-Encoding: base64\n" + n.headers,
                                     b64(data)));
  }

  // Nested multiparts.
  want["nest.bin"] = sys::random_data(4000, 7);
  mailsys::deliver(chain_, "nodeb",
                   head + "Subject: nested\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=outer\n\n"
                          "--outer\nContent-Type: multipart/alternative; boundary=inner\n\n--inner\n"
                          "Content-Type: text/plain\n\nplain\n--inner\nContent-Type: text/html\n\n<p>html</p>\n"
                          "--inner--\n--outer\nContent-Type: application/octet-stream; name=nest.bin\n"
                          "Content-Transfer-Encoding: base64\n\n" + b64(want["nest.bin"]) + "--outer--\n");

  // Everything but the pieces is one mail a file; swaks went through exim.
  size_t expected = pieces.size() + want.size() - 1;
  EXPECT_TRUE(sys::wait_until([&] { return mailsys::mails(chain_, "nodeb").size() >= expected; }, 20000))
      << chain_.logs();
  ASSERT_EQ(b.run({"-f"}, 60000), 0) << b.output();
  for (const auto& [name, data] : want) EXPECT_TRUE(sys::holds(b.path("inbound/" + name), data)) << name << b.log();
  std::vector<std::string> arrived = sys::names(b.path("inbound"));
  EXPECT_EQ(arrived.size(), want.size()) << b.log();
  EXPECT_TRUE(mailsys::mails(chain_, "nodeb").empty()) << b.log();
  EXPECT_FALSE(sys::exists(b.path("queue/bad"))) << b.log();
  // The joined pieces were taken as the files they carry, not as a mail
  // for the gateway, and nothing of them waits in the queue to be joined
  // again by the next fetch.
  EXPECT_EQ(b.log_count("handed to the gateway"), 0) << b.log();
  for (const std::string& f : sys::names(b.path("queue")))
    EXPECT_FALSE(f.size() > 3 && f.compare(f.size() - 3, 3, ".in") == 0) << f << b.log();
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

}  // namespace
