// The FTP server's virtual file system on scratch directories: how paths
// map to mounts, virtual parent directories, several mounts behind one
// directory, containment of what clients write, the rights lookup and the
// password kinds.
#include "sessions/ftpd_vfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_ftpd.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::write_file;

// Each test lays out real directories and files under a scratch root, builds a class from pairs of
// real path and virtual path, and compares what the virtual file system returns with expected
// strings. Resolutions are flattened to one string and listings to a vector of names, so that
// tables of cases can cover them. The tests of rights and passwords need no disk and use plain
// records from user() and right() instead of this fixture.
class FtpdVfs : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test goes on with an empty root_
  // and creates its directories from "/".
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    root_ = scratch_.path;
  }
  // Missing parents are made too and an existing directory is no error. The path stands between
  // single quotes in a shell command, so rel must not contain one.
  std::string dir(const std::string& rel) {
    std::string d = root_ + "/" + rel;
    std::string cmd = "mkdir -p '" + d + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return d;
  }
  // The order of the pairs is the order of the mounts, which decides who wins when two share a
  // virtual path. Whether a real path ends in '/' matters too: it marks the mount as a directory
  // in listings.
  static FtpdClass klass(const std::vector<std::pair<std::string, std::string>>& mounts) {
    FtpdClass c;
    for (const auto& m : mounts) c.mounts.push_back(vfs_mount_make(m.first, m.second));
    return c;
  }
  // "real|virt" of a resolution, or "none".
  static std::string resolve(const char* path, const FtpdClass& c, const VfsState* base = nullptr,
                             int skip = 0) {
    // A purely virtual directory has an empty real part, so it shows as "|/pub/", which differs
    // from "none".
    VfsState s;
    if (!vfs_resolve(path, base, c, skip, &s)) return "none";
    return s.real + "|" + s.virt;
  }
  static std::vector<std::string> listing(const char* text, const FtpdClass& c,
                                          const VfsState* base = nullptr) {
    VfsList l;
    std::vector<std::string> names;
    // A successful open has already filled in the first entry, hence the do loop: calling
    // vfs_list_next first would lose it.
    if (vfs_list_open(text, base, c, &l) == 0) {
      do names.push_back(l.name + (l.is_dir ? "/" : ""));
      while (vfs_list_next(&l) == 0);
    }
    // Closed on both paths, also when the open found nothing.
    vfs_list_close(&l);
    return names;
  }
  ScratchDir scratch_{"kovvfs"};
  std::string root_;
};

