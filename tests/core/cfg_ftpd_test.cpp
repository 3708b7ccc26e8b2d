// The FTP server's files: layouts against their byte tables, the decoders
// on whole, converted, truncated and hostile files, and the stored forms of
// passwords.
#include "core/cfg_ftpd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/le.h"
#include "core/md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An empty text from rec_table_check means a sound table. The sizes are written as plain numbers
// because they are file layout: a changed record size has to fail here.
TEST(CfgFtpdTables, LayoutsAreSound) {
  for (const RecTable* t :
       {&g_ftpd_config_table, &g_ftpd_class_table, &g_ftpd_user_table, &g_ftpd_right_table})
    EXPECT_EQ(rec_table_check(*t), "") << t->name;
  EXPECT_EQ(g_ftpd_config_table.size, 1034u);
  EXPECT_EQ(g_ftpd_class_table.size, 32u);
  EXPECT_EQ(g_ftpd_user_table.size, 374u);
  EXPECT_EQ(g_ftpd_right_table.size, 251u);
  // The offsets the server writes back at.
  EXPECT_EQ(rec_find(g_ftpd_user_table, "flags")->off, FTPU_FLAGS_AT);
  EXPECT_EQ(rec_find(g_ftpd_user_table, "days_left")->off, FTPU_DAYS_LEFT_AT);
  EXPECT_EQ(rec_find(g_ftpd_user_table, "files_up")->off, FTPU_COUNTERS_AT);
  EXPECT_EQ(rec_find(g_ftpd_config_table, "main_flags")->off, FTPD_WATCH_OUTBOUND_AT);
}

// A header with fields at their offsets, two classes with mounts, masks.
Bytes sample_serv() {
  Bytes b(FTPD_CONFIG_SIZE, 0);
  // The counts must agree with what is appended below: two classes at offset 6 and two masks at
  // offset 1031. Offset 8 is the number of users, whose records are decoded separately.
  le_put32(&b[0], 7);
  le_put16(&b[4], 2121);
  le_put16(&b[6], 2);
  le_put16(&b[8], 3);
  le_put16(&b[18], 5);
  std::memcpy(&b[525], "/var/log/sess.log", 17);
  le_put16(&b[1031], 2);
  b[1033] = FTPD_MASKS_ADMIT | FTPD_LOG_EMPTY_LINE;
  // Appends one class record with its time at 0, its id at 24 and its number of mounts at 26; the
  // rest stays zero.
  auto klass = [&](int32_t time, uint16_t id, uint16_t mounts) {
    uint8_t c[FTPD_CLASS_SIZE] = {};
    le_put32(c, uint32_t(time));
    le_put16(c + 24, id);
    le_put16(c + 26, mounts);
    b.insert(b.end(), c, c + sizeof c);
  };
  klass(1000, 1, 2);
  klass(2000, 9, 1);
  // The strings follow all class records. The classes have 2 + 1 mounts, each a real and a virtual
  // path, so the first six strings are mounts and the last two are the masks.
  for (const char* s : {"/srv/ftp/", "/", "/srv/pub", "/pub", "/data/", "/in", "10.*", "192.168.1.?"})
    b.insert(b.end(), s, s + std::strlen(s) + 1);
  return b;
}

TEST(CfgFtpdServ, DecodesAWholeFileAndEncodesItBack) {
  Bytes b = sample_serv();
  FtpServFile f;
  std::string why;
  ASSERT_TRUE(cfg_ftpd_serv_decode(b.data(), b.size(), &f, &why)) << why;
  EXPECT_EQ(f.cfg.stamp, 7);
  EXPECT_EQ(f.cfg.port, 2121);
  EXPECT_EQ(f.cfg.user_count, 3);
  EXPECT_EQ(f.cfg.idle_minutes, 5);
  EXPECT_STREQ(f.cfg.session_log, "/var/log/sess.log");
  EXPECT_EQ(f.cfg.access_flags, FTPD_MASKS_ADMIT | FTPD_LOG_EMPTY_LINE);
  ASSERT_EQ(f.classes.size(), 2u);
  EXPECT_EQ(f.classes[0].rec.time, 1000);
  EXPECT_EQ(f.classes[1].rec.class_id, 9);
  ASSERT_EQ(f.classes[0].mounts.size(), 2u);
  EXPECT_EQ(f.classes[0].mounts[1].real, "/srv/pub");
  EXPECT_EQ(f.classes[0].mounts[1].virt, "/pub");
  EXPECT_EQ(f.classes[1].mounts[0].virt, "/in");
  EXPECT_EQ(f.masks, (std::vector<std::string>{"10.*", "192.168.1.?"}));
  // Encoding must give back the same bytes, so the decoder may not lose a field that is set in the
  // sample.
  EXPECT_EQ(cfg_ftpd_serv_encode(f), b);
}

