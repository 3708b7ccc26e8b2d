/*
 * Checks how a stamp file is judged: written by a running process, left behind by one that is
 * gone, or not a stamp this process can judge. The first test splits the process's own stamp into
 * parts, builds variants from them, and checks each variant in a scratch file before offering it
 * for removal. The second writes a stamp through a descriptor and reads it back. Both skip when no
 * stamp text can be made.
 */
#include "core/live_stamp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/scratch.h"

namespace {

using kovtest::read_file;
using kovtest::write_file;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The parts of our own stamp: pid, start, boot, namespace.
struct Parts {
  long pid = 0;
  unsigned long long start = 0;
  std::string boot, ns;
};
Parts parts_of(const std::string& line) {
  Parts p;
  char tag[16], boot[64], ns[32];
  // Each width is one less than its buffer, which leaves room for the closing zero. The leading
  // tag is read only to step over it.
  std::sscanf(line.c_str(), "%15s %ld %llu %63s %31s", tag, &p.pid, &p.start, boot, ns);
  p.boot = boot;
  p.ns = ns;
  return p;
}

// A process id that no process has: a child that has ended and been reaped.
long gone_pid() {
  pid_t c = fork();
  if (c == 0) _exit(0);
  // Until it is waited for, an ended child stays a zombie and its number still counts as taken.
  waitpid(c, nullptr, 0);
  return long(c);
}

}  // namespace

TEST(LiveStamp, TellsLiveDeadAndForeignFilesApart) {
  std::string mine = live_stamp_text();
  if (mine.empty()) GTEST_SKIP() << "no /proc here";
  Parts me = parts_of(mine);
  EXPECT_EQ(me.pid, long(getpid()));
  ScratchDir dir("kovstamp");
  // The foreign namespace case also uses an ended process, so a check that ignored the namespace
  // would answer dead and fail here.
  struct Case {
    const char* what;
    std::string content;
    LiveStampState want;
  } cases[] = {
      {"ours, running", mine, LIVE_STAMP_ALIVE},
      {"a process that has ended", live_stamp_line(gone_pid(), me.start, me.boot, me.ns), LIVE_STAMP_DEAD},
      {"our number, another start: the number was given again", live_stamp_line(me.pid, me.start + 1, me.boot, me.ns),
       LIVE_STAMP_DEAD},
      {"before the last boot", live_stamp_line(me.pid, me.start, "00000000-0000-0000-0000-000000000000", me.ns),
       LIVE_STAMP_DEAD},
      {"another pid namespace: not to be judged from here", live_stamp_line(gone_pid(), me.start, me.boot, "1"),
       LIVE_STAMP_NONE},
      {"empty: another program's", "", LIVE_STAMP_NONE},
      {"another program's text", "12345\n", LIVE_STAMP_NONE},
      {"a stamp with more after it", mine.substr(0, mine.size() - 1) + " x\n", LIVE_STAMP_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("flag");
    write_file(path, c.content);
    long pid = -1;
    EXPECT_EQ(live_stamp_check(path.c_str(), &pid), c.want);
    // The check above must come first, since a dead stamp's file is gone after this call.
    bool removed = live_stamp_remove_dead(path.c_str(), &pid);
    EXPECT_EQ(removed, c.want == LIVE_STAMP_DEAD);
    EXPECT_EQ(exists(path), c.want != LIVE_STAMP_DEAD);
  }
  EXPECT_EQ(live_stamp_check(dir.file("missing").c_str()), LIVE_STAMP_NONE);
  EXPECT_FALSE(live_stamp_remove_dead(dir.file("missing").c_str()));
}

TEST(LiveStamp, WrittenAtTheStartOfTheFile) {
  std::string mine = live_stamp_text();
  if (mine.empty()) GTEST_SKIP() << "no /proc here";
  ScratchDir dir("kovstamp");
  std::string path = dir.file("sem");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(live_stamp_write(fileno(f)));
  std::fclose(f);
  EXPECT_EQ(read_file(path), mine);
  EXPECT_EQ(live_stamp_check(path.c_str()), LIVE_STAMP_ALIVE);
}
