/*
 * Checks UUCP spool handling against real files: how job names are built and claimed, how jobs are
 * created and dropped, how incoming jobs are matched to a system, and how a shared sequence file
 * hands out numbers. The fixture gives a test its own scratch directory and builds spool
 * descriptions that point into it. Tests plant files there to make numbers look taken, call the
 * library, then compare the returned values with the names or contents left on disk. Two tests
 * start several threads on the same directory or file and count distinct results, so a number
 * given out twice shows up as a set that is too small.
 */
#include "mailxport/uucp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "tests/support/scratch.h"

using kovtest::read_file;
using kovtest::write_file;

namespace {

// Directory iteration has no defined order, so the names are sorted to let tests compare the whole
// listing with a fixed vector.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  for (auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

class UucpTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with a directory that
  // could not be made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  UucpSpool spool(const char* system, char grade, uint8_t layout) {
    UucpSpool s{};
    // The directory text carries its own trailing slash, the same form the missing-directory tests
    // and the account test use.
    std::snprintf(s.dir, sizeof s.dir, "%s/", dir_.path.c_str());
    std::snprintf(s.system, sizeof s.system, "%s", system);
    s.grade = grade;
    s.layout = layout;
    return s;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }

  struct Names {
    int result;
    std::string cmd, data, exec, job_id;
    uint16_t seq;
  };
  // Takes seq by value, so the caller's number stays as it was and the number finally chosen comes
  // back in n.seq.
  Names names(const UucpSpool& s, uint16_t seq) {
    char *c = nullptr, *d = nullptr, *x = nullptr;
    const char* id = nullptr;
    Names n{};
    n.result = uucp_job_names(&s, &c, &d, &x, &seq, &id);
    n.seq = seq;
    if (n.result == 1) {
      // The strings are copied only on success; otherwise the pointers may still be null, which
      // std::string must not be given.
      n.cmd = c;
      n.data = d;
      n.exec = x;
      n.job_id = id;
      // The job id is no separate allocation but points into the command name. It must therefore
      // be copied before c is freed, and must not be freed itself.
      EXPECT_TRUE(id >= c && id < c + std::strlen(c));
    }
    std::free(c);
    std::free(d);
    std::free(x);
    return n;
  }

  ScratchDir dir_{"kovuucp"};
};

// ---- job names -----------------------------------------------------------

