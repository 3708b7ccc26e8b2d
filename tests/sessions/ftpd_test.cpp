// The FTP server's pieces that need no connection: argument parsers and
// data-port checks, line-end conversion, listing lines, welcome macros,
// address masks, the account a login runs as, the logs and their viewer,
// and users loaded, shared, released, written back and expired on scratch
// configuration files.
#include "sessions/ftpd.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/le.h"
#include "sessions/ftpc.h"
#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_data.h"
#include "sessions/ftpd_log.h"
#include "sessions/ftpd_users.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::read_file;
using kovtest::write_file;

// A session with a configuration and a peer address, no connection.
struct TestSession {
  FtpdSession s;
  explicit TestSession(uint8_t access_flags = 0, const char* peer = "10.0.0.1") {
    auto cfg = std::make_shared<FtpdConfig>();
    cfg->hdr.access_flags = access_flags;
    cfg->hdr.max_known = 5;
    cfg->hdr.max_email = 2;
    cfg->hdr.max_unknown = 1;
    cfg->hdr.user_count = 0;
    s.cfg = cfg;
    inet_pton_peer(peer);
  }
  void inet_pton_peer(const char* ip) {
    unsigned a, b, c, d;
    std::sscanf(ip, "%u.%u.%u.%u", &a, &b, &c, &d);
    auto* p = reinterpret_cast<uint8_t*>(&s.peer.sin_addr.s_addr);
    p[0] = uint8_t(a);
    p[1] = uint8_t(b);
    p[2] = uint8_t(c);
    p[3] = uint8_t(d);
  }
};

TEST(FtpdArgs, PortAndEprtAreCheckedAsNumbers) {
  struct Case {
    const char* arg;
    bool ok;
    unsigned port;
  };
  const Case ports[] = {
      {"10,0,0,1,8,0", true, 2048}, {"10, 0, 0, 1, 4, 1", true, 1025}, {"10,0,0,1,3,255", true, 1023},
      {"10,0,0,1,-1,5", false, 0},  {"10,0,0,1,256,5", false, 0},      {"10,0,0,1,8", false, 0},
      {"10,0,0,1,8,0,1", false, 0}, {"10,0,0,1,8,0x", false, 0},       {"", false, 0},
      {"1000,0,0,1,8,0", false, 0},
  };
  for (const Case& k : ports) {
    uint8_t t[6];
    EXPECT_EQ(ftpd_parse_port(k.arg, t), k.ok) << k.arg;
    if (k.ok) {
      EXPECT_EQ(unsigned(t[4]) << 8 | t[5], k.port) << k.arg;
    }
  }
  struct ECase {
    const char* arg;
    int rc;
    unsigned port;
  };
  const ECase eprts[] = {
      {"|1|10.0.0.1|2000|", 0, 2000},
      {"!1!10.0.0.1!2000!", 0, 2000},
      {"|2|::1|2000|", 85, 0},
      {"|1|10.0.0.1|65561|", 71, 0},
      {"|1|10.0.0.1|0|", 71, 0},
      {"|1|10.0.0.1|-25|", 85, 0},
      {"|1|10.0.0.1|99999999999|", 85, 0},
      {"|1|10.0.0|2000|", 85, 0},
      {"|1|10.0.0.1|2000", 85, 0},
      {"|1|10.0.0.1|2000|x", 85, 0},
      {"", 46, 0},
      {"1|10.0.0.1|2000|", 85, 0},
      {"|12|10.0.0.1|2000|", 85, 0},
      {"|1|10.0.0.256|2000|", 85, 0},
  };
  for (const ECase& k : eprts) {
    uint8_t t[6];
    EXPECT_EQ(ftpd_parse_eprt(k.arg, t), k.rc) << k.arg;
    if (k.rc == 0) {
      EXPECT_EQ(unsigned(t[4]) << 8 | t[5], k.port) << k.arg;
    }
  }
}

