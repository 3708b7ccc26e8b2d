/*
 * Exercises the log from the form of one line through routing, concurrent writers, trimming of
 * logs and history files, and hiding passwords in traces. Tests that touch files share a fixture
 * that gives each its own directory and sets the process-wide settings the log code reads. The log
 * keeps its file open between lines, so tests call log_close where the next line must open the
 * path again. Trim tests start from files of known size, so the place of the cut can be worked
 * out. Many tests are tables whose rows run through one loop.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/con.h"
#include "tests/support/scratch.h"

using kovtest::read_file;
using kovtest::write_file;

namespace {

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Runs fn with standard output redirected into `file`; returns what it got.
std::string capture_stdout(const std::string& file, const std::function<void()>& fn) {
  // Text still buffered from before must go to the real output, so it is flushed before descriptor
  // 1 is switched.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  fn();
  // What fn printed may still sit in the stdio buffer. Flushed after the switch back, it would
  // land on the real output and be absent from the file.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return read_file(file);
}

std::tm make_tm(int h, int m, int s) {
  std::tm t{};
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// Gives each test a fresh directory and known settings. g_cfg is shared by the whole process, so
// it is copied before the first change and put back at the end.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kovlog.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = g_cfg;
    // Drops a handle that an earlier test may have left open, so that the first line written here
    // opens the path set below.
    log_close();
    // Turns on all seven level bits; tests that care about routing narrow this themselves.
    g_cfg.log_mask = 0x7F;
    g_cfg.log_crlf = false;
    g_cfg.log_echo = false;
    g_cfg.misc_flags = 0;
    // With a limit of 0 the main log is not trimmed, even when a trim is asked for. Trim tests
    // must set both the limit and a request.
    g_cfg.log_max_kb = 0;
    g_cfg.history_text = false;
    g_log_show_pid = 0;
    g_trim_log_now = 0;
    g_console_on = false;
    set_log(path("main.log"));
  }
  void TearDown() override {
    // The handle is closed while its directory still exists, and before the old settings return.
    log_close();
    g_cfg = saved_;
    g_log_show_pid = 0;
    g_trim_log_now = 0;
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void set_log(const std::string& p) {
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", p.c_str());
  }
  // One log_write with echo on: what reached the file and standard output.
  void write_one(int level, const char* text, std::string* file, std::string* out) {
    // The log is closed before the file is removed. A handle left open would go on writing to the
    // unlinked file, and the read below would find nothing under this name.
    log_close();
    std::remove(path("main.log").c_str());
    // Echo stays on after this call, for the rest of the test.
    g_cfg.log_echo = true;
    *out = capture_stdout(path("stdout"), [&] { log_write(level, "%s", text); });
    log_close();
    *file = read_file(path("main.log"));
  }
  std::vector<std::string> dir_names() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted to compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  GeneralConfig saved_;
};

// ---- line forms --------------------------------------------------------

TEST(LogFormat, MarkIsHighestLevelBit) {
  // For 0x22 the bits 0x20 and 0x02 are set and the higher one decides, giving '-'. 0x80 lies
  // above the seven level bits and gives a blank, as does LOG_SCREEN alone; combined with a level,
  // LOG_SCREEN leaves that level's mark unchanged.
  struct Case {
    int level;
    char mark;
  } cases[] = {
      {LOG_FATAL, '!'},
      {LOG_ERROR, '?'},
      {LOG_FILE, '*'},
      {LOG_RECEIPT, '$'},
      {LOG_SESSION, '+'},
      {LOG_DETAIL, '-'},
      {LOG_TRACE, '%'},
      {0x80, ' '},
      {0x22, '-'},
      {0x7F, '%'},
      {LOG_SCREEN, ' '},
      {LOG_SCREEN | LOG_TRACE, '%'},
      {LOG_SCREEN | LOG_FATAL, '!'},
  };
  for (const Case& c : cases) EXPECT_EQ(log_mark(c.level), c.mark) << "level " << c.level;
}

TEST(LogFormat, FileAndConsoleLines) {
  std::tm t = make_tm(9, 5, 7);
  EXPECT_EQ(log_format_file_line(LOG_ERROR, t, "hi", false, 4321, false), "? 09:05:07  hi\n");
  EXPECT_EQ(log_format_file_line(LOG_ERROR, t, "hi", true, 4321, false), "? 09:05:07  (4321) hi\n");
  EXPECT_EQ(log_format_file_line(0x22, t, "hi", false, 0, true), "- 09:05:07  hi\r\n");
  // Raw lines never carry time or thread id.
  EXPECT_EQ(log_format_file_line(LOG_RAW, t, "banner", true, 4321, false), "banner\n");
  EXPECT_EQ(log_format_file_line(LOG_RAW, t, "banner", true, 4321, true), "banner\r\n");
  // The console form has no seconds and does not pad the hour, so 9:05 is one character shorter
  // than 13:45. Two blanks follow the mark in both.
  EXPECT_EQ(log_format_console_line('*', t, "hi"), "*  9:05 hi");
  EXPECT_EQ(log_format_console_line(' ', make_tm(13, 45, 0), "hi"), "   13:45 hi");
}

TEST(LogFormat, ControlCharactersBecomeDots) {
  // An array and not a literal, because log_clean_text changes the text in place. Each control
  // byte here, 0x7f included, turns into one dot, so the length stays the same; the bytes 0x80 and
  // 0xff pass unchanged.
  char text[] = "a\r\nb\x1b[2Jc\x7f\td\x01\x1f end \x80\xff";
  log_clean_text(text);
  EXPECT_STREQ(text, "a..b.[2Jc..d.. end \x80\xff");
}

// ---- routing -----------------------------------------------------------

TEST_F(LogTest, RoutesByLevelAndMask) {
  // file_mark / shown_mark 0: nothing there; file_mark 'R': the raw text.
  struct Case {
    int level;
    uint8_t mask;
    char file_mark;
    char shown_mark;
  } cases[] = {
      {0x22, 0x02, '-', '-'},
      {LOG_SCREEN | LOG_TRACE, 0x00, 0, ' '},
      {LOG_SCREEN | LOG_TRACE, 0x40, '%', '%'},
      {LOG_SCREEN, 0x7F, 0, ' '},
      {LOG_ERROR, 0x01, 0, 0},
      {LOG_FATAL | LOG_FILE, 0x04, '*', '*'},
      {LOG_TRACE, 0x80, 0, 0},  // bit 7 selects no level
      {LOG_RAW, 0x00, 'R', 0},
  };
  // The clock differs from run to run, so only the shape of the time is matched. The leading dot
  // in each pattern stands for the mark, which is compared separately.
  const std::regex file_form(R"(. \d\d:\d\d:\d\d  routed\n)");
  const std::regex shown_form(R"(.  \d{1,2}:\d\d routed\n)");
  // Level 0x22 under mask 0x02 keeps '-', so the mark comes from the whole level and not just from
  // the bits the mask lets through. LOG_SCREEN reaches the screen even under mask 0, but then with
  // a blank mark. LOG_RAW is the reverse: it reaches the file under mask 0 and stays off the
  // screen.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " mask " << int(c.mask));
    g_cfg.log_mask = c.mask;
    std::string file, out;
    write_one(c.level, "routed", &file, &out);
    if (c.file_mark == 'R') {
      EXPECT_EQ(file, "routed\n");
    } else if (c.file_mark != 0) {
      ASSERT_FALSE(file.empty());
      EXPECT_EQ(file[0], c.file_mark);
      EXPECT_TRUE(std::regex_match(file, file_form)) << file;
    } else {
      EXPECT_EQ(file, "");
    }
    if (c.shown_mark != 0) {
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], c.shown_mark);
      EXPECT_TRUE(std::regex_match(out, shown_form)) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// LOG_SCREEN asks for the screen, but SetUp has turned off both the console and echo, so the line
// goes to the file alone.
TEST_F(LogTest, ConsoleOffWithoutEchoShowsNothing) {
  std::string out = capture_stdout(path("stdout"), [] { log_write(LOG_SCREEN | LOG_ERROR, "quiet"); });
  EXPECT_EQ(out, "");
  log_close();
  EXPECT_NE(read_file(path("main.log")).find("quiet"), std::string::npos);
}

TEST_F(LogTest, TextIsCutTo255) {
  std::string text(300, 'a');
  std::string file, out;
  write_one(LOG_ERROR, text.c_str(), &file, &out);
  // The eight characters of the time are taken from the file itself, so the comparison does not
  // depend on the clock.
  EXPECT_EQ(file, "? " + file.substr(2, 8) + "  " + std::string(255, 'a') + "\n");
  // The prefix holds no 'a', so the first one marks where the text starts. After it come 255
  // characters and one line feed.
  EXPECT_EQ(out.size(), out.find('a') + 255 + 1);
}

TEST_F(LogTest, ThreadIdOnlyOnTimedLines) {
  g_log_show_pid = 1;
  log_write(LOG_ERROR, "timed");
  log_write(LOG_RAW, "banner");
  log_close();
  std::string expect = "(" + std::to_string(gettid()) + ") timed\n";
  std::string file = read_file(path("main.log"));
  EXPECT_NE(file.find(expect), std::string::npos) << file;
  // Line feeds directly on both sides of the word show that neither a time nor a thread id was put
  // before it.
  EXPECT_NE(file.find("\nbanner\n"), std::string::npos) << file;
}

TEST_F(LogTest, PeerTextCannotForgeLinesOrDriveTheTerminal) {
  // After its line break the text has the shape of a real error line, followed by a clear-screen
  // sequence, a bell and a delete. Each control byte must come out as one dot, so the CR LF after
  // "hello" gives two.
  const char* evil = "hello\r\n? 12:00:00  forged\x1b[2J\x07\x7f";
  std::string file, out;
  write_one(LOG_ERROR, evil, &file, &out);
  // The text of a timed file line starts at offset 12: the mark, a blank, eight characters of time
  // and two blanks.
  EXPECT_EQ(file.substr(12), "hello..? 12:00:00  forged.[2J..\n");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
  EXPECT_EQ(out.substr(out.find("hello")), "hello..? 12:00:00  forged.[2J..\n");
  // Raw lines are ours, but still one line.
  write_one(LOG_RAW, "banner\nsecond", &file, &out);
  EXPECT_EQ(file, "banner.second\n");
}

TEST_F(LogTest, CrLfLineEnds) {
  g_cfg.log_crlf = true;
  log_write(LOG_ERROR, "one");
  log_write(LOG_RAW, "two");
  log_close();
  std::string file = read_file(path("main.log"));
  // Skips the 12 characters of mark and time on the first line; the raw line after it has no such
  // prefix.
  EXPECT_EQ(file.substr(12), "one\r\ntwo\r\n");
}

TEST_F(LogTest, FailedOpenDropsLineAndRetriesLater) {
  // The directory "later" does not exist yet, so the open must fail. Once it is made below, the
  // next line opens the file, and the line that failed is not written after all.
  set_log(path("later/main.log"));
  g_cfg.log_echo = true;
  std::string out = capture_stdout(path("stdout"), [] { log_write(LOG_ERROR, "lost"); });
  EXPECT_NE(out.find("lost"), std::string::npos);  // still shown
  EXPECT_FALSE(exists(path("later/main.log")));
  ASSERT_EQ(mkdir(path("later").c_str(), 0700), 0);
  g_cfg.log_echo = false;
  log_write(LOG_ERROR, "kept");
  log_close();
  std::string file = read_file(path("later/main.log"));
  EXPECT_EQ(file.find("lost"), std::string::npos);
  EXPECT_NE(file.find("kept"), std::string::npos);
}

TEST_F(LogTest, NoLogFileConfigured) {
  g_cfg.log_file[0] = '\0';
  g_cfg.log_echo = true;
  std::string out = capture_stdout(path("stdout"), [] {
    log_write(LOG_ERROR, "shown");
    log_write(LOG_RAW, "banner");
  });
  EXPECT_NE(out.find("shown"), std::string::npos);
  EXPECT_EQ(out.find("banner"), std::string::npos);
  // Only the capture file is there, so an empty log path did not lead to a file under some default
  // name in this directory.
  EXPECT_EQ(dir_names(), std::vector<std::string>{"stdout"});
}

TEST_F(LogTest, CloseReopensAtTheNextLine) {
  log_write(LOG_ERROR, "first");
  ASSERT_EQ(std::rename(path("main.log").c_str(), path("old.log").c_str()), 0);
  log_write(LOG_ERROR, "second");  // the open handle still writes the renamed file
  // Closing is what makes the next line look up the path again. As main.log was renamed away,
  // "third" creates it anew.
  log_close();
  log_write(LOG_ERROR, "third");
  log_close();
  std::string old_file = read_file(path("old.log"));
  std::string new_file = read_file(path("main.log"));
  EXPECT_NE(old_file.find("second"), std::string::npos);
  EXPECT_EQ(new_file.find("second"), std::string::npos);
  EXPECT_NE(new_file.find("third"), std::string::npos);
}

TEST_F(LogTest, AppendsAfterLinesOfAnotherWriter) {
  log_write(LOG_ERROR, "one");  // handle open, positioned at the end
  {
    std::ofstream other(path("main.log"), std::ios::app);
    other << "other instance\n";
  }
  // This line must go to the present end of the file. Written at the position held since "one", it
  // would overwrite the other writer's text.
  log_write(LOG_ERROR, "two");
  log_close();
  std::string file = read_file(path("main.log"));
  EXPECT_NE(file.find("other instance\n"), std::string::npos) << file;
  EXPECT_LT(file.find("other instance"), file.find("two"));
}

// Eight threads here and a second process at the same time, 10,000 lines
// each: every line must arrive whole and none may be overwritten.
TEST_F(LogTest, ConcurrentWritersLeaveEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  const std::string pad(120, 'p');
  g_cfg.log_mask = LOG_ERROR;
  log_close();  // the child must open the file on its own
  // The child blocks on this pipe until the parent sends one byte, after its threads exist. That
  // makes both processes write at the same time and not one after the other.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    // Writers 0 to 7 are the parent's threads, so the child signs its lines with the next number,
    // 8.
    for (int i = 0; i < kLines; ++i) log_write(LOG_ERROR, "w%d %05d %s", kThreads, i, pad.c_str());
    log_close();
    // Leaves without running the test framework's remaining code or flushing stdio buffers copied
    // from the parent.
    _exit(0);
  }
  close(go[0]);
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      while (!start.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) log_write(LOG_ERROR, "w%d %05d %s", w, i, pad.c_str());
    });
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // The threads spin on this flag, so the early ones do not finish their lines while later ones
  // are still being created.
  start = true;
  for (auto& t : threads) t.join();
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  log_close();

  std::string file = read_file(path("main.log"));
  // One row for each writer, the last for the child, and one flag for each line number.
  std::vector<std::vector<bool>> seen(kThreads + 1, std::vector<bool>(kLines, false));
  size_t lines = 0, bad = 0, dupes = 0, pos = 0;
  while (pos < file.size()) {
    size_t end = file.find('\n', pos);
    if (end == std::string::npos) {
      ++bad;  // a cut last line
      break;
    }
    std::string line = file.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    int w = -1, i = -1, used = 0;
    // A whole line has 12 characters of prefix, 9 for writer and number as in "w3 00042 ", and 120
    // of padding, 141 in all, so the padding starts at 21. The %n stores how far sscanf got but is
    // not counted in its result, which is why 2 is expected.
    bool ok = line.size() == 12 + 9 + pad.size() && line.compare(0, 2, "? ") == 0 && line[4] == ':' &&
              line[7] == ':' && line.compare(10, 2, "  ") == 0 &&
              std::sscanf(line.c_str() + 12, "w%d %5d %n", &w, &i, &used) == 2 && used == 9 && w >= 0 &&
              w <= kThreads && i >= 0 && i < kLines && line.compare(21, std::string::npos, pad) == 0;
    if (!ok) {
      ++bad;
      continue;
    }
    if (seen[w][i]) ++dupes;
    seen[w][i] = true;
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(dupes, 0u);
  EXPECT_EQ(lines, size_t(kThreads + 1) * kLines);
  // The total alone would still be right if one line were lost and another written twice, so each
  // writer and number must also have been seen.
  size_t missing = 0;
  for (auto& v : seen) missing += std::count(v.begin(), v.end(), false);
  EXPECT_EQ(missing, 0u);
}

// ---- trimming the main log ---------------------------------------------

std::string lines_of(const std::string& tag, int count, size_t width, const char* end = "\n") {
  std::string s;
  for (int i = 0; i < count; ++i) {
    std::string l = tag + std::to_string(i);
    // Pads with dots or cuts to exactly width characters, not counting the line end. With width 3
    // and a plain line feed each line takes 4 bytes, which the trim tests rely on for their
    // offsets.
    l.resize(width, '.');
    s += l + end;
  }
  return s;
}

TEST_F(LogTest, TrimMainRunsOnlyWhenAsked) {
  // A trim needs a limit above 0 and a request, either from g_trim_log_now or from the lowest bit
  // of misc_flags. The last row sets only the bit with value 2, which is no request.
  struct Case {
    uint8_t trim_now, misc_flags;
    uint16_t max_kb;
    bool trimmed;
  } cases[] = {
      {0, 0, 1, false}, {1, 0, 1, true}, {0, 1, 1, true}, {1, 1, 0, false}, {0, 2, 1, false},
  };
  const std::string kept = lines_of("new", 5, 40);
  // The old run takes 60 times 41, or 2460 bytes, so the file is over 1 KB. The empty line and the
  // new run are its last 206 bytes and lie within the part that is searched.
  const std::string content = lines_of("old", 60, 40) + "\n" + kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.trim_now) << " " << int(c.misc_flags) << " " << c.max_kb);
    write_file(path("main.log"), content);
    g_trim_log_now = c.trim_now;
    g_cfg.misc_flags = c.misc_flags;
    g_cfg.log_max_kb = c.max_kb;
    log_trim_main();
    EXPECT_EQ(read_file(path("main.log")), c.trimmed ? kept : content);
  }
  g_cfg.log_file[0] = '\0';
  g_trim_log_now = 1;
  g_cfg.log_max_kb = 1;
  log_trim_main();  // nothing configured: nothing happens
  EXPECT_EQ(read_file(path("main.log")), content);
}

TEST_F(LogTest, TrimMainKeepsWhatFollowsFirstEmptyLine) {
  g_trim_log_now = 1;
  g_cfg.log_max_kb = 1;
  const std::string run2 = lines_of("run2-", 6, 50);
  const std::string run3 = lines_of("run3-", 4, 50);
  // A file below the limit is left alone, even if it starts with an empty line. With two runs in
  // the last KB the cut is at the earlier empty line, so both stay. In the third row the only
  // empty line stands 2040 bytes before the end, outside the last KB, and the log ends up empty.
  struct Case {
    const char* name;
    std::string content;
    std::string expect;
  } cases[] = {
      {"shorter than the limit", "\n" + run2, "\n" + run2},
      {"two runs inside the limit", lines_of("run1-", 40, 50) + "\n" + run2 + "\n" + run3,
       run2 + "\n" + run3},
      {"no empty line in the last KB", "\n" + lines_of("run1-", 40, 50), ""},
      {"CR LF line ends", lines_of("run1-", 40, 50, "\r\n") + "\r\n" + lines_of("run2-", 3, 50, "\r\n"),
       lines_of("run2-", 3, 50, "\r\n")},
      // A 255-character line is no empty line, however it is read.
      {"long line", lines_of("run1-", 40, 50) + std::string(255, 'L') + "\n" + "\n" + run2, run2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("main.log"), c.content);
    log_trim_main();
    EXPECT_EQ(read_file(path("main.log")), c.expect);
  }
  // The cut falls on the line end of a full line: that line end makes no
  // empty line, the real one comes later.
  std::string tail = "\n" + run2;
  std::string filler = lines_of("mid-", 10, 30);
  tail = filler + tail;
  // The empty line and run2 take 307 bytes and the filler 310, together 617. Adding 405 letters
  // and a line feed gives 1023, so the last 1024 bytes begin with the line feed that ends "cut
  // here".
  tail.insert(0, std::string(1023 - tail.size() - 1, 'm') + "\n");
  ASSERT_EQ(tail.size(), 1023u);
  write_file(path("main.log"), lines_of("run1-", 20, 50) + "cut here" + "\n" + tail);
  log_trim_main();
  EXPECT_EQ(read_file(path("main.log")), run2);
}

// A banner opens a run with an empty line of the log's own line end, which
// is where the trim finds the run.
TEST_F(LogTest, BannerOpensARunWhereTheTrimCuts) {
  g_trim_log_now = 1;
  g_cfg.log_max_kb = 1;
  for (bool crlf : {false, true}) {
    SCOPED_TRACE(crlf ? "CR LF" : "LF");
    const char* end = crlf ? "\r\n" : "\n";
    g_cfg.log_crlf = crlf;
    // Each pass must start with a new file, or the second would hold lines with the first pass's
    // line ends.
    log_close();
    std::remove(path("main.log").c_str());
    // Forty of these lines come to more than 1 KB, so the trim below has something to cut.
    for (int i = 0; i < 40; ++i) log_write(LOG_RAW, "old run line %02i ..............................", i);
    // The line feed inside the text must become a dot, or "forged" would stand on a line of its
    // own.
    log_write_banner("----------  Event A, Mon Jan  1 12:00:00 2024\nforged");
    log_write(LOG_RAW, "after the banner");
    log_close();
    std::string file = read_file(path("main.log"));
    std::string run = std::string("----------  Event A, Mon Jan  1 12:00:00 2024.forged") + end +
                      "after the banner" + end;
    // Stops here if the file is too short, since the subtraction below is unsigned and would wrap
    // to a huge offset.
    ASSERT_GE(file.size(), run.size() + 2 * std::strlen(end));
    // The last old line's end, the empty line, the run.
    EXPECT_EQ(file.substr(file.size() - run.size() - 2 * std::strlen(end)), std::string(end) + end + run) << file;
    log_trim_main();
    EXPECT_EQ(read_file(path("main.log")), run);
  }
}

TEST_F(LogTest, TrimMainUsesPrivateTemporary) {
  g_trim_log_now = 1;
  g_cfg.log_max_kb = 1;
  // A bystander with a likely name for a temporary. A trim that used this fixed name would
  // overwrite or remove it.
  write_file(path("log.tmp"), "belongs to someone else");
  write_file(path("main.log"), lines_of("old", 60, 40) + "\n" + "kept\n");
  log_trim_main();
  EXPECT_EQ(read_file(path("main.log")), "kept\n");
  EXPECT_EQ(read_file(path("log.tmp")), "belongs to someone else");
  // Also shows that the trim left no temporary of its own behind.
  EXPECT_EQ(dir_names(), (std::vector<std::string>{"log.tmp", "main.log"}));
}

TEST_F(LogTest, LinesAfterTrimGoToTheNewLog) {
  g_trim_log_now = 1;
  g_cfg.log_max_kb = 1;
  write_file(path("main.log"), lines_of("old", 60, 40) + "\n" + "kept\n");
  log_write(LOG_ERROR, "before");  // another thread holds the log open
  log_trim_main();
  // If the log went on with a handle to the file as it was before the trim, this line could be
  // missing under main.log.
  log_write(LOG_ERROR, "after");
  log_close();
  std::string file = read_file(path("main.log"));
  EXPECT_EQ(file.substr(0, 5), "kept\n");
  EXPECT_NE(file.find("before\n"), std::string::npos) << file;
  EXPECT_NE(file.find("after\n"), std::string::npos) << file;
}

// A trimmer that cannot create its temporary leaves the file as it was. The
// descriptor limit makes the create fail even for root.
TEST_F(LogTest, TrimWithoutTemporaryLeavesFileUnchanged) {
  g_trim_log_now = 1;
  g_cfg.log_max_kb = 1;
  g_cfg.history_text = true;
  const std::string content = lines_of("old", 60, 40) + "\n" + "kept\n";
  // A header and seven records of 104 bytes. That is two records more than the 5 to keep, so a
  // trim is really due and the unchanged file is not just a case of nothing to do.
  std::string history(104 * 8, 'h');
  struct Case {
    const char* name;
    std::string file;
    std::string data;
    std::function<void()> trim;
  } cases[] = {
      {"main", path("main.log"), content, [] { log_trim_main(); }},
      {"server log", path("ftp.log"), content, [this] { log_trim_file(path("ftp.log").c_str(), 1); }},
      {"text history", path("hist.txt"), content, [this] { log_trim_lines(path("hist.txt").c_str(), 5); }},
      {"binary history", path("hist.bin"), history,
       [this] {
         // The text setting is switched off for this one call and then put back, as the text
         // history case needs it on.
         g_cfg.history_text = false;
         log_trim_lines(path("hist.bin").c_str(), 5);
         g_cfg.history_text = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, c.data);
    // open returns the lowest free descriptor. Closing it again frees that number, which is the
    // one the trim's source file will get.
    int lowest = open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without special rights.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;  // room for the source only
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    c.trim();
    // The limit is lifted before the result is read back, since reading needs a descriptor too,
    // and so that a failed check does not leave it in force.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(read_file(c.file), c.data);
    std::remove(c.file.c_str());
  }
  EXPECT_EQ(dir_names(), std::vector<std::string>{});
}

// ---- server logs ---------------------------------------------------------

TEST_F(LogTest, TrimFileSkipsToNextLine) {
  // 40 lines of 64 bytes: 2560 bytes; a 1 KB limit cuts at 1536, the start
  // of line 24, which is skipped up to its line feed.
  const std::string content = lines_of("l", 40, 63);
  std::string after_cut;
  for (int i = 25; i < 40; ++i) after_cut += content.substr(size_t(i) * 64, 64);
  struct Case {
    const char* name;
    std::string data;
    uint32_t kb;
    std::string expect;
  } cases[] = {
      {"limit 0", content, 0, content},
      {"not above the limit", content, 3, content},
      {"exactly the limit", std::string(1023, 'x') + "\n", 1, std::string(1023, 'x') + "\n"},
      {"above the limit", content, 1, after_cut},
      {"no line feed after the cut", std::string(3000, 'x'), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("ftp.log"), c.data);
    log_trim_file(path("ftp.log").c_str(), c.kb);
    EXPECT_EQ(read_file(path("ftp.log")), c.expect);
  }
  // A missing file is passed over and must not be created.
  log_trim_file(path("missing.log").c_str(), 1);
  EXPECT_FALSE(exists(path("missing.log")));
  EXPECT_EQ(dir_names(), std::vector<std::string>{"ftp.log"});
}

// ---- history files -------------------------------------------------------

TEST_F(LogTest, TrimTextHistory) {
  g_cfg.history_text = true;
  // Line ends are rewritten in the configured form even when no line is dropped, as the first row
  // shows; a count of 0 leaves the bytes alone. In the mixed row CR LF, a lone CR and a lone LF
  // each end one line, and the unfinished "d" counts as a fourth. Keeping 3 drops "a" and gives
  // "d" a line end.
  struct Case {
    const char* name;
    std::string data;
    uint32_t n;
    bool crlf;
    std::string expect;
  } cases[] = {
      {"3 lines trimmed to 5", "a\nb\nc\n", 5, true, "a\r\nb\r\nc\r\n"},
      {"10 lines trimmed to 4", lines_of("x", 10, 3), 4, false, lines_of("x", 10, 3).substr(6 * 4)},
      {"mixed line ends", "a\r\nb\rc\nd", 3, false, "b\nc\nd\n"},
      {"long lines stay whole", std::string(300, 'L') + "\nshort\n", 5, false,
       std::string(300, 'L') + "\nshort\n"},
      {"n of 0", "a\nb\n", 0, true, "a\nb\n"},
      {"empty file", "", 5, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_cfg.log_crlf = c.crlf;
    write_file(path("hist.txt"), c.data);
    log_trim_lines(path("hist.txt").c_str(), c.n);
    EXPECT_EQ(read_file(path("hist.txt")), c.expect);
  }
  log_trim_lines(path("missing.txt").c_str(), 5);
  EXPECT_FALSE(exists(path("missing.txt")));
}

std::string history_records(int first, int last) {
  std::string s;
  // Each record is filled with a letter of its own, 'B' for number 1, so a wrong choice of records
  // shows in the comparison. Both first and last are included.
  for (int i = first; i <= last; ++i) s += std::string(104, static_cast<char>('A' + i));
  return s;
}

TEST_F(LogTest, TrimBinaryHistory) {
  g_cfg.history_text = false;
  const std::string header(104, 'H');
  // The 104-byte header stays and is not counted among the n records. With 7 records and n of 5,
  // numbers 1 and 2 go, and 832 bytes shrink to 624. Bytes that do not fill a last record are
  // dropped in that trim, while a file shorter than a header is left as it is.
  struct Case {
    const char* name;
    std::string data;
    uint32_t n;
    std::string expect;
  } cases[] = {
      {"7 records trimmed to 5", header + history_records(1, 7), 5, header + history_records(3, 7)},
      {"5 records trimmed to 5", header + history_records(1, 5), 5, header + history_records(1, 5)},
      {"cut-off record dropped", header + history_records(1, 7) + std::string(50, 'z'), 5,
       header + history_records(3, 7)},
      {"header only", header, 5, header},
      {"shorter than a header", std::string(50, 'z'), 5, std::string(50, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("hist.bin"), c.data);
    log_trim_lines(path("hist.bin").c_str(), c.n);
    EXPECT_EQ(read_file(path("hist.bin")), c.expect);
  }
  EXPECT_EQ(dir_names(), std::vector<std::string>{"hist.bin"});
}

TEST_F(LogTest, DailyTrimUsesConfiguredCount) {
  g_cfg.history_text = false;
  // In a binary history this count means records, not lines: of four, numbers 3 and 4 stay behind
  // the header.
  g_cfg.history_keep_lines = 2;
  const std::string header(104, 'H');
  write_file(path("hist.bin"), header + history_records(1, 4));
  evt_daily_trim_cb(path("hist.bin").c_str());
  EXPECT_EQ(read_file(path("hist.bin")), header + history_records(3, 4));
}

// ---- secrets in traces ---------------------------------------------------

TEST(LogHideSecrets, Table) {
  // This test does not use the fixture, so it must save and restore the settings itself.
  GeneralConfig saved = g_cfg;
  // Command words match in either case but only as whole words, so PASSWORD is left alone. The
  // replacement has ten letters whatever it hides, and a line end after it is kept. Bit 0x80 of
  // the mask also hides user names, and for APOP everything after the command. With is_secret set
  // the whole line is replaced, even an empty one.
  struct Case {
    const char* line;
    bool is_secret;
    uint8_t mask;
    const char* expect;
  } cases[] = {
      {"PASS secret", false, 0x00, "PASS xxxxxxxxxx"},
      {"pass secret", false, 0x00, "pass xxxxxxxxxx"},
      {"PASS\tsecret", false, 0x00, "PASS\txxxxxxxxxx"},
      {"PASS a b c\r\n", false, 0x00, "PASS xxxxxxxxxx\r\n"},
      {"PASS x", false, 0x00, "PASS xxxxxxxxxx"},  // the length does not show
      {"PASS ", false, 0x00, "PASS xxxxxxxxxx"},
      {"PASSWORD secret", false, 0x00, "PASSWORD secret"},
      {"S: PASS secret", false, 0x00, "S: PASS secret"},  // only at the start
      {"AUTHINFO PASS hunter2", false, 0x00, "AUTHINFO PASS xxxxxxxxxx"},
      {"authinfo  pass hunter2", false, 0x00, "authinfo  pass xxxxxxxxxx"},
      {"AUTHINFO USER bob", false, 0x00, "AUTHINFO USER bob"},
      {"AUTHINFO USER bob", false, 0x80, "AUTHINFO USER xxxxxxxxxx"},
      {"AUTH PLAIN AGJvYgBzZWNyZXQ=", false, 0x00, "AUTH PLAIN xxxxxxxxxx"},
      {"AUTH LOGIN", false, 0x00, "AUTH LOGIN"},
      {"USER bob", false, 0x00, "USER bob"},
      {"USER bob", false, 0x80, "USER xxxxxxxxxx"},
      {"user bob\r\n", false, 0xFF, "user xxxxxxxxxx\r\n"},
      {"APOP bob 0123456789abcdef0123456789abcdef", false, 0x00, "APOP bob 0123456789abcdef0123456789abcdef"},
      {"APOP bob 0123456789abcdef0123456789abcdef", false, 0x80, "APOP xxxxxxxxxx"},
      {"c2VjcmV0", true, 0x00, "xxxxxxxxxx"},
      {"c2VjcmV0\r\n", true, 0x00, "xxxxxxxxxx\r\n"},
      {"", true, 0x00, "xxxxxxxxxx"},
      {"RETR 1", false, 0xFF, "RETR 1"},
      {"", false, 0xFF, ""},
  };
  for (const Case& c : cases) {
    g_cfg.log_mask = c.mask;
    EXPECT_EQ(log_hide_secrets(c.line, c.is_secret), c.expect) << c.line << " mask " << int(c.mask);
  }
  g_cfg = saved;
}

}  // namespace