TEST_F(UucpTest, NamesInEveryLayout) {
  // Unix names use at most six characters of the system, then the grade, 'r' and four lower-case
  // hex digits. The DOS layout drops the system and writes upper-case hex. The letters layout
  // turns the digits 0 to 9 into G to P and keeps A to F, so 0x9A0B becomes P, A, G, B and 0x001F
  // becomes G, G, H, F. The job id starts at the grade in all three.
  struct Case {
    const char* system;
    char grade;
    uint8_t layout;
    uint16_t seq;
    const char *cmd, *data, *exec, *job_id;
  } cases[] = {
      {"fidosystem", 'N', UUCP_LAYOUT_UNIX, 0x12, "C.fidosyNr0012", "D.fidosyNr0012", "X.fidosyNr0012",
       "Nr0012"},
      {"gate", 'C', UUCP_LAYOUT_UNIX, 0xBEEF, "C.gateCrbeef", "D.gateCrbeef", "X.gateCrbeef", "Crbeef"},
      {"fidosystem", 'A', UUCP_LAYOUT_DOS, 0x1F, "0AR001F.cmd", "0AR001F.dat", "0AR001F.xqt", "AR001F.cmd"},
      {"fidosystem", 'A', UUCP_LAYOUT_LETTERS, 0x1F, "ARGGHF.cmd", "ARGGHF.dat", "ARGGHF.xqt", "ARGGHF.cmd"},
      {"fidosystem", 'M', UUCP_LAYOUT_LETTERS, 0x9A0B, "MRPAGB.cmd", "MRPAGB.dat", "MRPAGB.xqt",
       "MRPAGB.cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    Names n = names(spool(c.system, c.grade, c.layout), c.seq);
    ASSERT_EQ(1, n.result);
    EXPECT_EQ(c.cmd, n.cmd);
    EXPECT_EQ(c.data, n.data);
    EXPECT_EQ(c.exec, n.exec);
    EXPECT_EQ(c.job_id, n.job_id);
    EXPECT_EQ(c.seq, n.seq);
  }
  // A layout value outside the known ones is refused with 0.
  EXPECT_EQ(0, names(spool("x", 'A', 3), 1).result);
}

TEST_F(UucpTest, TakenNamesMoveOn) {
  UucpSpool unix_spool = spool("fidosystem", 'N', UUCP_LAYOUT_UNIX);
  // Any of the three, in any case, takes the number.
  for (const char* taken : {"c.fidosyNr0012", "D.fidosyNr0012", "X.FIDOSYNR0012"}) {
    SCOPED_TRACE(taken);
    write_file(path(taken), "");
    Names n = names(unix_spool, 0x12);
    EXPECT_EQ(0x13, n.seq);
    EXPECT_EQ("C.fidosyNr0013", n.cmd);
    EXPECT_EQ("Nr0013", n.job_id);
    // Removed before the next round, so that each spelling has to block 0x12 by itself.
    std::filesystem::remove(path(taken));
  }
  // The DOS forms are tested with any extension that starts with the letter.
  UucpSpool dos = spool("fidosystem", 'A', UUCP_LAYOUT_DOS);
  // 0x1F and 0x20 are both taken, so the search has to step twice and ends at 0x21.
  write_file(path("0AR001F.CMD"), "");
  write_file(path("0AR0020.d"), "");
  Names n = names(dos, 0x1F);
  EXPECT_EQ("0AR0021.cmd", n.cmd);
  EXPECT_EQ(0x21, n.seq);
  // The sequence number wraps.
  write_file(path("0ARFFFF.x01"), "");
  // 0xFFFF is taken, and the 16-bit number after it is 0.
  n = names(dos, 0xFFFF);
  EXPECT_EQ("0AR0000.cmd", n.cmd);
}

TEST_F(UucpTest, CreateTakesTheNextNumberWhenANameAppearsMeanwhile) {
  UucpSpool s = spool("fidosystem", 'N', UUCP_LAYOUT_UNIX);
  // A dangling link is invisible to the existence test but makes the
  // exclusive create fail: just like a file made between test and create.
  ASSERT_EQ(0, symlink("/nonexistent/kov", path("X.fidosyNr0012").c_str()));
  uint16_t seq = 0x12;
  UucpJob job{};
  ASSERT_EQ(1, uucp_job_create(&s, &seq, &job));
  EXPECT_EQ(0x13, seq);
  EXPECT_STREQ("C.fidosyNr0013", job.cmd_name);
  EXPECT_STREQ("Nr0013", job.job_id);
  ASSERT_NE(nullptr, job.cmd);
  ASSERT_NE(nullptr, job.data);
  ASSERT_NE(nullptr, job.exec);
  fio_printf(job.data, "mail\n");
  // Closing with false keeps the three files; true, as in the next test, deletes them.
  EXPECT_EQ(0, uucp_job_close(&job, false));
  // The files of the abandoned number are gone, the link is left alone.
  EXPECT_EQ(
      (std::vector<std::string>{"C.fidosyNr0013", "D.fidosyNr0013", "X.fidosyNr0012", "X.fidosyNr0013"}),
      names_in(dir_.path));
  EXPECT_EQ("mail\n", read_file(path("D.fidosyNr0013")));
}

TEST_F(UucpTest, CreateRemovesAGivenUpJob) {
  UucpSpool s = spool("sys", 'A', UUCP_LAYOUT_DOS);
  uint16_t seq = 5;
  UucpJob job{};
  ASSERT_EQ(1, uucp_job_create(&s, &seq, &job));
  EXPECT_EQ(0, uucp_job_close(&job, true));
  EXPECT_TRUE(names_in(dir_.path).empty());
  // Dropping the job also clears its name pointers, so job_id must not be used after this close.
  EXPECT_EQ(nullptr, job.cmd_name);
}

TEST_F(UucpTest, CreateFailsCleanlyInAMissingDirectory) {
  UucpSpool s = spool("sys", 'A', UUCP_LAYOUT_UNIX);
  std::snprintf(s.dir, sizeof s.dir, "%s/missing/", dir_.path.c_str());
  uint16_t seq = 1;
  UucpJob job{};
  EXPECT_EQ(0, uucp_job_create(&s, &seq, &job));
  // errno has to survive the cleanup inside create, and the caller's number stays unchanged on
  // failure.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(nullptr, job.cmd_name);
  EXPECT_EQ(1, seq);
}

// Four threads create 15 jobs each from the same starting number, so nearly every create meets
// names that others hold. Success means 60 distinct ids and 180 files, three for each job.
TEST_F(UucpTest, ParallelWritersNeverShareAJob) {
  UucpSpool s = spool("fidosystem", 'N', UUCP_LAYOUT_UNIX);
  constexpr int kThreads = 4, kJobs = 15;
  std::mutex m;
  std::set<std::string> ids;
  int failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int j = 0; j < kJobs; ++j) {
        uint16_t seq = 0;  // every writer starts at the same number
        UucpJob job{};
        if (uucp_job_create(&s, &seq, &job) != 1) {
          std::lock_guard<std::mutex> g(m);
          ++failures;
          continue;
        }
        // Copied before the close, because the id belongs to the job's names.
        std::string id = job.job_id;
        uucp_job_close(&job, false);
        std::lock_guard<std::mutex> g(m);
        ids.insert(id);
      }
    });
  }
  // The counters and the set are read without the lock below, which is sound only once all threads
  // have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures);
  EXPECT_EQ(size_t(kThreads * kJobs), ids.size());
  EXPECT_EQ(size_t(3 * kThreads * kJobs), names_in(dir_.path).size());
}