TEST_F(FtpdVfs, NormalisingClimbsByDotRuns) {
  struct Case {
    const char* in;
    const char* out;  // null: climbs above the root
  };
  // A component of n dots climbs n-1 levels: "..." in "/a/b/.../c" drops b and a and leaves "/c",
  // while in "/a/..." it has only one level to drop and fails. Dots mixed with other characters
  // are plain names, and a path ending in a climb keeps its closing '/'.
  const Case cases[] = {
      {"/", "/"},         {"/a/b", "/a/b"},         {"/a/b/", "/a/b/"},       {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/a/b/.../c", "/c"},     {"/a/..", "/"},           {"/a/b/..", "/a/"},
      {"//a//b", "/a/b"}, {"/.hidden", "/.hidden"}, {"/a/.<./b", "/a/.<./b"}, {"/a..b/c", "/a..b/c"},
      {"/..", nullptr},   {"/a/../..", nullptr},    {"/a/...", nullptr},      {"/../a", nullptr},
  };
  for (const Case& k : cases) {
    std::string v = k.in;
    bool ok = vfs_normalise(&v);
    if (k.out == nullptr) {
      EXPECT_FALSE(ok) << k.in << " -> " << v;
    } else {
      EXPECT_TRUE(ok) << k.in;
      EXPECT_EQ(v, k.out) << k.in;
    }
  }
}

TEST_F(FtpdVfs, LongestMountAtAComponentBoundary) {
  std::string ftp = dir("srv/ftp"), pub = dir("srv/pub");
  dir("srv/ftp/x");
  dir("srv/ftp/public");
  write_file(pub + "/a.txt", "a");
  write_file(ftp + "/.hidden", "h");
  FtpdClass c = klass({{ftp + "/", "/"}, {pub, "/pub"}});
  struct Case {
    const char* path;
    std::string want;
  };
  // "/public" begins with the letters of "/pub" but must still fall to the "/" mount. Directories
  // come back with a closing '/' on both sides even when asked for without one, and a backslash
  // counts as a separator.
  const Case cases[] = {
      {"/pub/a.txt", pub + "/a.txt|/pub/a.txt"},
      {"/x", ftp + "/x/|/x/"},
      {"/pub/../x", ftp + "/x/|/x/"},
      {"/public", ftp + "/public/|/public/"},
      {"/..", "none"},
      {"/a/.../x", "none"},
      {"/.hidden", ftp + "/.hidden|/.hidden"},
      {"/pub", pub + "/|/pub/"},
      {"/pub/missing.txt", "none"},
      {"/", ftp + "/|/"},
      {"\\pub\\a.txt", pub + "/a.txt|/pub/a.txt"},
  };
  for (const Case& k : cases) EXPECT_EQ(resolve(k.path, c), k.want) << k.path;
  // Relative paths go from the base.
  VfsState base;
  ASSERT_TRUE(vfs_resolve("/pub", nullptr, c, 0, &base));
  EXPECT_EQ(resolve("a.txt", c, &base), pub + "/a.txt|/pub/a.txt");
  // The climb happens in the virtual tree: from /pub/ it reaches /x in the ftp mount, not srv/x
  // beside the real pub directory.
  EXPECT_EQ(resolve("../x", c, &base), ftp + "/x/|/x/");
  EXPECT_EQ(resolve("", c, &base), pub + "/|/pub/");
}

TEST_F(FtpdVfs, ParentsOfMountsAreVirtualDirectories) {
  std::string data = dir("data");
  write_file(data + "/x", "x");
  FtpdClass c = klass({{data + "/", "/pub/files"}});
  EXPECT_EQ(resolve("/", c), "|/");
  EXPECT_EQ(resolve("/pub", c), "|/pub/");
  EXPECT_EQ(resolve("/pub/files/x", c), data + "/x|/pub/files/x");
  EXPECT_EQ(resolve("/pubx", c), "none");
  EXPECT_EQ(listing("*", c), (std::vector<std::string>{"./", "pub/"}));
  VfsState pub;
  ASSERT_TRUE(vfs_resolve("/pub", nullptr, c, 0, &pub));
  EXPECT_EQ(listing("*", c, &pub), (std::vector<std::string>{"./", "../", "files/"}));
  EXPECT_EQ(listing("/pub/files/*", c), (std::vector<std::string>{"./", "../", "x"}));
  // Written without its '/', the real directory shows as a file.
  FtpdClass plain = klass({{data, "/pub/files"}});
  // The base resolved against c serves here as well, since /pub/ is virtual in both classes.
  EXPECT_EQ(listing("*", plain, &pub), (std::vector<std::string>{"./", "../", "files"}));
  // A pattern in a virtual directory picks mount names only.
  FtpdClass two = klass({{data + "/", "/a.zip"}, {data + "/", "/b.txt"}});
  EXPECT_EQ(listing("*.zip", two), (std::vector<std::string>{"a.zip/"}));
}

TEST_F(FtpdVfs, SeveralMountsBehindOneDirectory) {
  std::string a = dir("a"), b = dir("b");
  write_file(a + "/one", "a1");
  write_file(a + "/both", "a");
  write_file(b + "/both", "b");
  write_file(b + "/two", "b2");
  FtpdClass c = klass({{a + "/", "/in"}, {b + "/", "/in"}});
  std::vector<std::string> names = listing("/in/*", c);
  // Guards the indexing and the iterator range below, which need the two dot entries and a last
  // name.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], "./");
  EXPECT_EQ(names[1], "../");
  // The order within one real directory is up to the file system, so this part is sorted before
  // comparing. A second "both" from the later mount would make the comparison fail.
  std::vector<std::string> first(names.begin() + 2, names.end() - 1);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"both", "one"}));
  EXPECT_EQ(names.back(), "two") << "the second backing only adds what the first lacks";
  EXPECT_EQ(resolve("/in/two", c), b + "/two|/in/two") << "a name only the second mount has";
  EXPECT_EQ(resolve("/in/both", c), a + "/both|/in/both") << "earlier mounts win";
}

