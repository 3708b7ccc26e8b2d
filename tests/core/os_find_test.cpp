/*
 * Tests the directory search on a temporary directory made for each test. A search starts with
 * os_find_first, goes on with os_find_next while the result is 0, and ends with os_find_close; one
 * FindData carries its state and the current hit. Most matching tests use a helper that runs this
 * loop and collects the names, while others make the calls themselves to check fields and the end
 * of a search. The search of the current directory runs in a child process, which reports through
 * its exit code.
 */
#include "core/os_find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "core/os_time.h"

namespace {

class OsFind : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/kov_find_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void make_file(const std::string& name, size_t size = 0, mode_t mode = 0644) const {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << name;
    std::string data(size, 'x');
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // The umask may remove bits from the mode given to open. chmod sets it exactly, which the
    // check for 0640 relies on.
    ASSERT_EQ(chmod(path(name).c_str(), mode), 0);
  }
  void make_dir(const std::string& name) const { ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0) << name; }

  // Every entry a search returns, directories marked with a trailing '/'.
  static std::set<std::string> search(const std::string& pattern, uint32_t mask) {
    // A set, because the order in which a directory lists its entries is not fixed.
    std::set<std::string> got;
    FindData fd;
    for (int rc = os_find_first(pattern.c_str(), mask, &fd); rc == 0; rc = os_find_next(&fd))
      got.insert(std::string(fd.name) + ((fd.attr & ATTR_DIR) ? "/" : ""));
    // Close is called even if the first call found nothing.
    os_find_close(&fd);
    return got;
  }

  std::string dir_;
};

}  // namespace

TEST_F(OsFind, FilesOnlyMatchIgnoringCase) {
  make_file("a.pkt");
  make_file("B.PKT");
  make_file("c.txt");
  make_file("pkt");
  make_dir("sub.pkt");
  make_dir("other");
  // Mask 0x27 leaves directories out, and 0x37, which adds 0x10, lets them in. The file "pkt" has
  // no dot, so "*.pkt" does not match it.
  EXPECT_EQ(search(path("*.pkt"), 0x27), (std::set<std::string>{"a.pkt", "B.PKT"}));
  EXPECT_EQ(search(path("*.PKT"), 0x27), (std::set<std::string>{"a.pkt", "B.PKT"}));
  EXPECT_EQ(search(path("A.pkt"), 0x27), (std::set<std::string>{"a.pkt"}));
  EXPECT_EQ(search(path("*.pkt"), 0x37), (std::set<std::string>{"a.pkt", "B.PKT", "sub.pkt/"}));
  // 0x10 adds directories but does not limit the search to them: plain files are returned too, as
  // are "." and "..".
  EXPECT_EQ(search(path("*"), 0x10),
            (std::set<std::string>{"./", "../", "a.pkt", "B.PKT", "c.txt", "pkt", "sub.pkt/", "other/"}));
  EXPECT_EQ(search(path("*.zip"), 0x37), std::set<std::string>{});
}

TEST_F(OsFind, SymlinksCountAsTheirTargets) {
  make_dir("real");
  make_file("f.pkt", 7);
  ASSERT_EQ(symlink(path("real").c_str(), path("link.pkt").c_str()), 0);
  ASSERT_EQ(symlink(path("f.pkt").c_str(), path("flink.pkt").c_str()), 0);
  ASSERT_EQ(symlink(path("gone").c_str(), path("dangling.pkt").c_str()), 0);
  // link.pkt leads to a directory, so it appears only with 0x37. dangling.pkt has no target and
  // appears in neither result.
  EXPECT_EQ(search(path("*.pkt"), 0x27), (std::set<std::string>{"f.pkt", "flink.pkt"}));
  EXPECT_EQ(search(path("*.pkt"), 0x37), (std::set<std::string>{"f.pkt", "flink.pkt", "link.pkt/"}));
}

TEST_F(OsFind, MissingDirectoryFindsNothingAndClosesCleanly) {
  FindData fd;
  EXPECT_EQ(os_find_first(path("nodir/*.pkt").c_str(), 0x27, &fd), 1);
  os_find_close(&fd);
  // Close leaves the pointers null, even after a search that never opened a directory.
  EXPECT_EQ(fd.dir, nullptr);
  EXPECT_EQ(fd.pattern, nullptr);
  EXPECT_EQ(fd.prefix, nullptr);
  // Nothing more comes after the end either.
  make_file("x.pkt");
  EXPECT_EQ(os_find_first(path("x.pkt").c_str(), 0x27, &fd), 0);
  EXPECT_EQ(os_find_next(&fd), 1);
  EXPECT_EQ(os_find_next(&fd), 1);
  os_find_close(&fd);
}

TEST_F(OsFind, SizeStampPrefixAndOwner) {
  make_file("data.tic", 1234, 0640);
  struct stat st;
  ASSERT_EQ(stat(path("data.tic").c_str(), &st), 0);
  uint16_t want_date, want_time;
  // The expected stamp comes from st_ctime, the time of the last status change, not from the
  // modification time.
  os_time_to_dostime(st.st_ctime, &want_date, &want_time);

  FindData fd;
  ASSERT_EQ(os_find_first(path("*.TIC").c_str(), 0x1037, &fd), 0);
  EXPECT_STREQ(fd.name, "data.tic");
  // The prefix keeps its slash, so prefix plus name is a usable path. The pattern keeps the case
  // it was given, while name has the case on disk.
  EXPECT_STREQ(fd.prefix, (dir_ + "/").c_str());
  EXPECT_STREQ(fd.pattern, "*.TIC");
  EXPECT_EQ(fd.attr, 0u);
  EXPECT_EQ(fd.size, 1234u);
  EXPECT_EQ(fd.dos_date, want_date);
  EXPECT_EQ(fd.dos_time, want_time);
  EXPECT_EQ(fd.uid, st.st_uid);
  EXPECT_EQ(fd.gid, st.st_gid);
  // Just the permission bits; st_mode would also hold the file type.
  EXPECT_EQ(fd.mode, 0640u);
  os_find_close(&fd);

  // Without FIND_OWNER the owner fields stay untouched (zero).
  ASSERT_EQ(os_find_first(path("*.tic").c_str(), 0x27, &fd), 0);
  // The same fd held 0640 from the search before, so zero also shows that old owner data does not
  // carry over.
  EXPECT_EQ(fd.mode, 0u);
  EXPECT_EQ(fd.size, 1234u);
  os_find_close(&fd);
}

// The current directory belongs to the whole test process, so the search
// without a directory part runs in a child that changes it.
TEST_F(OsFind, PatternWithoutSlashSearchesCurrentDirectory) {
  make_file("one.tic", 10);
  make_file("TWO.TIC", 20);
  make_file("three.pkt", 30);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit, which skips exit handlers and does not flush output buffers
    // copied from the parent. Each failure has its own code because a failed expectation in the
    // child would not reach the parent.
    if (chdir(dir_.c_str()) != 0) _exit(10);
    FindData fd;
    int found = 0;
    uint32_t total = 0;
    for (int rc = os_find_first("*.tic", 0x27, &fd); rc == 0; rc = os_find_next(&fd)) {
      ++found;
      total += fd.size;
      if (fd.dos_date == 0) _exit(11);
      if (std::strcmp(fd.prefix, "") != 0) _exit(12);
    }
    os_find_close(&fd);
    // The sizes 10 and 20 add up to 30. three.pkt alone would give 30 as well, so the count is
    // checked too.
    _exit(found == 2 && total == 30 ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