TEST(CfgFtpdServ, AConvertedFileHasItsClassesRightBehindTheHeader) {
  // What the conversion from the previous version writes: mask_count 0.
  Bytes b(FTPD_CONFIG_SIZE, 0);
  le_put16(&b[6], 1);
  uint8_t c[FTPD_CLASS_SIZE] = {};
  le_put16(c + 24, 4);
  le_put16(c + 26, 1);
  b.insert(b.end(), c, c + sizeof c);
  // One mount needs two strings, and with a mask count of 0 the file has to end right after them.
  for (const char* s : {"/x/", "/"}) b.insert(b.end(), s, s + std::strlen(s) + 1);
  FtpServFile f;
  std::string why;
  ASSERT_TRUE(cfg_ftpd_serv_decode(b.data(), b.size(), &f, &why)) << why;
  ASSERT_EQ(f.classes.size(), 1u);
  EXPECT_EQ(f.classes[0].rec.class_id, 4);
  EXPECT_EQ(f.classes[0].mounts[0].real, "/x/");
  EXPECT_TRUE(f.masks.empty());
}

// Each case takes the good sample and breaks one thing, so the refusal can be traced to it.
// Besides returning false, the decoder has to give a reason.
TEST(CfgFtpdServ, RefusesDamagedFiles) {
  Bytes good = sample_serv();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"header cut short", Bytes(good.begin(), good.begin() + 1000)});
  // 40 bytes behind the header are one whole class of 32 bytes and 8 bytes of the second.
  cases.push_back({"cut inside the classes", Bytes(good.begin(), good.begin() + FTPD_CONFIG_SIZE + 40)});
  // Takes the last mask's final two characters and its NUL, so the string has no end.
  cases.push_back({"cut inside the strings", Bytes(good.begin(), good.end() - 3)});
  Bytes b = good;
  le_put16(&b[6], 60000);
  cases.push_back({"class count beyond the file", b});
  b = good;
  // Offset 26 of the first class is its mount count.
  le_put16(&b[FTPD_CONFIG_SIZE + 26], 65535);
  cases.push_back({"mount count beyond the file", b});
  b = good;
  le_put16(&b[1031], 65535);
  cases.push_back({"mask count beyond the file", b});
  b = good;
  b.push_back('x');
  cases.push_back({"bytes after the masks", b});
  // A bare header with no classes and one properly terminated mask of 600 characters, so that its
  // length is all that is wrong.
  b = Bytes(good.begin(), good.begin() + FTPD_CONFIG_SIZE);
  le_put16(&b[6], 0);
  le_put16(&b[1031], 1);
  b.insert(b.end(), 600, 'a');
  b.push_back(0);
  cases.push_back({"a mask longer than its limit", b});
  for (const Case& c : cases) {
    FtpServFile f;
    std::string why;
    EXPECT_FALSE(cfg_ftpd_serv_decode(c.bytes.data(), c.bytes.size(), &f, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

// The number of rights is at offset 339 and days_left at 341; the name relies on the zeroed record
// for its terminator.
Bytes user_record(const char* name, uint16_t rights) {
  uint8_t r[FTPD_USER_SIZE] = {};
  std::memcpy(r, name, std::strlen(name));
  le_put16(r + 339, rights);
  le_put16(r + 341, 12);
  return Bytes(r, r + sizeof r);
}

Bytes right_record(const char* path, uint8_t rights) {
  uint8_t r[FTPD_RIGHT_SIZE] = {};
  std::memcpy(r, path, std::strlen(path));
  r[250] = rights;
  return Bytes(r, r + sizeof r);
}

// All user records come first, then all rights in the order of the users, each user taking as many
// as its count says. With counts 2, 0 and 1 the third user's right is the third right record, at 3
// * 374 + 2 * 251 = 1624.
TEST(CfgFtpdUsers, RightsFollowTheRecordsInUserOrder) {
  Bytes b;
  for (Bytes r : {user_record("one", 2), user_record("two", 0), user_record("three", 1)})
    b.insert(b.end(), r.begin(), r.end());
  for (Bytes r : {right_record("/a/", 1), right_record("/b/", 2), right_record("*.zip", 0x81)})
    b.insert(b.end(), r.begin(), r.end());
  std::vector<FtpUserEntry> u;
  std::string why;
  ASSERT_TRUE(cfg_ftpd_users_decode(b.data(), b.size(), 3, &u, &why)) << why;
  ASSERT_EQ(u.size(), 3u);
  EXPECT_STREQ(u[2].rec.name, "three");
  EXPECT_EQ(u[2].rec.days_left, 12);
  EXPECT_EQ(u[2].offset, 2 * FTPD_USER_SIZE);
  ASSERT_EQ(u[0].rights.size(), 2u);
  EXPECT_STREQ(u[0].rights[1].path, "/b/");
  EXPECT_TRUE(u[1].rights.empty());
  ASSERT_EQ(u[2].rights.size(), 1u);
  EXPECT_EQ(u[2].rights[0].rights, 0x81);
  EXPECT_EQ(u[2].rights_offset, 3 * FTPD_USER_SIZE + 2 * FTPD_RIGHT_SIZE);

  std::vector<FtpUserEntry> bad;
  EXPECT_FALSE(cfg_ftpd_users_decode(b.data(), b.size(), 4, &bad, &why)) << "more users than the file holds";
  EXPECT_FALSE(cfg_ftpd_users_decode(b.data(), b.size() - 1, 3, &bad, &why)) << "rights cut short";
  // The number of users comes from the caller. With 2, the decoder takes 2 * 374 + 2 * 251 = 1250
  // of the 1875 bytes, and the rest makes it refuse the file.
  EXPECT_FALSE(cfg_ftpd_users_decode(b.data(), b.size(), 2, &bad, &why)) << "bytes left over";
  Bytes huge = b;
  le_put16(&huge[339], 65535);
  EXPECT_FALSE(cfg_ftpd_users_decode(huge.data(), huge.size(), 3, &bad, &why))
      << "rights count beyond the file";
  // A refused file leaves nothing in the output vector, not even the users read before the damage.
  EXPECT_TRUE(bad.empty());
}

TEST(CfgFtpdPasswords, StoredFormsCompareWholly) {
  uint8_t md5[FTPD_PASSWORD_SIZE];
  cfg_ftpd_password_md5("secret", md5);
  uint8_t want[16];
  Md5Ctx c;
  md5_init(&c);
  md5_update(&c, "secret", 6);
  md5_final(want, &c);
  EXPECT_EQ(std::memcmp(md5, want, 16), 0);
  // The digest takes the first 16 bytes of the field, and the rest must be zero.
  for (size_t i = 16; i < FTPD_PASSWORD_SIZE; ++i) EXPECT_EQ(md5[i], 0);

  uint8_t s[FTPD_PASSWORD_SIZE];
  ASSERT_TRUE(cfg_ftpd_password_scramble("fido", "Hunter2x", s));
  EXPECT_NE(std::memcmp(s, "Hunter2x", 8), 0) << "stored in the clear";
  std::string back;
  ASSERT_TRUE(cfg_ftpd_password_unscramble("fido", s, &back));
  EXPECT_EQ(back, "Hunter2x");
  struct Case {
    const char* user;
    const char* text;
    bool equal;
  };
  // Equality covers the whole text and its case: a prefix, a longer text, another case, an empty
  // text and the same text under another user name all fail.
  const Case cases[] = {
      {"fido", "Hunter2x", true},  {"fido", "Hunter2", false}, {"fido", "Hunter2xy", false},
      {"fido", "hunter2x", false}, {"fido", "", false},        {"odif", "Hunter2x", false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(cfg_ftpd_password_scrambled_equal(k.user, s, k.text), k.equal) << k.user << " " << k.text;
  // The key is the name and the key text's start: another name stores
  // another form.
  uint8_t other[FTPD_PASSWORD_SIZE];
  ASSERT_TRUE(cfg_ftpd_password_scramble("odif", "Hunter2x", other));
  EXPECT_NE(std::memcmp(s, other, FTPD_PASSWORD_SIZE), 0);
  EXPECT_FALSE(cfg_ftpd_password_scramble("fido", "", s));
  EXPECT_FALSE(cfg_ftpd_password_scramble("fido", std::string(40, 'a').c_str(), s));
  // 39 characters is the longest password that can be stored; an empty one is refused too. This
  // call overwrites s, so it has to come after the comparisons that use it.
  EXPECT_TRUE(cfg_ftpd_password_scramble("fido", std::string(39, 'a').c_str(), s));
}

}  // namespace