TEST(FtpdArgs, DataTargetsAreTheClientsOwnHighPorts) {
  TestSession plain(0), low(FTPD_LOW_DATA_PORTS), foreign(FTPD_FOREIGN_DATA);
  uint8_t own_high[6] = {10, 0, 0, 1, 4, 0}, own_low[6] = {10, 0, 0, 1, 0, 25},
          other[6] = {10, 0, 0, 2, 4, 0}, zero[6] = {10, 0, 0, 1, 0, 0};
  EXPECT_EQ(ftpd_check_data_target(&plain.s, own_high), 0);
  EXPECT_EQ(ftpd_check_data_target(&plain.s, own_low), 71);
  EXPECT_EQ(ftpd_check_data_target(&low.s, own_low), 0);
  EXPECT_EQ(ftpd_check_data_target(&low.s, zero), 71);
  EXPECT_EQ(ftpd_check_data_target(&plain.s, other), 71);
  // Allowing foreign passive connections never lets the server connect
  // to a third host.
  EXPECT_EQ(ftpd_check_data_target(&foreign.s, other), 71);
}

TEST(FtpdArgs, TypeAndRest) {
  struct Case {
    const char* arg;
    int reply;
  };
  const Case types[] = {{"A", 6},    {"a", 6},  {"A N", 6},  {"AN", 6}, {"I", 5}, {"i", 5},
                        {"A T", 50}, {"E", 50}, {"L 8", 50}, {"X", 46}, {"", 46}, {"I X", 50}};
  for (const Case& k : types) EXPECT_EQ(ftpd_parse_type(k.arg), k.reply) << k.arg;
  uint64_t v = 1;
  EXPECT_TRUE(ftpd_parse_rest("100", &v));
  EXPECT_EQ(v, 100u);
  EXPECT_TRUE(ftpd_parse_rest("0", &v));
  EXPECT_EQ(v, 0u);
  for (const char* bad : {"", "12a", "-1", " 1", "99999999999999999999"})
    EXPECT_FALSE(ftpd_parse_rest(bad, &v)) << bad;
}

