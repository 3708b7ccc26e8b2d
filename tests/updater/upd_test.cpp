#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include "core/cfg_general.h"
#include "core/cfg_rules.h"
#include "core/cipher.h"
#include "core/fio.h"
#include "tests/updater/upd_support.h"
#include "updater/upd_chain.h"
#include "updater/upd_file.h"
#include "updater/upd_gateway.h"
#include "updater/upd_general.h"

using updt::InDir;
using updt::OldAccount;

namespace {

std::string head(const std::string& s, size_t n = 3) { return s.substr(0, n); }

// The version general.kov carries after a run.
std::pair<unsigned, unsigned> general_version() {
  uint16_t v = 0, stored = 0;
  uint8_t b = 0;
  EXPECT_TRUE(upd_read_version("general.kov", &v, &b, &stored));
  return {v, b};
}

unsigned mode_of(const char* name) {
  struct stat st {};
  ::stat(name, &st);
  return st.st_mode & 0777;
}

// A 2.23 set: a POP3 account with a 50-character SMTP host, one item with a
// text and a rule, gateway strings; an mbox account; an ftpserv.kov.
void write_v223_set(uint16_t version = 0x0217, uint8_t beta = 0) {
  OldAccount pop;
  pop.text(0, "isp");
  pop.text(40, "fido");
  pop.text(80, "kov.test");
  pop.text(140, std::string(40, 'h'));  // the host fills its 40 bytes
  pop.text(200, "pop.kov.test");
  pop.text(260, "popuser");
  pop.text(300, "poppass");
  pop.bytes[330] = 0x09;  // periodic re-login, POP before SMTP
  pop.bytes[331] = 15;
  pop.bytes[332] = MAT_POP3 | MA_TYPE_FETCHED | MA_TYPE_GATEWAY;
  pop.bytes[333] = 0x04;
  pop.bytes[334] = MA_FLAGS2_TEXT_B;
  pop.bytes[335] = 1;
  std::string rule(51, '\0');
  rule[0] = 2;  // Subject
  std::memcpy(&rule[1], "*hello*", 7);
  pop.tail = std::string("\x0a\x07", 2) + "text one" + std::string(1, '\0') + rule + "gate a" +
             std::string(1, '\0') + "gate b" + std::string(1, '\0');
  OldAccount mbox;
  mbox.text(0, "local");
  mbox.text(140, "/var/mail/fido");
  mbox.text(220, "relay.kov.test");
  mbox.text(280, "old bytes that 2.24 gives the second server's user");
  mbox.bytes[332] = MAT_MBOX;
  updt::write("general.kov", updt::general_kov(version, beta, {pop, mbox}));
  updt::write("nodes.kov", updt::nodes_kov(version, beta));
}

// The names of the files that are missing, extra or different.
std::string differ(const std::vector<std::pair<std::string, std::string>>& got,
                   const std::vector<std::pair<std::string, std::string>>& want) {
  std::map<std::string, std::string> g(got.begin(), got.end()), w(want.begin(), want.end());
  std::string out;
  for (auto& [name, data] : w)
    if (!g.count(name)) out += name + " missing; ";
    else if (g[name] != data) out += name + " differs; ";
  for (auto& [name, data] : g)
    if (!w.count(name)) out += name + " extra; ";
  return out;
}

}  // namespace

TEST(UpdScrambler, KnownVersionHeadersDescramble) {
  struct Case {
    const char* stored;
    unsigned version, beta;
  } cases[] = {{"\x4B\xDF\x04", 0x0218, 0}, {"\x52\xDC\x04", 0x0101, 0}, {"\x40\xDC\x04", 0x0113, 0}};
  for (const Case& c : cases) {
    InDir d;
    updt::write("general.kov", std::string(c.stored, 3));
    uint16_t v = 0, stored = 0;
    uint8_t b = 9;
    ASSERT_TRUE(upd_read_version("general.kov", &v, &b, &stored));
    EXPECT_EQ(v, c.version) << c.stored;
    EXPECT_EQ(b, c.beta);
  }
}

TEST(UpdDriver, MissingGeneralAndRpm) {
  InDir d;
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* text;
  } cases[] = {
      {{}, 1, "couldn't locate GENERAL.KOV"},
      {{"-rpm"}, 0, "Assuming this is a fresh install."},
      {{"-RPM"}, 0, "Assuming this is a fresh install."},
      {{"-rpm", "x"}, 1, "couldn't locate GENERAL.KOV"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(updt::run_child(c.args, 0, &err), c.rc) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(err.find("Kovaline update program for version 2.24 beta 0.\n"), 0u) << err;
  }
  EXPECT_TRUE(updt::files(d.path()).empty());
}

