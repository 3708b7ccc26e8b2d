// ftpserv.kov and ftpuser.kov through kovconf: the bytes a description
// builds, the passwords in their stored forms, the dump that builds back
// into the same bytes, and the mistakes a description can hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_ftpd.h"
#include "core/le.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

toml::table parse_toml(const std::string& text) {
  toml::parse_result r = toml::parse(text);
  EXPECT_TRUE(bool(r)) << text;
  return r ? std::move(r).table() : toml::table{};
}

// A failed read is recorded and whatever was read is returned, so callers check the size before
// they index into the data.
std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> data;
  std::string err;
  EXPECT_TRUE(conf_read_file(path, &data, &err)) << err;
  return data;
}

// The counts are uneven on purpose: the first class has two mounts and the second none, and only
// the first user has rights. The users also cover three ways with passwords: a digest for kind 0,
// which applies when no kind is given, a scrambled form for kind 1, and none for kind 2.
const char kText[] = R"(
[ftpserv]
stamp = 3
port = 2121
max_known = 10
idle_minutes = 5
log_ftp = true
log_commands = true
lookup_names = true
watch_outbound = true
masks_admit = true
ftp_log = "/var/log/kov/ftp.log"
masks = ["10.*", "127.0.0.1"]

[[ftpserv.class]]
class_id = 1
time = 1000
[[ftpserv.class.mount]]
real = "/srv/ftp/"
path = "/"
[[ftpserv.class.mount]]
real = "/srv/pub"
path = "/pub"

[[ftpserv.class]]
class_id = 2

[[ftpuser]]
name = "fido"
password = "Secret-9"
class_id = 1
home = "/pub/"
node_linked = true
node_id = 7
days_left = 30
[[ftpuser.right]]
path = "/pub/"
read = true
list = true
enter = true
[[ftpuser.right]]
path = "*.zip"
pattern = true
read = true

[[ftpuser]]
name = "scr"
kind = 1
password = "Scrambled"
class_id = 2

[[ftpuser]]
name = "anonymous"
kind = 2
class_id = 1
delete_append = true
)";

TEST(ConfFtpd, BytesAndPasswords) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  std::string err;
  toml::table root = parse_toml(kText);
  // The whole description goes in, not just [ftpserv], because the user count of 3 in the header
  // is taken from the ftpuser array.
  ASSERT_EQ(conf_ftpserv_build(root, s.path, &err), 0) << err;
  ASSERT_EQ(conf_ftpuser_build(root, s.path, &err), 0) << err;
  std::vector<uint8_t> serv = read_all(s.file("ftpserv.kov"));
  ASSERT_GE(serv.size(), FTPD_CONFIG_SIZE);
  EXPECT_EQ(le_get32(&serv[0]), 3u);
  EXPECT_EQ(le_get16(&serv[4]), 2121);
  EXPECT_EQ(le_get16(&serv[6]), 2) << "class_count";
  EXPECT_EQ(le_get16(&serv[8]), 3) << "user_count from the users";
  EXPECT_EQ(serv[521], FTPD_LOG_FTP | FTPD_LOG_COMMANDS);
  EXPECT_EQ(serv[522], FTPD_LOOKUP_NAMES);
  EXPECT_EQ(serv[524], FTPD_WATCH_OUTBOUND);
  EXPECT_EQ(le_get16(&serv[1031]), 2) << "mask_count";
  EXPECT_EQ(serv[1033], FTPD_MASKS_ADMIT);
  EXPECT_EQ(le_get16(&serv[FTPD_CONFIG_SIZE + 26]), 2) << "mount_count";
  // Strings follow the class records: real and path of each mount in turn, then the masks. The
  // literal is split after "\0" because an octal escape takes up to three digits, so "\010" would
  // become a single byte. Its implicit final NUL ends the last mask, which is why sizeof is used
  // whole.
  const char tail[] =
      "/srv/ftp/\0/\0/srv/pub\0/pub\0"
      "10.*\0"
      "127.0.0.1";
  ASSERT_EQ(serv.size(), FTPD_CONFIG_SIZE + 2 * FTPD_CLASS_SIZE + sizeof tail);
  EXPECT_EQ(std::memcmp(&serv[FTPD_CONFIG_SIZE + 2 * FTPD_CLASS_SIZE], tail, sizeof tail), 0);

  std::vector<uint8_t> users = read_all(s.file("ftpuser.kov"));
  // Each user record is followed by its own rights, so the file size is the sum of both kinds:
  // three users and two rights.
  ASSERT_EQ(users.size(), 3 * FTPD_USER_SIZE + 2 * FTPD_RIGHT_SIZE);
  std::vector<FtpUserEntry> u;
  // The user count is passed in because the user file does not carry it; the server header does.
  ASSERT_TRUE(cfg_ftpd_users_decode(users.data(), users.size(), 3, &u, &err)) << err;
  EXPECT_STREQ(u[0].rec.name, "fido");
  // Kind 0 adds no bits, so the one option is the whole value. The anonymous user below has its
  // kind and an option combined in the same byte.
  EXPECT_EQ(u[0].rec.flags, FTPU_NODE_LINKED);
  EXPECT_EQ(u[0].rec.node_id, 7u);
  EXPECT_EQ(u[0].rec.days_left, 30);
  ASSERT_EQ(u[0].rights.size(), 2u);
  EXPECT_EQ(u[0].rights[1].rights, FTPR_PATTERN | FTPR_READ);
  uint8_t md5[FTPD_PASSWORD_SIZE];
  cfg_ftpd_password_md5("Secret-9", md5);
  EXPECT_EQ(std::memcmp(u[0].rec.password, md5, FTPD_PASSWORD_SIZE), 0);
  // The user name is part of the scrambling, so the stored bytes can only be compared together
  // with the name they were made for.
  EXPECT_TRUE(cfg_ftpd_password_scrambled_equal("scr", u[1].rec.password, "Scrambled"));
  EXPECT_EQ(u[2].rec.flags, FTPU_KIND_EMAIL | FTPU_DELETE_APPEND);

  // The dump builds back into the same bytes; a kind-1 password shows as
  // text, a kind-0 one as its digest.
  std::string out;
  ASSERT_EQ(conf_dump(s.path, "ftpuser.kov", &out, &err), 0) << err;
  EXPECT_NE(out.find("password = \"Scrambled\""), std::string::npos) << out;
  EXPECT_NE(out.find("password_md5 = \""), std::string::npos) << out;
  // The digest cannot be turned back into text, so the dump must not hold the original password.
  EXPECT_EQ(out.find("Secret-9"), std::string::npos) << out;
  toml::table dumped;
  ASSERT_EQ(conf_ftpserv_dump(s.path, &dumped, &err), 0) << err;
  ASSERT_EQ(conf_ftpuser_dump(s.path, &dumped, &err), 0) << err;
  // A second directory keeps files of the first build from passing for rebuilt ones.
  ScratchDir again("kovconf");
  ASSERT_EQ(conf_ftpserv_build(dumped, again.path, &err), 0) << err;
  ASSERT_EQ(conf_ftpuser_build(dumped, again.path, &err), 0) << err;
  EXPECT_EQ(read_all(again.file("ftpserv.kov")), serv);
  EXPECT_EQ(read_all(again.file("ftpuser.kov")), users);
}

