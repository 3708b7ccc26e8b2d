// The FTP client against a scripted server: reply codes, the data
// connection's mode switches and its peer checks, REST, REIN, the masked
// trace and the listing parser.
#include "sessions/ftpc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/net.h"
#include "tests/sessions/ftp_fake.h"
#include "tests/support/scratch.h"

namespace {

using ftptest::FakeServer;

std::string sys_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Ftpc : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cfg;
    ASSERT_TRUE(dir_.ok());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir_.file("kov.log").c_str());
    g_cfg.log_mask = 0x7F;
    g_cfg.ftp_flags = FTPC_CFG_PASSIVE;
    g_link_up = 1;
  }
  void TearDown() override {
    log_close();
    g_cfg = saved_;
  }
  std::string log() {
    log_close();
    std::ifstream in(dir_.file("kov.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // ftpc_get_file into a scratch file: its result, the bytes in *got.
  int get(FtpConn* c, std::string* got) {
    std::string path = dir_.file("got");
    FileHandle* out = fio_open(path.c_str(), "cwb");
    if (out == nullptr) return -1000;
    int r = ftpc_get_file(c, "f", out);
    fio_close(out);
    *got = sys_read(path);
    return r;
  }
  static int count(const std::vector<std::string>& v, const std::string& prefix) {
    int n = 0;
    for (const std::string& s : v) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  GeneralConfig saved_{};
  ScratchDir dir_{"ftpc"};
};

TEST_F(Ftpc, LogsInReadsAMultiLineGreetingWholeAndMasksThePassword) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) { f.standard(v, a); },
               {"220-Welcome", "220-to the test", "220 ready"});
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "fido", "Secret9"), 0);
  EXPECT_EQ(c.mode & (FTPC_MODE_LOGGED_IN | FTPC_MODE_BINARY), FTPC_MODE_LOGGED_IN | FTPC_MODE_BINARY);
  EXPECT_FALSE(c.mode & FTPC_MODE_ACTIVE);  // passive configured
  ftpc_disconnect(&c);
  std::string l = log();
  EXPECT_NE(l.find("R 220-Welcome"), std::string::npos) << l;
  EXPECT_EQ(l.find("220-to the test"), std::string::npos) << l;
  EXPECT_EQ(l.find("Secret9"), std::string::npos) << l;
  EXPECT_NE(l.find("S PASS xxxxxxxxxx"), std::string::npos) << l;
  EXPECT_NE(l.find("S USER fido"), std::string::npos) << l;
  auto cmds = s.commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "USER fido");
  EXPECT_EQ(cmds[1], "PASS Secret9");
  EXPECT_EQ(cmds[2], "MODE S");
  EXPECT_EQ(cmds[3], "TYPE I");
}

TEST_F(Ftpc, HiddenUserWithTheLogMaskBit) {
  g_cfg.log_mask = 0x7F | LOG_MASK_HIDE_LOGIN;
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) { f.standard(v, a); });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "fido", "pw"), 0);
  ftpc_disconnect(&c);
  std::string l = log();
  EXPECT_EQ(l.find("USER fido"), std::string::npos) << l;
}

TEST_F(Ftpc, AccountRequestEndsTheLoginWithAClosedConnection) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (v == "USER")
      f.reply("332 need account");
    else
      f.standard(v, a);
  });
  FtpConn c;
  EXPECT_EQ(ftpc_connect(&c, s.host().c_str(), "fido", "pw"), 2);
  EXPECT_EQ(c.ctrl, -1);
  EXPECT_EQ(c.host, nullptr);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, ReplyCodesOfTheDirectoryOperations) {
  struct Case {
    const char* verb;
    int code;
    int expect;
  } cases[] = {
      {"CWD", 250, 0},
      {"CWD", 202, 0},
      {"CWD", 550, FTPC_REFUSED},
      {"CWD", 502, FTPC_UNRECOGNISED},
      {"CWD", 421, FTPC_LOST},
      {"MKD", 257, 0},
      {"MKD", 530, FTPC_REFUSED},
      {"MKD", 451, FTPC_UNEXPECTED},
      {"RMD", 250, 0},
      {"RMD", 550, FTPC_REFUSED},
      {"DELE", 250, 0},
      {"DELE", 450, FTPC_REFUSED},
      {"DELE", 500, FTPC_UNRECOGNISED},
  };
  for (const Case& k : cases) {
    FakeServer s([&](FakeServer& f, const std::string& v, const std::string& a) {
      if (v == k.verb)
        f.reply(std::to_string(k.code) + " answer");
      else
        f.standard(v, a);
    });
    FtpConn c;
    ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
    int r = 0;
    std::string verb = k.verb;
    if (verb == "CWD") r = ftpc_cwd(&c, "x");
    if (verb == "MKD") r = ftpc_mkd(&c, "x");
    if (verb == "RMD") r = ftpc_rmd(&c, "x");
    if (verb == "DELE") r = ftpc_dele(&c, "x");
    EXPECT_EQ(r, k.expect) << k.verb << " " << k.code;
    ftpc_disconnect(&c);
  }
}