// Files the program cannot bring up to date are refused and left as they
// are, without backups.
TEST(UpdDriver, RefusedVersionsChangeNothing) {
  struct Case {
    std::string general;
    const char* text;
  } cases[] = {
      {std::string("\x63\x00\x00", 3), "0.99 or lower"},                      // stored word 99
      {updt::general_kov(0x0062, 0, {}), "0.99 or lower"},                    // 0.98
      {updt::general_kov(0x020A, 0, {}), "cannot update to 2.24 beta 0"},     // 2.10: no release
      {updt::general_kov(0x0105, 0, {}, 2215), "cannot update to 2.24 beta 0"},  // 1.05: no release
      {updt::general_kov(0x0219, 0, {}), "newer than this program"},
      {updt::general_kov(0x0218, 1, {}), "newer than this program"},
      {std::string("\x4B\xDF", 2), "too short"},
  };
  for (const Case& c : cases) {
    InDir d;
    updt::write("general.kov", c.general);
    updt::write("nodes.kov", updt::nodes_kov(0x0217, 0));
    auto before = updt::files(d.path());
    std::string err;
    EXPECT_EQ(updt::run_child({}, 0, &err), 1) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(updt::files(d.path()), before) << err;
  }
}

TEST(UpdDriver, CurrentFilesOnlyGetBackups) {
  InDir d;
  updt::write("general.kov", updt::general_kov(0x0218, 0, {}));
  updt::write("nodes.kov", updt::nodes_kov(0x0218, 0));
  updt::write("mail.kov", "mail");
  std::string gen = updt::read("general.kov"), nodes = updt::read("nodes.kov");
  EXPECT_EQ(head(gen), "\x4B\xDF\x04");
  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_NE(err.find("Setup data on disk came from build 2.24/0!\nBacking up your *.KOV files...\nUpgrading...\n"
                     "Done.\nUpdate completed.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(updt::read("general.kov"), gen);
  EXPECT_EQ(updt::read("general.bak"), gen);
  EXPECT_EQ(updt::read("nodes.bak"), nodes);
  EXPECT_EQ(updt::read("mail.bak"), "mail");
  EXPECT_EQ(mode_of("general.bak"), 0600u);
  EXPECT_EQ(mode_of("mail.bak"), 0600u);
  EXPECT_FALSE(upd_exists("kovupdate.run"));
}

TEST(UpdDriver, ForcedStampChangesOnlyTheVersions) {
  InDir d;
  write_v223_set(0x0215, 0);  // 2.21
  std::string gen = updt::read("general.kov"), nodes = updt::read("nodes.kov");
  std::string err;
  ASSERT_EQ(updt::run_child({"-F"}, 0, &err), 0) << err;
  EXPECT_NE(err.find("Forced version number stamp.\n"), std::string::npos) << err;
  EXPECT_EQ(general_version(), std::make_pair(0x0218u, 0u));
  std::string g2 = updt::read("general.kov"), n2 = updt::read("nodes.kov");
  EXPECT_EQ(head(g2), "\x4B\xDF\x04");
  EXPECT_EQ(g2.substr(3), gen.substr(3));
  EXPECT_EQ(n2, std::string("\x18\x02\x00", 3) + nodes.substr(3));
  EXPECT_EQ(updt::read("general.bak"), gen);
}

// The chain table: every version with a row leads to the current one, the
// gaps have none.
TEST(UpdChain, RowsLeadToTheCurrentVersion) {
  struct Case {
    uint16_t v;
    uint8_t b;
    bool complete;
  } cases[] = {{0x0217, 0, true},  {0x0216, 0, true},  {0x0215, 7, true}, {0x0214, 0, true}, {0x0214, 1, true},
               {0x0214, 2, true},  {0x0213, 0, true}, {0x0213, 1, true}, {0x0213, 2, true}, {0x0213, 3, true},  {0x0213, 9, true}, {0x0218, 0, true}, {0x0201, 0, true}, {0x0201, 1, true},
               {0x0203, 0, true}, {0x0113, 0, true}, {0x0112, 0, true}, {0x0101, 0, true}, {0x0100, 0, true},
               {0x020A, 0, false},
               {0x0105, 0, false}, {0x010D, 0, false}, {0x0063, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(upd_chain_complete(c.v, c.b), c.complete) << std::hex << c.v << " " << int(c.b);
}

TEST(UpdRule, OldRulesInThePresentLayout) {
  struct Case {
    uint8_t old_flags;
    const char* pattern;
    uint8_t new_flags;
    std::string text;  // the 50 text bytes, NULs included, up to the last non-NUL
  } cases[] = {
      {0x00, "fido@*", 0x01, "fido@*"},
      {0x01, "*@kov.test", 0x00, "*@kov.test"},
      {0x0A, "hello", 0x0A, "hello"},                       // Subject, bit 3 kept
      {0x3C, "relay", 0x6B, std::string("Received:\0relay", 15)},  // bits 4-5 to 5-6
      {0x03, "<>", 0x03, std::string("Return-Path:\0<>", 15)},
      {0x05, "Kov", 0x03, std::string("Organization:\0Kov", 17)},
      {0x06, "x@y", 0x03, std::string("Reply-To:\0x@y", 13)},
  };
  for (const Case& c : cases) {
    uint8_t old[51] = {};
    old[0] = c.old_flags;
    std::memcpy(old + 1, c.pattern, std::strlen(c.pattern));
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    ASSERT_TRUE(upd_convert_rule(out, old));
    std::fclose(out);
    ASSERT_EQ(len, 51u);
    EXPECT_EQ(uint8_t(buf[0]), c.new_flags) << c.pattern;
    std::string text(buf + 1, 50);
    text.erase(text.find_last_not_of('\0') + 1);
    EXPECT_EQ(text, c.text);
    std::free(buf);
  }
  // A long pattern behind a header name is cut so that the field ends with a NUL.
  uint8_t old[51];
  old[0] = 0x03;
  std::memset(old + 1, 'p', 50);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ASSERT_TRUE(upd_convert_rule(out, old));
  std::fclose(out);
  EXPECT_EQ(std::string(buf + 1, 13), std::string("Return-Path:\0", 13));
  EXPECT_EQ(std::string(buf + 14, 36), std::string(36, 'p'));
  EXPECT_EQ(buf[50], '\0');
  std::free(buf);
}

// A 2.23 set loads, after the update, through the mailer's own reader.
TEST(UpdSteps, AccountsOf223LoadAsCurrent) {
  InDir d;
  write_v223_set();
  std::string ftp(1031, 'f');
  updt::write("ftpserv.kov", ftp + "users");
  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_EQ(general_version(), std::make_pair(0x0218u, 0u));
  EXPECT_EQ(updt::read("nodes.kov"), updt::nodes_kov(0x0218, 0));
  EXPECT_EQ(updt::read("ftpserv.kov"), ftp + std::string(3, '\0') + "users");
  EXPECT_EQ(mode_of("general.kov"), 0600u);

  FileHandle* f = fio_open("general.kov", "rb");
  ASSERT_NE(f, nullptr);
  std::string perr;
  ASSERT_EQ(cfg_general_parse(f, &perr), CFG_OK) << perr;
  fio_close(f);
  ASSERT_EQ(g_cfg.account_count, 2);
  EXPECT_STREQ(g_cfg.sysop_name, "Old Sysop");
  const MailAccount& a = g_cfg.accounts[0];
  EXPECT_STREQ(a.name, "isp");
  EXPECT_EQ(std::string(a.smtp_host), std::string(40, 'h'));
  EXPECT_STREQ(a.smtp_user, "");
  EXPECT_STREQ(a.smtp_password, "");
  EXPECT_STREQ(a.pop3_host, "pop.kov.test");
  EXPECT_STREQ(a.pop3_user, "popuser");
  EXPECT_STREQ(a.pop3_password, "poppass");
  EXPECT_EQ(a.pop_flags, 0x09);
  EXPECT_EQ(a.relogin_minutes, 15);
  EXPECT_EQ(a.accept, 0x04);
  ASSERT_EQ(a.item_count, 1);
  EXPECT_STREQ(a.items[0].text, "text one");
  ASSERT_NE(a.items[0].rules, nullptr);
  EXPECT_STREQ(a.items[0].rules[0].text, "*hello*");
  EXPECT_STREQ(a.text_a, "gate a");
  EXPECT_STREQ(a.text_b, "gate b");
  const MailAccount& m = g_cfg.accounts[1];
  EXPECT_STREQ(m.name, "local");
  EXPECT_STREQ(m.dir, "/var/mail/fido");
  EXPECT_STREQ(m.smtp2_host, "relay.kov.test");
  EXPECT_STREQ(m.smtp2_user, "");
  EXPECT_STREQ(m.smtp2_password, "");
  cfg_general_free();
}

TEST(UpdSteps, FtpServerHeaderGrowsThroughBothSteps) {
  InDir d;
  write_v223_set(0x0214, 0);  // 2.20 beta 0
  std::string ftp(1027, 'f');
  updt::write("ftpserv.kov", ftp + "rest");
  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_EQ(updt::read("ftpserv.kov"), ftp + std::string(7, '\0') + "rest");
  EXPECT_EQ(updt::read("ftpserv.bak"), ftp + "rest");
}

// A run killed at any point where files change, run again, ends with the
// same files as a run that was never stopped, the backups included.
TEST(UpdCrash, StoppedAnywhereThenRunAgainGivesTheSameFiles) {
  std::vector<std::pair<std::string, std::string>> want;
  {
    InDir d;
    write_v223_set(0x0214, 0);
    updt::write("ftpserv.kov", std::string(1027, 'f'));
    ASSERT_EQ(updt::run_child({}), 0);
    want = updt::files(d.path());
  }
  unsigned crashed = 0;
  for (unsigned at = 1; at < 200; ++at) {
    InDir d;
    write_v223_set(0x0214, 0);
    updt::write("ftpserv.kov", std::string(1027, 'f'));
    int rc = updt::run_child({}, at);
    if (rc == 0) break;
    ASSERT_EQ(rc, -SIGKILL) << at;
    ++crashed;
    // Stopped twice: the second run is killed at the same point of its own.
    std::string err;
    rc = at % 3 == 0 ? updt::run_child({}, at, &err) : -SIGKILL;
    if (rc != 0) {
      ASSERT_EQ(updt::run_child({}, 0, &err), 0) << at << err;
    }
    EXPECT_EQ(differ(updt::files(d.path()), want), "") << "stopped at point " << at << "\n" << err;
  }
  EXPECT_GT(crashed, 10u);
}

namespace {

struct Bytes {
  std::string s;
  Bytes& raw(const std::string& b) { s += b; return *this; }
  Bytes& zeros(size_t n) { s.append(n, '\0'); return *this; }
  Bytes& str(const std::string& t) { s += t; s.push_back('\0'); return *this; }
  Bytes& u16(uint16_t v) { s.push_back(char(v & 0xFF)); s.push_back(char(v >> 8)); return *this; }
  Bytes& u32(uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i))); return *this; }
  void put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i)); }
  uint32_t size() const { return uint32_t(s.size()); }
};