TEST(ConfFtpd, MistakesAreNamed) {
  ScratchDir s("kovconf");
  ASSERT_TRUE(s.ok());
  // Positions in the error paths count from 1, so class[1].mount[1] is the first mount of the
  // first class.
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"[ftpserv]\nclass_count = 2", "ftpserv.class_count: computed by kovconf, not given"},
      {"[ftpserv]\nmasks = 1", "ftpserv.masks: expected an array of strings"},
      {"[ftpserv]\n[[ftpserv.class]]\nmount_count = 1",
       "ftpserv.class[1].mount_count: computed by kovconf, not given"},
      {"[ftpserv]\n[[ftpserv.class]]\n[[ftpserv.class.mount]]\nreal = \"/x\"\nvirt = \"/\"",
       "ftpserv.class[1].mount[1].virt: unknown key"},
      {"[ftpserv]\n[[ftpserv.class]]\n[[ftpserv.class.mount]]\nreal = \"/x\"",
       "ftpserv.class[1].mount[1].path: expected a string"},
      {"[[ftpuser]]\nname = \"a\"", "ftpuser: needs [ftpserv] (its header counts the users)"},
  };
  for (const Case& c : cases) {
    std::string err;
    // Calling a single builder gives -1 on failure, unlike conf_build_text, which gives 1.
    EXPECT_EQ(conf_ftpserv_build(parse_toml(c.text), s.path, &err), -1) << c.text;
    EXPECT_EQ(err, c.err);
  }
  struct UCase {
    // The long password has 40 characters, one more than a kind-1 password may have. Other cases
    // combine a password key with a kind that cannot use it, or give two password keys at once.
    const char* text;
    const char* err;
  } ucases[] = {
      {"[[ftpuser]]\nkind = 2\npassword = \"x\"",
       "ftpuser[1].password: kinds 2 and 3 have no stored password"},
      {"[[ftpuser]]\nkind = 1\npassword = \"0123456789012345678901234567890123456789\"",
       "ftpuser[1].password: a kind-1 password has 1 to 39 bytes"},
      {"[[ftpuser]]\npassword = \"a\"\npassword_md5 = \"00\"",
       "ftpuser[1]: give one of password, password_md5 and password_raw"},
      {"[[ftpuser]]\nkind = 1\npassword_md5 = \"00112233445566778899aabbccddeeff\"",
       "ftpuser[1].password_md5: 32 hex digits, for kind 0 only"},
      {"[[ftpuser]]\nrights_count = 1", "ftpuser[1].rights_count: computed by kovconf, not given"},
      {"[[ftpuser]]\n[[ftpuser.right]]\nremove = true", "ftpuser[1].right[1].remove: unknown key"},
  };
  for (const UCase& c : ucases) {
    std::string err;
    EXPECT_EQ(conf_ftpuser_build(parse_toml(c.text), s.path, &err), -1) << c.text;
    EXPECT_EQ(err, c.err);
  }
  // A user file whose count disagrees with the header does not dump.
  std::string err;
  // With no users in the description the header counts 0, so the single zeroed user record written
  // next is left over, and the dump must refuse it.
  ASSERT_EQ(conf_ftpserv_build(parse_toml("[ftpserv]\n"), s.path, &err), 0) << err;
  ASSERT_TRUE(conf_write_file(s.file("ftpuser.kov"), std::vector<uint8_t>(FTPD_USER_SIZE, 0), &err));
  toml::table dumped;
  EXPECT_EQ(conf_ftpuser_dump(s.path, &dumped, &err), -1);
  EXPECT_NE(err.find("after the last rights record"), std::string::npos) << err;
}

}  // namespace