TEST(FtpdArgs, NamesAndSplits) {
  for (const char* ok : {"a", "a.b", "...x", ".hidden"}) EXPECT_TRUE(ftpd_plain_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(ftpd_plain_name(bad)) << bad;
  std::string d, n;
  ftpd_split_path("/pub/x.zip", &d, &n);
  EXPECT_EQ(d, "/pub/");
  EXPECT_EQ(n, "x.zip");
  ftpd_split_path("x", &d, &n);
  EXPECT_EQ(d, "");
  EXPECT_EQ(n, "x");
  ftpd_split_path("/x", &d, &n);
  EXPECT_EQ(d, "/");
  char text[] = "a\\b\\c";
  ftpd_backslash_to_slash(text);
  EXPECT_STREQ(text, "a/b/c");
}

TEST(FtpdCommands, TheTableInItsOrder) {
  const char* verbs[FTPD_COMMAND_COUNT] = {
      "USER", "PASS", "QUIT", "CWD",  "XCWD", "CDUP", "XCUP", "REIN", "PORT", "PASV", "TYPE",
      "MODE", "RETR", "STOR", "STOU", "ALLO", "REST", "RNFR", "RNTO", "ABOR", "DELE", "RMD",
      "XRMD", "MKD",  "XMKD", "PWD",  "XPWD", "LIST", "NLST", "STAT", "NOOP", "HELP", "SIZE",
      "APPE", "SYST", "STRU", "MDTM", "FEAT", "OPTS", "EPRT", "EPSV"};
  for (int i = 0; i < FTPD_COMMAND_COUNT; ++i) {
    EXPECT_STREQ(g_ftpd_commands[i].verb, verbs[i]);
    EXPECT_NE(g_ftpd_commands[i].handler, nullptr);
  }
  EXPECT_EQ(ftpd_find_command("retr"), &g_ftpd_commands[12]);
  EXPECT_EQ(ftpd_find_command("SITE"), nullptr);
}

TEST(FtpdAscii, LineEndsBothWaysAcrossBlocks) {
  uint8_t buf[32];
  std::memcpy(buf, "a\nbb\n", 5);
  size_t n = ftpd_lf_to_crlf(buf, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "a\r\nbb\r\n");
  std::memcpy(buf, "\n\n", 2);
  n = ftpd_lf_to_crlf(buf, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "\r\n\r\n");

  // Every cut of a stream gives the same file.
  const std::string in = "one\r\ntwo\r\rthree\n\r\nend\r";
  const std::string want = "one\ntwo\r\rthree\n\nend\r";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    FtpdCrlf st;
    uint8_t out[64];
    std::string got;
    for (const std::string& part : {in.substr(0, cut), in.substr(cut)}) {
      if (part.empty()) continue;
      size_t k = ftpd_crlf_to_lf(&st, reinterpret_cast<const uint8_t*>(part.data()), part.size(), out);
      got.append(reinterpret_cast<char*>(out), k);
    }
    size_t k = ftpd_crlf_flush(&st, out);
    got.append(reinterpret_cast<char*>(out), k);
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
}

TEST(FtpdListing, PermissionsDatesAndTheClientsParser) {
  EXPECT_EQ(ftpd_list_permissions(0x0f, 0644, false, false), "rw-------");
  EXPECT_EQ(ftpd_list_permissions(0x09, 0644, false, true), "r--r--r--");
  EXPECT_EQ(ftpd_list_permissions(0x1f, 0755, true, true), "rwxr-xr-x");
  EXPECT_EQ(ftpd_list_permissions(0x04, 0700, true, false), "--x------");
  EXPECT_EQ(ftpd_list_permissions(0x00, 0777, true, true), "---------");
  time_t now = 1700000000;
  EXPECT_EQ(ftpd_list_date(now - 86400, now).find(':') != std::string::npos, true);
  std::string old = ftpd_list_date(now - 31536000 - 86400, now);
  EXPECT_EQ(old.find(':'), std::string::npos) << old;
  EXPECT_EQ(old.substr(old.size() - 4), "2022");
  // Our line, as the FTP client of the mailer reads it back.
  char line[256];
  std::snprintf(line, sizeof line, "%c%s  1  %-10.10s  %-10.10s  %10lu %s %s", '-', "rw-r--r--", "fido",
                "fido", 12345ul, ftpd_list_date(now - 3600, now).c_str(), "pkt 1.zip");
  FtpcListEntry e;
  ASSERT_EQ(ftpc_parse_list_line_at(line, 0, &e, now), 1) << line;
  EXPECT_EQ(e.size, 12345u);
  EXPECT_STREQ(e.name, "pkt 1.zip");
  EXPECT_FALSE(e.directory);
}

TEST(FtpdWelcome, MacrosExpandWithoutRegardToCase) {
  TestSession t;
  os_mutex_lock(&g_ftpd_online_lock);
  int saved[3];
  std::memcpy(saved, g_ftpd_online, sizeof saved);
  g_ftpd_online[0] = 3;
  g_ftpd_online[1] = 1;
  g_ftpd_online[2] = 0;
  os_mutex_unlock(&g_ftpd_online_lock);
  EXPECT_EQ(ftpd_expand_macros("Hi $KNOWN$ of $knownmax$, from $ip$.", &t.s), "Hi 3 of 5, from 10.0.0.1.");
  EXPECT_EQ(ftpd_expand_macros("$users$/$usersmax$ $email$ $unknownmax$", &t.s), "4/8 1 1");
  EXPECT_EQ(ftpd_expand_macros("$nope$ $ and $user$ $class$", &t.s), "$nope$ $ and $user$ $class$");
  FtpdUser u;
  std::snprintf(u.rec.name, sizeof u.rec.name, "anonymous");
  u.rec.flags = FTPU_KIND_EMAIL;
  t.s.user = &u;
  t.s.email = "me@x.org";
  EXPECT_EQ(ftpd_expand_macros("$USER$: $class$ of $classmax$", &t.s), "anonymous (me@x.org): 1 of 2");
  t.s.user = nullptr;
  os_mutex_lock(&g_ftpd_online_lock);
  std::memcpy(g_ftpd_online, saved, sizeof saved);
  os_mutex_unlock(&g_ftpd_online_lock);
}

TEST(FtpdAccess, MasksAdmitOrRefuse) {
  auto ip = [](const char* t) {
    unsigned a, b, c, d;
    std::sscanf(t, "%u.%u.%u.%u", &a, &b, &c, &d);
    uint32_t v;
    auto* p = reinterpret_cast<uint8_t*>(&v);
    p[0] = uint8_t(a), p[1] = uint8_t(b), p[2] = uint8_t(c), p[3] = uint8_t(d);
    return v;
  };
  FtpdConfig refuse, admit, none_admit, none_refuse;
  refuse.masks = {"10.0.0.*", "192.168.1.?"};
  admit.masks = refuse.masks;
  admit.hdr.access_flags = FTPD_MASKS_ADMIT;
  none_admit.hdr.access_flags = FTPD_MASKS_ADMIT;
  EXPECT_FALSE(ftpd_address_admitted(refuse, ip("10.0.0.7")));
  EXPECT_TRUE(ftpd_address_admitted(refuse, ip("10.0.1.7")));
  EXPECT_FALSE(ftpd_address_admitted(refuse, ip("192.168.1.5")));
  EXPECT_TRUE(ftpd_address_admitted(refuse, ip("192.168.1.50")));
  EXPECT_TRUE(ftpd_address_admitted(admit, ip("10.0.0.7")));
  EXPECT_FALSE(ftpd_address_admitted(admit, ip("10.0.1.7")));
  EXPECT_FALSE(ftpd_address_admitted(none_admit, ip("127.0.0.1")))
      << "admit list without masks admits nobody";
  EXPECT_TRUE(ftpd_address_admitted(none_refuse, ip("127.0.0.1")));
}

TEST(FtpdAccount, NoLoginRunsAsRootOrBorrowsASystemAccount) {
  struct passwd* ftp = getpwnam("ftp");
  if (ftp == nullptr) GTEST_SKIP() << "no ftp account";
  struct Case {
    const char* name;
    uint8_t flags;
    const char* want;
  };
  uid_t uid;
  gid_t gid;
  bool have_test = ensure_test_account(&uid, &gid);
  const Case cases[] = {
      {"root", 0, "ftp"},    // an FTP-only user named root
      {"daemon", 0, "ftp"},  // or after a system account below 1000
      {"no-such-account-xyz", 0, "ftp"},
      {"root", FTPU_SYSTEM_ACCOUNT, "ftp"},  // root itself never
      {"daemon", FTPU_SYSTEM_ACCOUNT, "daemon"},
  };
  for (const Case& k : cases) {
    FtpUserRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", k.name);
    r.flags = k.flags;
    EXPECT_EQ(ftpd_session_account(r), k.want) << k.name << " " << int(k.flags);
  }
  if (have_test && uid >= 1000) {
    FtpUserRecord r{};
    std::snprintf(r.name, sizeof r.name, "%s", kTestAccount);
    EXPECT_EQ(ftpd_session_account(r), kTestAccount);
  }
}

TEST(FtpdLogs, EscapesSessionLinesAndStamps) {
  EXPECT_EQ(ftpd_log_escape("a\r\nb%c,d;e", false), "a%0D%0Ab%25c,d;e");
  EXPECT_EQ(ftpd_log_escape("a,b;c", true), "a%2Cb%3Bc");

  TestSession t(0, "10.0.0.2");
  FtpdUser u;
  std::snprintf(u.rec.name, sizeof u.rec.name, "bob");
  t.s.user = &u;
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 10;
  tm.tm_min = 11;
  tm.tm_sec = 12;
  tm.tm_isdst = -1;
  t.s.login_time = std::mktime(&tm);
  t.s.logout_time = t.s.login_time + 75;
  t.s.up_names = {"", "a.zip", "", "we,ird;name"};
  t.s.down_names = {"", ""};
  std::string line = ftpd_session_log_line(t.s);
  EXPECT_EQ(line, "bob,-,10.0.0.2,10:11:12 05/06/24,10:12:27 05/06/24;a.zip,we%2Cird%3Bname;\n");
  std::string shown;
  ASSERT_TRUE(ftpd_viewer_line(line, &shown));
  EXPECT_NE(shown.find("1:15"), std::string::npos) << shown;
  EXPECT_EQ(ftpd_viewer_files(line, 0), (std::vector<std::string>{"a.zip", "we,ird;name"}));
  EXPECT_TRUE(ftpd_viewer_files(line, 1).empty());
  u.rec.flags = FTPU_KIND_EMAIL;
  t.s.email = "me@x.org";
  line = ftpd_session_log_line(t.s);
  ASSERT_TRUE(ftpd_viewer_line(line, &shown));
  EXPECT_NE(shown.find("[me@x.org]"), std::string::npos) << shown;
  t.s.user = nullptr;
  EXPECT_FALSE(ftpd_viewer_line("a,b,c", &shown));

  time_t a = ftpd_parse_log_stamp("23:59:30 12/31/99");
  time_t b = ftpd_parse_log_stamp("00:00:10 01/01/00");
  ASSERT_NE(a, -1);
  EXPECT_EQ(b - a, 40);
  std::tm got{};
  localtime_r(&a, &got);
  EXPECT_EQ(got.tm_year, 99);
  EXPECT_EQ(ftpd_parse_log_stamp("23:59 12/31/99"), -1);
}

TEST(FtpdLogs, ViewerTakesTheLastLines) {
  ScratchDir d("kovftpdlog");
  std::string path = d.file("s.log");
  std::string text;
  for (int i = 0; i < 7; ++i) text += "line" + std::to_string(i) + "\n";
  write_file(path, text);
  std::vector<long> off = ftpd_viewer_offsets(path, 3);
  ASSERT_EQ(off.size(), 3u);
  EXPECT_EQ(text.substr(size_t(off[0]), 5), "line4");
  EXPECT_EQ(text.substr(size_t(off[2]), 5), "line6");
  EXPECT_EQ(ftpd_viewer_offsets(path, 10).size(), 7u);
}

// ---------------------------------------------------------------- users

class FtpdUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    saved_dir_ = g_cfg_dir;
    g_cfg_dir = dir_.path;
    std::string area = dir_.file("area");
    ASSERT_EQ(::mkdir(area.c_str(), 0755), 0);
    FtpServFile f{};
    std::memset(f.raw, 0, sizeof f.raw);
    FtpClassEntry c{};
    le_put16(c.raw + 24, 1);
    c.mounts.push_back({area + "/", "/"});
    f.classes.push_back(c);
    le_put16(f.raw + 8, 4);
    std::vector<uint8_t> b = cfg_ftpd_serv_encode(f);
    write_file(dir_.file("ftpserv.kov"), std::string(b.begin(), b.end()));
    std::string users;
    users += record("fido", FTPU_KIND_MD5, 2);
    users += record("gone", FTPU_KIND_MD5 | FTPU_DISABLED, 0);
    users += record("anonymous", FTPU_KIND_EMAIL, 9);
    users += record("nohome", FTPU_KIND_MD5, 0, 7);
    write_file(dir_.file("ftpuser.kov"), users);
    cfg_ = std::make_shared<FtpdConfig>();
    cfg_->hdr.user_count = 4;
    stamp_ = g_ftpd_stamp.load();
  }
  void TearDown() override {
    g_cfg_dir = saved_dir_;
    g_ftpd_stamp = stamp_;
  }
  static std::string record(const char* name, uint8_t flags, uint16_t days, uint16_t class_id = 1) {
    uint8_t r[FTPD_USER_SIZE] = {};
    std::memcpy(r, name, std::strlen(name));
    std::memcpy(r + 80, "/", 1);
    r[FTPU_FLAGS_AT] = flags;
    le_put16(r + 333, class_id);
    le_put16(r + FTPU_DAYS_LEFT_AT, days);
    le_put32(r + FTPU_COUNTERS_AT, 10);
    return std::string(reinterpret_cast<char*>(r), sizeof r);
  }
  FtpUserRecord on_disk(int i) {
    std::string b = read_file(dir_.file("ftpuser.kov"));
    FtpUserRecord r{};
    rec_decode(g_ftpd_user_table, reinterpret_cast<const uint8_t*>(b.data()) + i * FTPD_USER_SIZE, &r);
    return r;
  }
  void session(FtpdSession* s) {
    s->cfg = cfg_;
    s->cfg_stamp = g_ftpd_stamp.load();
  }
  ScratchDir dir_{"kovftpdusers"};
  std::string saved_dir_;
  std::shared_ptr<FtpdConfig> cfg_;
  int32_t stamp_ = 0;
};