TEST_F(Ftpc, SizeMdtmAndPwd) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (v == "SIZE")
      f.reply(a == "big" ? "213 5000000000" : "550 no");
    else if (v == "MDTM")
      f.reply("213 20240102030405");
    else if (v == "PWD")
      f.reply("257 \"/a \"\"b\"\"\" is current");
    else
      f.standard(v, a);
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  EXPECT_EQ(ftpc_size(&c, "big"), 5000000000L);
  EXPECT_EQ(ftpc_size(&c, "none"), FTPC_UNSUPPORTED);
  // 2024-01-02 03:04:05 UTC, whatever the local zone.
  EXPECT_EQ(ftpc_mdtm(&c, "x"), 1704164645L);
  char* pwd = ftpc_pwd(&c);
  ASSERT_NE(pwd, nullptr);
  EXPECT_STREQ(pwd, "/a \"b\"");
  std::free(pwd);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, ALineBreakInAnArgumentIsNeverSent) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (!f.standard(v, a)) f.reply("250 ok");
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  EXPECT_EQ(ftpc_cwd(&c, "in\r\nDELE victim"), FTPC_REFUSED);
  EXPECT_EQ(ftpc_dele(&c, "a\nb"), FTPC_REFUSED);
  EXPECT_EQ(ftpc_raw(&c, "NOOP\r\nDELE victim"), FTPC_REFUSED);
  EXPECT_EQ(ftpc_retr(&c, "x\ny", 0), FTPC_REFUSED);
  EXPECT_EQ(ftpc_cwd(&c, "fine"), 0);  // the connection is still in step
  ftpc_disconnect(&c);
  for (const std::string& cmd : s.commands()) {
    EXPECT_EQ(cmd.find("DELE"), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find("PASV"), std::string::npos) << cmd;
  }
}

// RETR of "data" (a short file) with the given data behaviour.
void serve_file(FakeServer& f, const std::string& v, const std::string& a, const std::string& content) {
  if (f.standard(v, a)) return;
  if (v == "RETR") {
    f.reply("150 here it comes");
    if (f.open_data()) {
      f.data_send(content);
      f.close_data();
    }
    f.reply("226 done");
  } else {
    f.reply("502 no");
  }
}

TEST_F(Ftpc, RefusedPortFallsBackToPassiveForTheRestOfTheSession) {
  g_cfg.ftp_flags = 0;  // active mode
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (v == "PORT")
      f.port_command(a, false);
    else
      serve_file(f, v, a, "hello");
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  EXPECT_TRUE(c.mode & FTPC_MODE_ACTIVE);
  for (int i = 0; i < 2; ++i) {
    std::string got;
    EXPECT_EQ(get(&c, &got), 0);
    EXPECT_EQ(got, "hello");
  }
  auto cmds = s.commands();
  EXPECT_EQ(count(cmds, "PORT"), 1);
  EXPECT_EQ(count(cmds, "PASV"), 2);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, RefusedPassiveFallsBackToActive) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (v == "PASV")
      f.reply("550 no passive here");
    else
      serve_file(f, v, a, "hello");
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  std::string got;
  EXPECT_EQ(get(&c, &got), 0);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(count(s.commands(), "PORT"), 1);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, TwiceRefusedDataConnectionGivesUpAfterOneSwitch) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (f.standard(v, a)) return;
    f.reply("425 cannot open data connection");
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  EXPECT_EQ(ftpc_retr(&c, "f", 0), FTPC_DATA_FAILED);
  auto cmds = s.commands();
  EXPECT_EQ(count(cmds, "RETR"), 2);
  EXPECT_EQ(count(cmds, "PASV"), 1);
  EXPECT_EQ(count(cmds, "PORT"), 1);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, AcceptedRestMakesRetrReturnOne) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (v == "REST")
      f.reply(a == "1000" ? "350 restarting" : "501 bad");
    else
      serve_file(f, v, a, "rest");
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  EXPECT_EQ(ftpc_retr(&c, "f", 1000), 1);
  char buf[16];
  EXPECT_EQ(ftpc_data_read(&c, buf, sizeof buf), 4);
  EXPECT_EQ(ftpc_finish_transfer(&c), 0);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, PassiveDataGoesToTheControlPeerWhateverTheReplySays) {
  // The reply names 127.0.0.2, where nothing listens; the listener is on
  // the control connection's address.
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (v == "PASV")
      f.pasv("127,0,0,2");
    else
      serve_file(f, v, a, "from the peer");
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  std::string got;
  EXPECT_EQ(get(&c, &got), 0);
  EXPECT_EQ(got, "from the peer");
  EXPECT_EQ(count(s.commands(), "PORT"), 0);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, ActiveConnectionFromAnotherAddressIsRefused) {
  g_cfg.ftp_flags = 0;
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) {
    if (f.standard(v, a)) return;
    if (v == "RETR") {
      f.reply("150 here it comes");
      // A third host first: the client must drop it and wait for the peer.
      int foreign = f.connect_from("127.0.0.2");
      const char bad[] = "forged";
      if (foreign >= 0) (void)!::send(foreign, bad, sizeof bad - 1, MSG_NOSIGNAL);
      if (f.open_data("127.0.0.1")) {
        f.data_send("genuine");
        f.close_data();
      }
      if (foreign >= 0) ::close(foreign);
      f.reply("226 done");
    }
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  std::string got;
  EXPECT_EQ(get(&c, &got), 0);
  EXPECT_EQ(got, "genuine");
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, SameHostReusesTheSessionThroughRein) {
  FakeServer s([](FakeServer& f, const std::string& v, const std::string& a) { f.standard(v, a); });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  EXPECT_EQ(s.connections(), 1);
  EXPECT_EQ(count(s.commands(), "REIN"), 1);
  EXPECT_EQ(count(s.commands(), "USER"), 2);
  ftpc_disconnect(&c);
}