// An entry's fixed bytes: the chain slot, then bytes 4.. as given.
std::string entry_bytes(size_t size, uint8_t kind_byte, char fill) {
  std::string e(size, fill);
  e.replace(0, 4, std::string(4, '\0'));
  e[5] = char(kind_byte);
  return e;
}

}  // namespace

// A 2.19 gateway.kov: a mailing-list entry whose members lie in the file in
// the other order, and a kind-7 entry; the chains are rewritten for the new
// file, the entries and the kind-7 record grow, the header moves.
TEST(UpdSteps, Gateway219BecomesThePresentLayout) {
  InDir d;
  write_v223_set(0x0213, 0);
  std::string list(54, 'L');
  list.replace(0, 4, std::string(4, '\0'));
  list[4] = 2;
  list[5] = 0;
  list[53] = 0x10;  // nine strings
  Bytes old;
  old.u16(1).u16(2).zeros(1).raw("\x01").raw("\x4F").raw("\x01\x01").raw(std::string(45, 'h'));
  old.raw("\x83").zeros(4);  // flags at 54, four bytes 2.19 added
  ASSERT_EQ(old.size(), 59u);
  old.raw(std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10));
  old.raw(std::string("\x01\0\0\0\x02", 5)).raw(std::string("\x01\0\0\0\x01", 5)).str("To:").str("From:");
  old.raw(std::string(593, 'N'));
  size_t e1 = old.size();
  old.raw(entry_bytes(34, 0x05, 'a'));
  for (int i = 0; i < 7; ++i) old.str("s" + std::to_string(i));
  size_t l1 = old.size();
  old.raw(list);
  for (int i = 0; i < 9; ++i) old.str("l" + std::to_string(i));
  size_t m2 = old.size();  // the second member first
  old.raw(std::string(4, '\0') + std::string(21, 'B')).str("bob").str("b@kov.test");
  size_t m1 = old.size();
  old.raw(std::string(4, '\0') + std::string(21, 'A')).str("ann").str("a@kov.test");
  size_t e2 = old.size();
  old.raw(entry_bytes(34, 0x87, 'b'));
  for (int i = 0; i < 7; ++i) old.str("t" + std::to_string(i));
  old.raw("\x01\x02\x03\x04\x05").str("x1").str("x2");
  old.put32(e1, uint32_t(e2));
  old.put32(l1, uint32_t(m1));
  old.put32(m1, uint32_t(m2));
  updt::write("gateway.kov", old.s);

  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_NE(err.find("Version 2.19 beta 0 to 2.20 beta 0... \n"), std::string::npos) << err;

  Bytes want;
  want.u16(1).u16(2).zeros(1).zeros(1).raw("\x01").raw("\x4F").raw("\x01\x01").raw(std::string(45, 'h'));
  want.raw("\x06").zeros(4).zeros(11);  // flags at 55; 60-69 zero and an empty news_sender
  ASSERT_EQ(want.size(), 71u);
  want.raw(std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10));
  want.raw(std::string("\x01\0\0\0\x02", 5)).raw(std::string("\x01\0\0\0\x01", 5)).str("To:").str("From:");
  want.raw(std::string(593, 'N'));
  size_t w1 = want.size();
  std::string n1 = entry_bytes(34, 0x05, 'a');
  n1.insert(7, 1, '\x02');  // flags2: bit 7 of byte 5 clear
  want.raw(n1);
  for (int i = 0; i < 7; ++i) want.str("s" + std::to_string(i));
  want.zeros(1);  // origin
  size_t wl = want.size();
  want.raw(list);
  for (int i = 0; i < 9; ++i) want.str("l" + std::to_string(i));
  size_t wm1 = want.size();
  want.raw(std::string(4, '\0') + std::string(21, 'A')).str("ann").str("a@kov.test");
  size_t wm2 = want.size();
  want.raw(std::string(4, '\0') + std::string(21, 'B')).str("bob").str("b@kov.test");
  size_t w2 = want.size();
  std::string n2 = entry_bytes(34, 0x87, 'b');
  n2.insert(7, 1, '\x00');
  want.raw(n2);
  for (int i = 0; i < 7; ++i) want.str("t" + std::to_string(i));
  want.zeros(1).raw("\x01\x02\x03\x04\x05\xFF\xFF").str("x1").str("x2");
  want.put32(w1, uint32_t(w2));
  want.put32(wl, uint32_t(wm1));
  want.put32(wm1, uint32_t(wm2));
  want.put32(wm2, uint32_t(w2));
  want.put32(w2, want.size());
  EXPECT_EQ(updt::read("gateway.kov"), want.s);
}