TEST_F(FtpdUsers, KnownUsersAreSharedAndWrittenBackByTheLast) {
  FtpdSession a, b, c;
  session(&a);
  session(&b);
  session(&c);
  ftpd_user_load("fido", &a);
  ASSERT_NE(a.user, nullptr);
  EXPECT_EQ(a.cwd->virt, "/");
  ftpd_user_load("FIDO", &b);  // the loaded copy, whatever the case
  EXPECT_EQ(b.user, a.user);
  ftpd_user_load("FIDO", &c);
  EXPECT_EQ(c.user, a.user);
  ftpd_user_release(&c);
  a.user->rec.files_up += 5;
  ftpd_user_release(&a);
  EXPECT_EQ(on_disk(0).files_up, 10) << "written while another session holds it";
  ftpd_user_release(&b);
  EXPECT_EQ(on_disk(0).files_up, 15);
  EXPECT_EQ(g_ftpd_users, nullptr);
  // Nobody holds it: the file's spelling only.
  FtpdSession d;
  session(&d);
  ftpd_user_load("FIDO", &d);
  EXPECT_EQ(d.user, nullptr);
  // A changed stamp keeps the file as it is.
  ftpd_user_load("fido", &d);
  ASSERT_NE(d.user, nullptr);
  d.user->rec.files_up = 99;
  g_ftpd_stamp = d.cfg_stamp + 1;
  ftpd_user_release(&d);
  EXPECT_EQ(on_disk(0).files_up, 15);
}