TEST_F(Ftpc, ListingLinesGoToTheFileOneByOne) {
  std::string listing = "one\r\ntwo\r\n" + std::string(600, 'x') + "\r\nthree";
  FakeServer s([&](FakeServer& f, const std::string& v, const std::string& a) {
    if (f.standard(v, a)) return;
    if (v == "NLST") {
      f.reply("150 list");
      if (f.open_data()) {
        f.data_send(listing);
        f.close_data();
      }
      f.reply("226 done");
    }
  });
  FtpConn c;
  ASSERT_EQ(ftpc_connect(&c, s.host().c_str(), "u", "p"), 0);
  FileHandle* out = fio_open(dir_.file("l").c_str(), "cwb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ftpc_list(&c, nullptr, out, true), 0);
  fio_close(out);
  EXPECT_EQ(sys_read(dir_.file("l")), "one\ntwo\n" + std::string(511, 'x') + "\nthree\n");
  ftpc_disconnect(&c);
}

// ---------------------------------------------------------------- listing lines

time_t at(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

uint16_t dos_date(int y, int m, int d) {
  return uint16_t(((y - 1980) << 9) | (m << 5) | d);
}
uint16_t dos_time(int h, int m) {
  return uint16_t((h << 11) | (m << 5));
}

TEST(FtpcListLine, TheFormsOfRealServers) {
  time_t now = at(2024, 6, 10, 12, 0);
  struct Case {
    const char* line;
    int column;
    int ok;
    uint32_t size;
    uint16_t date, time;
    const char* name;
    bool dir;
  } cases[] = {
      // vsftpd: numeric owner and group.
      {"-rw-r--r--    1 106      65534       12345 Jan 05 13:07 a.pkt", 0, 1, 12345, dos_date(2024, 1, 5),
       dos_time(13, 7), "a.pkt", false},
      // proftpd: names, and a year instead of the time.
      {"-rw-r--r--   1 fido     root          700 Dec 31  1999 old file.zip", 0, 1, 700,
       dos_date(1999, 12, 31), 0, "old file.zip", false},
      {"drwxr-xr-x   2 fido     root         4096 Jun  9 08:30 sub", 0, 1, 4096, dos_date(2024, 6, 9),
       dos_time(8, 30), "sub", true},
      // More than a day ahead: last year's.
      {"-rw-r--r--   1 fido     root            1 Dec 24 10:00 x", 0, 1, 1, dos_date(2023, 12, 24),
       dos_time(10, 0), "x", false},
      {"lrwxrwxrwx   1 fido     root            4 Jun  1 10:00 link -> a.pkt", 0, 1, 4, dos_date(2024, 6, 1),
       dos_time(10, 0), "link -> a.pkt", false},
      // A given column: the start of the group field.
      {"-rw-r--r--   1 fido     root          321 Feb  3 04:05 col", 24, 1, 321, dos_date(2024, 2, 3),
       dos_time(4, 5), "col", false},
      {"-rw-r--r--   1 fido     root          321 Foo  3 04:05 bad", 0, 0, 0, 0, 0, "", false},
      {"total 12", 0, 0, 0, 0, 0, "", false},
      {"", 0, 0, 0, 0, 0, "", false},
      {"-rw-r--r--   1 fido", 0, 0, 0, 0, 0, "", false},
  };
  for (const Case& k : cases) {
    FtpcListEntry e;
    ASSERT_EQ(ftpc_parse_list_line_at(k.line, k.column, &e, now), k.ok) << k.line;
    if (!k.ok) continue;
    EXPECT_EQ(e.size, k.size) << k.line;
    EXPECT_EQ(e.dos_date, k.date) << k.line;
    EXPECT_EQ(e.dos_time, k.time) << k.line;
    EXPECT_STREQ(e.name, k.name) << k.line;
    EXPECT_EQ(e.directory, k.dir) << k.line;
  }
}

}  // namespace