// ---- DOS names of Unix job files --------------------------------------

TEST(UucpDosName, Cases) {
  // After the type letter and dot, a matching system prefix is cut and at most the last seven
  // characters stay; the type letter becomes the extension. The expected first character fits a
  // base-32 digit marking which of the last five characters are lower case, the last one being the
  // lowest bit: A1b2c gives 00101, so 5, and cdefg gives 11111, so V.
  struct Case {
    const char *name, *system, *want;
  } cases[] = {
      {"D.sysnameA1b2c", "sysname", "5A1b2c.D"},
      {"D.SYSNAMEA1b2c", "sysname", "5A1b2c.D"},  // the system name ignoring case
      {"D.otherhostABcdefg", "sysname", "VABcdefg.D"},
      {"X.longsystemN0012", "longsystemname", "0emN0012.X"},  // at most 7 characters of it
      {"D.sysname", "sysname", "0.D"},
      {"D", "sys", "0.D"},
      {"", "sys", "0."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* r = uucp_dos_name(c.name, c.system);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ(c.want, r);
    std::free(r);
  }
}

// ---- incoming jobs -----------------------------------------------------

class UucpFindTest : public UucpTest {
 protected:
  // Collects pairs of execute file name and data file name. The find state and both buffers live
  // across the calls, as each call continues the search. The guard ends the loop after 100 hits
  // should the search never finish.
  std::vector<std::pair<std::string, std::string>> all_jobs(const UucpSpool& s, bool is_mail) {
    std::vector<std::pair<std::string, std::string>> jobs;
    char path_buf[UUCP_NAME_BUF] = "";
    char name_buf[UUCP_NAME_BUF] = "";
    FindData find{};
    for (int guard = 0; guard < 100 && uucp_find_job(&s, path_buf, name_buf, &find, is_mail) == 1; ++guard)
      jobs.emplace_back(name_buf, path_buf);
    std::sort(jobs.begin(), jobs.end());
    return jobs;
  }
};

// The is_mail flag selects rmail jobs when true and rnews jobs when false. The system on the U
// line is compared ignoring case, and unknown lines such as Z are passed over. D.fidogateC0002 is
// never written, so a job is reported without its data file having to exist.
TEST_F(UucpFindTest, FindsJobsOfThisSystemOnly) {
  UucpSpool s = spool("fidogate", 'C', UUCP_LAYOUT_UNIX);
  write_file(path("X.fidogateC0001"), "U uucp fidogate\nF D.fidogateC0001\nC rmail sysop@example.org\n");
  write_file(path("X.fidogateC0002"), "U uucp FIDOGATE\nZ\nF D.fidogateC0002\nI D.fidogateC0002\nC rnews\n");
  write_file(path("X.otherC0003"), "U uucp othersys\nF D.otherC0003\nC rmail a@b\n");  // another system
  write_file(path("X.fidogateC0004"), "U uucp fidogate\nC rmail a@b\n");               // no data file
  write_file(path("X.fidogateC0005"),
             "U uucp fidogate\nF ../../etc/passwd\nC rmail a@b\n");  // leaves the spool
  write_file(path("D.fidogateC0001"), "data");
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"X.fidogateC0001", "D.fidogateC0001"}}),
            all_jobs(s, true));
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"X.fidogateC0002", "D.fidogateC0002"}}),
            all_jobs(s, false));
}

TEST_F(UucpFindTest, DosLayoutsGiveDosDataNames) {
  UucpSpool s = spool("sysname", 'A', UUCP_LAYOUT_DOS);
  write_file(path("5A1b2c.X"), "U uucp sysname\nF D.sysnameA1b2c\nC rmail a@b\n");
  write_file(path("0AR001F.xqt"), "U uucp SysName\nF D.sysnameAR001F\nC rmail a@b\n");
  write_file(path("0AR001F.cmd"), "S D.x");  // not an execute file
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"0AR001F.xqt", "0AR001F.D"},
                                                              {"5A1b2c.X", "5A1b2c.D"}}),
            all_jobs(s, true));
}