namespace {

// A node in the 2.00 layout: record, six offsets (fetch link only), one
// address, the name, then (when rule is given) an e-mail fetch link with
// that one rule right behind.
std::string node_bytes(uint32_t at, const std::string& name, const std::string& rule) {
  Bytes n;
  n.u32(at).raw(rule.empty() ? std::string(1, '\0') : std::string(1, '\x10'));
  n.raw(std::string(17, 'r')).raw("\x01").raw(std::string(33, 'q'));
  uint32_t link = at + 80 + 10 + uint32_t(name.size()) + 1;
  n.u32(0).u32(rule.empty() ? 0 : link).u32(0).u32(0).u32(0).u32(0);
  n.raw(std::string("\x02\0\x32\0\x05\0\x01\0\0\0", 10)).str(name);
  if (!rule.empty()) n.raw("\x01").zeros(9).raw(rule);
  return n.s;
}

std::string rule_bytes(uint8_t flags, const std::string& text) {
  std::string r(51, '\0');
  r[0] = char(flags);
  r.replace(1, text.size(), text);
  return r;
}

}  // namespace

// Nodes are found as the mailer finds them: a record moved behind a stub,
// the scan going on at the stub's continuation, a stub that ends the list
// before the count; the e-mail fetch link's rules are converted.
TEST(UpdSteps, NodeFileWalkAndRules) {
  InDir d;
  write_v223_set(0x0213, 0);
  std::string old_rule = rule_bytes(0x04, "relay*"), new_rule = rule_bytes(0x03, std::string("Received:\0relay*", 16));
  Bytes f;
  f.raw(std::string("\x13\x02\x00\x03\x00\x11\x22\x33\x44", 9));
  f.raw(node_bytes(9, "Alpha", old_rule));
  uint32_t stub = f.size();
  f.zeros(56);  // moved: new place, continuation below
  uint32_t end = f.size();
  f.zeros(56);  // the list ends here, though the count says 3
  uint32_t beta_at = f.size();
  f.raw(node_bytes(beta_at, "Beta", ""));
  f.put32(stub + 4, beta_at);
  f.put32(stub + 8, end);
  updt::write("nodes.kov", f.s);

  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  std::string alpha = node_bytes(9, "Alpha", new_rule);
  Bytes want;
  want.raw(std::string("\x18\x02\x00\x02\x00\x11\x22\x33\x44", 9)).raw(alpha).raw(node_bytes(9 + uint32_t(alpha.size()), "Beta", ""));
  EXPECT_EQ(updt::read("nodes.kov"), want.s);
}

