// Netmail through the programs: a *.MSG that the tosser leaves in the
// netmail folder for a binkp node leaves as a packet with `kovaline -s`,
// and crashmail at the other side tosses it into its own netmail folder.
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;

constexpr const char* kPassword = "Secret9";

void put16(std::string& s, size_t at, unsigned v) {
  s[at] = char(v & 0xFF);
  s[at + 1] = char((v >> 8) & 0xFF);
}

// A stored *.MSG as a tosser writes it: the 190-byte header (from, to,
// subject, date, the addresses and the attributes at their offsets), then
// the text with CR line ends and a NUL.
std::string stored_msg(const char* from, const char* to, const char* subject, const sys::Addr& o,
                       const sys::Addr& d, unsigned attr, const std::string& text) {
  std::string h(190, '\0');
  std::memcpy(&h[0], from, std::strlen(from));
  std::memcpy(&h[36], to, std::strlen(to));
  std::memcpy(&h[72], subject, std::strlen(subject));
  const char date[] = "27 Dec 26  10:11:12";
  std::memcpy(&h[144], date, sizeof date - 1);
  put16(h, 166, d.node);
  put16(h, 168, o.node);
  put16(h, 172, o.net);
  put16(h, 174, d.net);
  put16(h, 176, d.zone);
  put16(h, 178, o.zone);
  put16(h, 180, d.point);
  put16(h, 182, o.point);
  put16(h, 186, attr);
  char kl[160];
  std::snprintf(kl, sizeof kl, "\x01INTL %u:%u/%u %u:%u/%u\r\x01MSGID: %s 1a2b3c4d\r", d.zone, d.net, d.node,
                o.zone, o.net, o.node, o.short_text().c_str());
  return h + kl + text + std::string(1, '\0');
}

// crashmail, tossing what arrived in `in` into the *.MSG folder `netmail`.
std::string crashmail_prefs(const std::string& dir, const std::string& in, const std::string& netmail) {
  for (const char* d : {"out", "tmp", "pkt", "bad"}) sys::make_dirs(dir + "/" + d);
  sys::make_dirs(netmail);
  std::string prefs = dir + "/crashmail.prefs";
  sys::write(prefs, "NOROUTE\nSYSOP \"Peer Sysop\"\nLOGFILE \"" + dir +
                        "/crashmail.log\"\nLOGLEVEL 3\n"
                        "DUPEFILE \"" +
                        dir + "/dupes\" 200\nDUPEMODE IGNORE\nDEFAULTZONE 2\nINBOUND \"" + in +
                        "\"\nOUTBOUND \"" + dir + "/out\"\nTEMPDIR \"" + dir + "/tmp\"\nCREATEPKTDIR \"" +
                        dir + "/tmp\"\nPACKETDIR \"" + dir + "/pkt\"\nSTATSFILE \"" + dir +
                        "/stats\"\nAKA 2:5020/200\nDOMAIN \"fidonet\"\nNODE 2:5020/100 \"\" \"\"\n"
                        "NETMAIL \"NETMAIL\" 2:5020/200 MSG \"" +
                        netmail + "\"\nAREA \"BAD\" 2:5020/200 MSG \"" + dir + "/bad\"\n");
  return prefs;
}

class NetmailSystem : public sys::SystemTest {};

TEST_F(NetmailSystem, NetmailToABinkpNodeIsTossedByCrashmail) {
  if (!Binkd::installed() || access("/usr/bin/crashmail", X_OK) != 0)
    GTEST_SKIP() << "binkd and crashmail needed";
  Binkd peer(root_, "2:5020/200", "2:5020/100", sys::free_port(), kPassword);
  Node a(root_, "a", {"2:5020/100", "", sys::binkp_peer("binkd peer", "2:5020/200", peer.port(), kPassword)});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(peer.serve());

  constexpr unsigned kPrivate = 0x0001, kLocal = 0x0100;
  std::string text = "Hello over binkp,\rthis is the second line.\r\r--- tosser\r";
  sys::write(a.path("netmail/2.msg"),
             stored_msg("Sysop of a", "Peer Sysop", "Greetings", sys::Addr::parse("2:5020/100"),
                        sys::Addr::parse("2:5020/200"), kPrivate | kLocal, text));
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();

  std::vector<std::string> arrived = sys::names(peer.inbound());
  ASSERT_EQ(arrived.size(), 1u) << a.log() << peer.log();
  EXPECT_TRUE(arrived[0].size() > 4 && arrived[0].compare(arrived[0].size() - 4, 4, ".pkt") == 0)
      << arrived[0];
  // The message left the folder (killed) or is marked sent.
  std::string left = sys::read(a.path("netmail/2.msg"));
  EXPECT_TRUE(left.empty() || (uint8_t(left[186]) & 0x08)) << "a sent netmail is not sent again";

  std::string cm = root_ + "/crashmail", netmail = cm + "/netmail";
  std::string prefs = crashmail_prefs(cm, peer.inbound(), netmail);
  std::string out;
  ASSERT_EQ(sys::run({"/usr/bin/crashmail", "TOSS", "NOSECURITY", "SETTINGS", prefs}, cm, 60000, &out), 0)
      << out;
  std::vector<std::string> tossed;
  for (const std::string& n : sys::names(netmail))
    if (n != "1.msg") tossed.push_back(n);
  ASSERT_EQ(tossed.size(), 1u) << out << sys::read(cm + "/crashmail.log");
  std::string m = sys::read(netmail + "/" + tossed[0]);
  ASSERT_GT(m.size(), 190u);
  EXPECT_STREQ(m.c_str(), "Sysop of a");
  EXPECT_STREQ(m.c_str() + 36, "Peer Sysop");
  EXPECT_STREQ(m.c_str() + 72, "Greetings");
  EXPECT_NE(m.find("Hello over binkp,\rthis is the second line.\r"), std::string::npos) << m.substr(190);
  EXPECT_TRUE(sys::names(cm + "/bad").empty());
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  peer.stop();
}

}  // namespace