TEST_F(UucpFindTest, EmptySpool) {
  UucpSpool s = spool("sys", 'A', UUCP_LAYOUT_UNIX);
  EXPECT_TRUE(all_jobs(s, true).empty());
  // A directory that cannot be opened gives the same result as an empty one.
  std::snprintf(s.dir, sizeof s.dir, "%s/missing/", dir_.path.c_str());
  EXPECT_TRUE(all_jobs(s, true).empty());
}

// ---- shared sequence files ----------------------------------------------

struct WrkDir {
  std::string dir;
};

// Callback for uucp_seq_next: a number counts as taken when <n>.wrk exists in the directory handed
// through arg.
bool wrk_taken(uint32_t n, void* arg) {
  auto* w = static_cast<WrkDir*>(arg);
  return access((w->dir + "/" + std::to_string(n) + ".wrk").c_str(), F_OK) == 0;
}

TEST_F(UucpTest, SequenceFileSkipsTakenNumbers) {
  WrkDir w{dir_.path};
  write_file(path("sequence.seq"), "41\n");
  write_file(path("42.wrk"), "");
  uint32_t n = 0;
  // The file holds the last number used, so the search begins at 42, finds it taken and stores 43.
  // The start value 7 plays no part while the file exists.
  ASSERT_EQ(1, uucp_seq_next(path("sequence.seq").c_str(), 7, 99999999, wrk_taken, &w, &n));
  EXPECT_EQ(43u, n);
  EXPECT_EQ("43\n", read_file(path("sequence.seq")));
  // From the limit back to 0; a shorter number leaves no old digits behind.
  write_file(path("sequence.seq"), "99999999\n");
  ASSERT_EQ(1, uucp_seq_next(path("sequence.seq").c_str(), 7, 99999999, wrk_taken, &w, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ("0\n", read_file(path("sequence.seq")));
}

// Without a file the start value itself is the first candidate: 7 is taken, so 8 is returned. The
// file is not created.
TEST_F(UucpTest, SequenceFileMissingUsesStart) {
  WrkDir w{dir_.path};
  write_file(path("7.wrk"), "");
  uint32_t n = 0;
  ASSERT_EQ(1, uucp_seq_next(path("sequence.seq").c_str(), 7, 99999999, wrk_taken, &w, &n));
  EXPECT_EQ(8u, n);
  EXPECT_FALSE(std::filesystem::exists(path("sequence.seq")));
}

// With all of 0 to 9 taken the search must stop and return 0, leaving both the output number and
// the file untouched.
TEST_F(UucpTest, SequenceFileAllTaken) {
  write_file(path("sequence.seq"), "3\n");
  uint32_t n = 99;
  EXPECT_EQ(0, uucp_seq_next(
                   path("sequence.seq").c_str(), 0, 9, [](uint32_t, void*) { return true; }, nullptr, &n));
  EXPECT_EQ(99u, n);
  EXPECT_EQ("3\n", read_file(path("sequence.seq")));
}

// Reading, choosing and rewriting must act as one step between threads. From 0, 400 successful
// calls give 400 distinct numbers and leave 400 in the file; a lost update would make both
// smaller.
TEST_F(UucpTest, SequenceFileUnderParallelWriters) {
  write_file(path("sequence.seq"), "0\n");
  constexpr int kThreads = 8, kEach = 50;
  std::mutex m;
  std::set<uint32_t> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t n = 0;
        if (uucp_seq_next(
                path("sequence.seq").c_str(), 0, 99999999, [](uint32_t, void*) { return false; }, nullptr,
                &n) != 1)
          continue;
        std::lock_guard<std::mutex> g(m);
        got.insert(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(size_t(kThreads * kEach), got.size());
  EXPECT_EQ(std::to_string(kThreads * kEach) + "\n", read_file(path("sequence.seq")));
}

TEST(UucpSpoolOf, Account) {
  MailAccount a{};
  std::snprintf(a.dir, sizeof a.dir, "/var/spool/uucp/");
  std::snprintf(a.uucp_system, sizeof a.uucp_system, "fidogate");
  a.uucp_grade = 'C';
  a.uucp_layout = 0x02;
  UucpSpool s{};
  uucp_spool_from_account(a, &s);
  EXPECT_STREQ("/var/spool/uucp/", s.dir);
  EXPECT_STREQ("fidogate", s.system);
  EXPECT_EQ('C', s.grade);
  EXPECT_EQ(2, s.layout);
}

}  // namespace