TEST_F(FtpdVfs, ClientTextIsNeverTranslatedAndLinksStayInside) {
  std::string area = dir("area");
  dir("area/sub");
  write_file(root_ + "/secret", "s");
  write_file(area + "/in.txt", "i");
  ASSERT_EQ(::symlink((root_ + "/secret").c_str(), (area + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((root_).c_str(), (area + "/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("in.txt", (area + "/ok").c_str()), 0);
  // Contains "..", yet ends at area/in.txt, so it must resolve: what counts is where a link leads,
  // not how it is written.
  ASSERT_EQ(::symlink("../in.txt", (area + "/sub/up").c_str()), 0);
  ::setenv("KOVVFS_AREA", area.c_str(), 1);
  // The sysop's mount text is translated; the client's is not.
  FtpdClass c = klass({{"<KOVVFS_AREA>/", "/"}});
  EXPECT_EQ(c.mounts[0].real, area + "/");
  const char* refused[] = {"/.<./secret",    "/.</secret", "/<KOVVFS_AREA>/in.txt", "/out",
                           "/outdir/secret", "/outdir",    "/sub/../../secret"};
  for (const char* p : refused) EXPECT_EQ(resolve(p, c), "none") << p;
  EXPECT_EQ(resolve("/ok", c), area + "/ok|/ok");
  EXPECT_EQ(resolve("/sub/up", c), area + "/sub/up|/sub/up");
  std::vector<std::string> names = listing("*", c);
  EXPECT_EQ(std::count(names.begin(), names.end(), "out"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "outdir/"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ok"), 1);
  // A name with a line end never reaches a listing.
  write_file(area + "/bad\r\n226 x", "b");
  names = listing("*", c);
  for (const std::string& n : names) EXPECT_EQ(n.find('\n'), std::string::npos);
  // The real root is the whole file system (system accounts).
  FtpdClass all = klass({{"/", "/"}});
  // With "/" mounted on "/", real and virtual path are the same text.
  EXPECT_EQ(resolve((root_ + "/secret").c_str(), all), root_ + "/secret|" + root_ + "/secret");
  EXPECT_EQ(resolve("/", all), "/|/");
}

FtpUserRecord user(uint8_t flags) {
  FtpUserRecord u{};
  std::snprintf(u.name, sizeof u.name, "fido");
  u.flags = flags;
  return u;
}

FtpUserRight right(const char* path, uint8_t rights) {
  FtpUserRight r{};
  std::snprintf(r.path, sizeof r.path, "%s", path);
  r.rights = rights;
  return r;
}

TEST(FtpdVfsAccess, LongestRecordAndPatterns) {
  FtpUserRecord u = user(0);
  // The longest matching record decides and its rights are cut by the mask: for /PUB/a, 0x52 & 31
  // gives 0x12. For /pub/za.zip the pattern's literal start "/pub/z" is longer than "/pub/", so
  // 0x91 & 31 gives 0x11. Asking 0x50 for /pub/ itself passes over its own record to "/", where
  // 0x0d & 0x50 is 0.
  std::vector<FtpUserRight> rs = {right("/", 0x0d), right("/pub/", 0x52), right("/pub/in/", 0x0f),
                                  right("/pub/z*.zip", 0x81 | 0x10), right("/pub/in/keep/", 0x0d)};
  struct Case {
    const char* path;
    uint8_t mask;
    uint8_t want;
  };
  const Case cases[] = {
      {"/x", 31, 0x0d},
      {"/PUB/a", 31, 0x12},  // prefixes compare without regard to case
      {"/pub/in/a", 31, 0x0f},
      {"/pub/old/", 0x50, 0x50},  // removal right from the record above
      {"/pub/", 0x50, 0x00},      // never from the directory's own record
      // A pattern weighs as much as its literal start.
      {"/pub/za.zip", 31, 0x11},
      {"/pub/a.zip", 31, 0x12},
      {"/pub/in/za.zip", 31, 0x0f},  // a longer plain prefix applies
      {"/pub/in/keep/x", 31, 0x0d},
  };
  for (const Case& k : cases) EXPECT_EQ(vfs_access(u, rs, k.path, k.mask), k.want) << k.path;
  EXPECT_EQ(vfs_access(u, {}, "/x", 31), 0) << "no record, no right";
  // The pattern is held against the whole path, its star runs across '/', and case is ignored.
  EXPECT_EQ(vfs_access(u, {right("*.zip", 0x81)}, "/any/a.ZIP", 31), 0x01);
  EXPECT_EQ(vfs_access(u, {right("*.zip", 0x81)}, "/any/a.txt", 31), 0x00);
  // A system account gets the full mask without any record.
  EXPECT_EQ(vfs_access(user(FTPU_SYSTEM_ACCOUNT), {}, "/x", 0x1f), 0x1f);
}

TEST(FtpdVfsPassword, EveryKind) {
  FtpUserRecord md5 = user(FTPU_KIND_MD5);
  cfg_ftpd_password_md5("pw", md5.password);
  FtpUserRecord scr = user(FTPU_KIND_SCRAMBLED);
  // Scrambled with the same name that user() puts into the record.
  ASSERT_TRUE(cfg_ftpd_password_scramble("fido", "Scr4mble", scr.password));
  struct Case {
    const FtpUserRecord* u;
    const char* text;
    int want;
  };
  FtpUserRecord mail = user(FTPU_KIND_EMAIL), anyone = user(FTPU_KIND_UNKNOWN);
  // The mail kind still decides when the system flag is set as well: any text with an '@' will do.
  FtpUserRecord sys_mail = user(FTPU_KIND_EMAIL | FTPU_SYSTEM_ACCOUNT);
  // The name is replaced by one the system should not know, so the check has to answer 0 rather
  // than fail in another way.
  FtpUserRecord missing = user(FTPU_KIND_MD5 | FTPU_SYSTEM_ACCOUNT);
  std::snprintf(missing.name, sizeof missing.name, "no-such-account-here");
  const Case cases[] = {
      {&md5, "pw", 1},      {&md5, "pw ", 0},      {&md5, "", 0},       {&scr, "Scr4mble", 1},
      {&scr, "Scr4mbl", 0}, {&scr, "", 0},         {&mail, "a@b", 1},   {&mail, "ab", 0},
      {&anyone, "", 1},     {&sys_mail, "x@y", 1}, {&missing, "pw", 0},
  };
  for (const Case& k : cases)
    EXPECT_EQ(vfs_check_password(*k.u, k.text), k.want) << k.u->name << " " << k.text;
}

}  // namespace