TEST(UpdSteps, ExceptMarksLeaveTheRouteFile) {
  InDir d;
  write_v223_set(0x0200, 0);
  std::string long_line = "  except x" + std::string(20000, 'x') + "\r\n";
  updt::write("route.kov",
              "; except x marks\r\n"
              "route-to 2:999/x1 x2:*\r\n"
              "  EXCEPT x2:999/x*\r\n"
              "\tExcept X1:2/3 x4:*\n"
              "exceptx2:1/1\r\n" +
                  long_line + "except x9:9/9");
  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_EQ(updt::read("route.kov"),
            "; except x marks\r\n"
            "route-to 2:999/x1 x2:*\r\n"
            "  EXCEPT 2:999/*\r\n"
            "\tExcept 1:2/3 4:*\n"
            "exceptx2:1/1\r\n" +
                long_line + "except 9:9/9");
}

// gateway.kov of 2.02: the header grows to 59 bytes with bytes 3 and 4
// cleared, and the entries and their list are copied with new chains.
TEST(UpdSteps, Gateway202GrowsItsHeader) {
  InDir d;
  write_v223_set(0x0202, 0);
  Bytes old;
  old.u16(1).u16(1).raw(std::string("\x00\x00\x50\x01\x00", 5)).raw(std::string(45, 'h')).raw("\x0F");
  ASSERT_EQ(old.size(), 55u);
  old.s[4] = 'Z';  // cleared by the step
  old.raw(std::string(10, 'A')).raw(std::string("\x01\0\0\0\x02", 5)).str("To:");
  size_t e = old.size();
  old.raw(entry_bytes(34, 0x05, 'e'));
  for (int i = 0; i < 7; ++i) old.str("s");
  size_t l = old.size();
  old.raw(std::string(4, '\0') + std::string("\x01\x00", 2) + std::string(48, 'L'));
  old.s[l + 53] = 0;  // seven strings
  for (int i = 0; i < 7; ++i) old.str("l");
  size_t m = old.size();
  old.raw(std::string(4, '\0') + std::string(21, 'M')).str("m").str("m@kov.test");
  old.put32(e, 0);
  old.put32(l, uint32_t(m));
  updt::write("gateway.kov", old.s);
  static uint8_t buf[UPD_BUF_SIZE];
  g_upd_buf = buf;  // the step runs here, without the driver that sets it up
  ASSERT_TRUE(upd_gateway_v202_to_v219());
  std::string got = updt::read("gateway.tmp");
  upd_drop_job();
  Bytes want;
  want.u16(1).u16(1).raw(std::string("\x00\x00\x50\x01\x00", 5)).raw(std::string(45, 'h')).raw("\x0F").zeros(4);
  size_t shift = 4;
  want.raw(old.s.substr(55, e - 55));
  std::string rest = old.s.substr(e);
  want.raw(rest);
  want.put32(e + shift, uint32_t(want.size()));
  want.put32(l + shift, uint32_t(m + shift));
  want.put32(m + shift, uint32_t(want.size()));
  EXPECT_EQ(got, want.s);
}