TEST_F(FtpdUsers, WriteBackGoesOnlyToTheRecordOfTheName) {
  FtpdSession a;
  session(&a);
  ftpd_user_load("fido", &a);
  ASSERT_NE(a.user, nullptr);
  a.user->rec.files_up = 50;
  // The sysop rewrote the file meanwhile: another user at fido's index.
  std::string b = read_file(dir_.file("ftpuser.kov"));
  std::string other = record("other", FTPU_KIND_MD5, 0);
  b.replace(0, FTPD_USER_SIZE, other);
  write_file(dir_.file("ftpuser.kov"), b);
  ftpd_user_release(&a);
  EXPECT_STREQ(on_disk(0).name, "other");
  EXPECT_EQ(on_disk(0).files_up, 10);
}

TEST_F(FtpdUsers, DisabledAndGuestUsers) {
  FtpdSession a, b, c;
  session(&a);
  session(&b);
  session(&c);
  // Disabled without the refuse flag: the login goes on as anonymous.
  ftpd_user_load("gone", &a);
  ASSERT_NE(a.user, nullptr);
  EXPECT_STREQ(a.user->rec.name, "anonymous");
  EXPECT_EQ(a.user->rec.files_up, 0) << "e-mail users start at zero";
  ftpd_user_load("anonymous", &b);
  ASSERT_NE(b.user, nullptr);
  EXPECT_NE(b.user, a.user) << "e-mail users are per session";
  // A class that does not exist loads nothing.
  ftpd_user_load("nohome", &c);
  EXPECT_EQ(c.user, nullptr);
  b.user->rec.files_up = 3;
  ftpd_user_release(&a);
  ftpd_user_release(&b);
  EXPECT_EQ(on_disk(2).files_up, 10) << "an e-mail user is never written back";
}

TEST_F(FtpdUsers, DailyExpiryCountsDown) {
  FtpdSession a;
  session(&a);
  ftpd_user_load("fido", &a);
  ASSERT_NE(a.user, nullptr);
  ftpd_users_daily();
  EXPECT_EQ(on_disk(0).days_left, 2) << "a loaded user counts in memory";
  EXPECT_EQ(a.user->rec.days_left, 1);
  EXPECT_EQ(on_disk(2).days_left, 8);
  ftpd_users_daily();
  EXPECT_EQ(a.user->rec.days_left, 0);
  EXPECT_TRUE(a.user->rec.flags & FTPU_DISABLED);
  ftpd_user_release(&a);
  EXPECT_EQ(on_disk(0).days_left, 0);
  EXPECT_TRUE(on_disk(0).flags & FTPU_DISABLED);
  EXPECT_EQ(on_disk(1).days_left, 0) << "0 stays 0";
  EXPECT_EQ(on_disk(2).days_left, 7);
}

}  // namespace