namespace {

std::string addr10(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  Bytes b;
  b.u16(0).u16(zone).u16(net).u16(node).u16(point);
  return b.s;
}

// A 1.19 node: record with the route-entry count at 31, seven offsets (the
// route entries right behind the name), one address, the name, the entries.
std::string node_v119(uint32_t at, const std::string& addr, const std::string& name,
                      const std::vector<std::string>& routes) {
  std::string rec(56, '\0');
  rec[31] = char(routes.size());
  Bytes n;
  n.raw(rec);
  n.put32(0, at);
  uint32_t entries = at + 56 + 28 + 10 + uint32_t(name.size()) + 1;
  n.u32(0).u32(routes.empty() ? 0 : entries).u32(0).u32(0).u32(0).u32(0).u32(0);
  n.raw(addr).str(name);
  for (const std::string& r : routes) n.raw(r + std::string(25 - r.size(), '\0'));
  return n.s;
}

}  // namespace

// A 1.19 set goes all the way: the main address becomes the first own
// address, the mail-to-packet destination a gateway, the route entries
// paragraphs of route.kov; the mailer's readers load the result.
TEST(UpdSteps, Set119LoadsAsCurrent) {
  InDir d;
  std::vector<uint8_t> rec(2295, 0);
  auto at = [&](const char* f) { return rec_find(g_general_table, f)->off; };
  rec[0] = 0x13;
  rec[1] = 0x01;
  std::memcpy(&rec[at("sysop_name")], "Old Sysop", 9);
  std::string main = addr10(2, 5020, 100, 0);
  std::memcpy(&rec[838], main.data(), 10);
  rec[at("aka_count")] = 1;
  rec[852] = 0x53;
  rec[1359] = 79;
  std::string gate = addr10(2, 5020, 999, 0);
  std::memcpy(&rec[1536], gate.data(), 10);
  rec[at("cycle_flags")] = 0x55;
  rec[1553] = 0xFF;
  rec[at("account_count")] = 1;
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  cipher_encrypt(&c, rec.data(), rec.size());
  std::string gen(rec.begin(), rec.end());
  OldAccount acc;
  acc.text(0, "isp");
  acc.text(40, "fido");
  acc.bytes[335] = 9;  // not an item count yet
  cipher_encrypt(&c, acc.bytes.data() + 40, 296);
  cipher_free(&c);
  gen.append(acc.bytes.begin(), acc.bytes.end());
  gen += addr10(2, 5020, 101, 0);  // the further address
  updt::write("general.kov", gen);

  Bytes nodes;
  nodes.raw(std::string("\x13\x01\x00\x02\x00\x00\x00\x00\x00", 9));
  nodes.raw(node_v119(9, addr10(2, 999, 1, 0), "Hub", {"2:999/*", "x2:999/100", "2:*"}));
  nodes.raw(node_v119(nodes.size(), addr10(2, 999, 2, 3), "Point", {"x1:*", "X3:*"}));
  updt::write("nodes.kov", nodes.s);

  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_NE(err.find("Version 1.19 beta 0 to 2.00 beta 0... \n"), std::string::npos) << err;
  EXPECT_NE(err.find("Please delete everything in your queue directory.\n"), std::string::npos) << err;
  EXPECT_EQ(updt::read("route.kov"),
            "; This route.kov file was automatically generated by the update program.\r\n"
            "; Please read the online help for more information on how to setup a\r\n"
            "; route.kov file.\r\n\r\n"
            "route-to 2:999/1.0 2:* 2:999/*\r\n  except 2:999/100\r\n\r\n"
            "\r\n\r\n");

  FileHandle* f = fio_open("general.kov", "rb");
  ASSERT_NE(f, nullptr);
  std::string perr;
  ASSERT_EQ(cfg_general_parse(f, &perr), CFG_OK) << perr;
  fio_close(f);
  EXPECT_STREQ(g_cfg.sysop_name, "Old Sysop");
  ASSERT_EQ(g_cfg.aka_count, 2);
  EXPECT_EQ(g_cfg.akas[0].node, 100);
  EXPECT_EQ(g_cfg.akas[1].node, 101);
  EXPECT_EQ(g_cfg.umask, 0x17);
  EXPECT_EQ(g_cfg.mailer_type, 0x06);
  EXPECT_EQ(g_cfg.cycle_flags, 0);
  EXPECT_EQ(g_cfg.outbound_flags & 0xFF, 0x3Fu);
  EXPECT_EQ(g_cfg.colors[13], 0x79);
  ASSERT_EQ(g_cfg.account_count, 1);
  EXPECT_STREQ(g_cfg.accounts[0].mail_user, "fido");
  EXPECT_EQ(g_cfg.accounts[0].item_count, 0);
  cfg_general_free();

  std::string gw = updt::read("gateway.kov");
  ASSERT_GE(gw.size(), 81u);
  EXPECT_EQ(gw.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(uint8_t(gw[7]), 79);
  EXPECT_EQ(gw.substr(15, 5), std::string("UUCP\0", 5));
  EXPECT_EQ(uint8_t(gw[55]), 0x1E);
  EXPECT_EQ(gw.substr(71, 10), gate);

  std::string n = updt::read("nodes.kov");
  ASSERT_GE(n.size(), 9u + 80 + 10 + 4);
  EXPECT_EQ(n[9 + 31], '\0');   // no route entries left
  EXPECT_EQ(n[9 + 22], '\x01');  // one address
  EXPECT_EQ(n.substr(9 + 80, 10), addr10(2, 999, 1, 0));
  EXPECT_EQ(n.substr(9 + 90, 4), std::string("Hub\0", 4));
}

// A 1.01 set: the node's offsets lie inside its record; the chain moves
// them behind it, its route entries end in route.kov and its statistics
// stay found.
TEST(UpdSteps, Set101NodeLayout) {
  InDir d;
  std::vector<uint8_t> rec(2215, 0);
  rec[0] = 0x01;
  rec[1] = 0x01;
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  cipher_encrypt(&c, rec.data(), rec.size());
  cipher_free(&c);
  updt::write("general.kov", std::string(rec.begin(), rec.end()));
  EXPECT_EQ(updt::read("general.kov").substr(0, 3), "\x52\xDC\x04");

  Bytes n;
  n.raw(std::string("\x01\x01\x00\x01\x00\x00\x00\x00\x00", 9));
  std::string r(56, '\0');
  r[8] = '\xA1';
  r[9] = '\xB2';
  r[31] = 2;
  n.raw(r);
  n.put32(9, 9);
  n.raw(addr10(2, 999, 7, 0)).str("Old");
  uint32_t routes = n.size();
  n.raw(std::string("2:*") + std::string(22, '\0')).raw(std::string("x2:999/8") + std::string(17, '\0'));
  uint32_t stats = n.size();
  n.raw(std::string(32, 'S'));
  n.put32(9 + 10, stats);
  n.put32(9 + 32, routes);
  updt::write("nodes.kov", n.s);

  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  EXPECT_NE(updt::read("route.kov").find("route-to 2:999/7.0 2:*\r\n  except 2:999/8\r\n\r\n"), std::string::npos)
      << updt::read("route.kov");
  std::string got = updt::read("nodes.kov");
  ASSERT_GE(got.size(), 9u + 80 + 10 + 4 + 32);
  EXPECT_EQ(got.substr(0, 5), std::string("\x18\x02\x00\x01\x00", 5));
  EXPECT_EQ(got[9 + 8], '\0');
  EXPECT_EQ(got[9 + 9], '\xA1');
  EXPECT_EQ(got[9 + 31], '\0');
  uint32_t at = uint8_t(got[9 + 56]) | uint8_t(got[9 + 57]) << 8;  // the statistics slot
  ASSERT_EQ(at, 9u + 80 + 10 + 4);
  EXPECT_EQ(got.substr(at, 32), std::string(32, 'S'));
  EXPECT_EQ(got.size(), at + 32u);
}

// 2.19 beta 2 already has the 2.20 header and entries; only the kind-7
// record grows, and the chains follow.
TEST(UpdSteps, Gateway219b2GrowsKind7Records) {
  InDir d;
  write_v223_set(0x0213, 2);
  Bytes old;
  old.u16(0).u16(2).raw(std::string(66, 'h'));
  old.s[6] = 0;  // no news servers
  old.s[8] = 0;  // no header names
  old.s[9] = 0;
  old.str("news@kov.test");
  size_t e1 = old.size();
  old.raw(entry_bytes(35, 0x07, 'a'));
  for (int i = 0; i < 8; ++i) old.str("s");
  old.raw("\x01\x02\x03\x04\x05").str("y1").str("y2");
  size_t e2 = old.size();
  old.raw(entry_bytes(35, 0x01, 'b'));
  for (int i = 0; i < 8; ++i) old.str("t");
  old.put32(e1, uint32_t(e2));
  updt::write("gateway.kov", old.s);
  std::string err;
  ASSERT_EQ(updt::run_child({}, 0, &err), 0) << err;
  Bytes want;
  want.raw(old.s.substr(0, e2));
  want.s.insert(e2 - 6, "\xFF\xFF");  // behind the five bytes, before the two strings
  size_t w2 = want.size();
  want.raw(old.s.substr(e2));
  want.put32(e1, uint32_t(w2));
  want.put32(w2, want.size());
  EXPECT_EQ(updt::read("gateway.kov"), want.s);
}

// A nodes.kov the walk cannot follow fails its step: the program says so,
// ends with 1, and every file stays in its form before that step.
TEST(UpdSteps, BrokenNodeFileLeavesTheStepUndone) {
  std::string head("\x13\x02\x00\x01\x00\x00\x00\x00\x00", 9);
  Bytes loop;
  loop.raw(head).zeros(56);
  loop.put32(9 + 4, 9);  // a stub whose new place is itself
  Bytes outside;
  outside.raw(head).raw(node_bytes(9, "Far", rule_bytes(0, "x")));
  outside.put32(9 + 56 + 4, 1u << 30);  // the fetch link beyond the end
  struct Case {
    const char* what;
    std::string nodes;
  } cases[] = {{"stub loop", loop.s}, {"link outside", outside.s}, {"cut record", head + std::string(30, 'r')}};
  for (const Case& c : cases) {
    InDir d;
    write_v223_set(0x0213, 0);
    updt::write("nodes.kov", c.nodes);
    std::string gen = updt::read("general.kov");
    std::string err;
    EXPECT_EQ(updt::run_child({}, 0, &err), 1) << c.what << err;
    EXPECT_NE(err.find("Couldn't convert the files of version 2.19 beta 0"), std::string::npos) << err;
    EXPECT_EQ(updt::read("nodes.kov"), c.nodes) << c.what;
    EXPECT_EQ(updt::read("general.kov"), gen) << c.what;
    EXPECT_FALSE(upd_exists("nodes.tmp"));
    EXPECT_FALSE(upd_exists("general.tmp"));
  }
}
