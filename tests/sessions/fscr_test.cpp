// The FTP script language without a server: variables, conditions, loops
// over the local directory, jumps, nested scripts, RUN's arguments, local
// deletions, and the scripts the tasks generate. Texts show in their
// neutral "[11:N]" form (no language file is loaded here).
#include "sessions/fscr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/cfg_general.h"
#include "core/log.h"
#include "sessions/fscr_files.h"
#include "sessions/ftpc.h"
#include "sessions/ftpc_task.h"
#include "tests/support/scratch.h"

namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& data) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be run or read at once. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << data;
}

// Scripts run against a default-constructed connection, and the local and inbound directories are
// the same scratch directory. ctx_ and node_ hold pointers into other members, so those members
// have to live as long as the fixture.
class Fscr : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cfg;
    ASSERT_TRUE(dir_.ok());
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir_.file("kov.log").c_str());
    g_cfg.log_mask = 0x7F;
    local_ = dir_.file("local") + "/";
    ::mkdir(local_.c_str(), 0755);
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir_.path.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir_.path.c_str());
    // ctx_ points at this writable buffer because changing the local directory rewrites it in
    // place. Tests read the new path straight from it, and the change lasts into the next run of
    // the same test.
    std::snprintf(local_dir_, sizeof local_dir_, "%s", local_.c_str());
    ctx_.local_dir = local_dir_;
    ctx_.inbound_dir = local_dir_;
    ctx_.conn = &conn_;
    node_.name = name_;
  }
  void TearDown() override {
    log_close();
    g_cfg = saved_;
  }
  // Runs the text as a command-line script with the arguments.
  FscrResult run(const std::string& text, const std::string& args = "", const std::string& file = "s.scr") {
    // Unless a name is given, each run overwrites s.scr. The script path and its arguments travel
    // in one string, separated by a blank.
    put(dir_.file(file), text);
    std::string cmd = dir_.file(file) + (args.empty() ? "" : " " + args);
    return fscr_run(cmd.c_str(), &ctx_, nullptr, &node_);
  }
  std::string log() {
    log_close();
    return slurp(dir_.file("kov.log"));
  }
  // The closing bracket is part of the search, so 18 does not match a logged [11:185].
  bool logged(int n) { return log().find("[11:" + std::to_string(n) + "]") != std::string::npos; }

  GeneralConfig saved_{};
  ScratchDir dir_{"fscr"};
  std::string local_;
  char local_dir_[FSCR_DIR_SIZE] = "";
  char name_[NODE_NAME_SIZE] = "";
  FtpConn conn_;
  FscrContext ctx_;
  NodeRecord node_{};
};

TEST(FscrSubstitute, VariablesAndBuiltIns) {
  std::vector<FscrVar> vars;
  fscr_var_add("1", "first", vars);
  fscr_var_set("Name", "x", vars);
  // Names compare without regard to case: "NAME" finds "Name" and turns x into y, which is why
  // %name and %NAME both give y below.
  fscr_var_set("NAME", "y", vars);  // replaced, not added
  EXPECT_EQ(vars.size(), 2u);
  // A doubled percent sign yields a single one and stops the lookup, so "%%status" does not become
  // "%5". %status takes the number passed as third argument, and a name that is not defined, like
  // %2 here, stays in the text with its percent sign.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%%status", "%status"},
      {"%status", "5"},
      {"%hours", "%hours"},
      {"get %1.pkt", "get first.pkt"},
      {"%2", "%2"},
      {"%name-%NAME", "y-y"},
      {"100%", "100%"},
      {"%", "%"},
  };
  for (const Case& c : cases) EXPECT_EQ(fscr_substitute(c.in, vars, 5), c.out) << c.in;
  // Long text is cut without an error: 300 characters go in and 159 come out.
  EXPECT_EQ(fscr_substitute(std::string(300, 'a'), {}, 0).size(), 159u);
  // The test looks at the characters only: signs may stand in any place, and an empty string holds
  // nothing to object to, so it counts as a number.
  EXPECT_EQ(fscr_is_number("+12-"), 1);
  EXPECT_EQ(fscr_is_number(""), 1);
  EXPECT_EQ(fscr_is_number("1a"), 0);
}

// The refused names are those that would mean the directory itself, its parent or a path through
// either kind of separator, and those with control characters. Dots, blanks and angle brackets are
// fine in themselves, so "..." passes.
TEST(FscrNames, RemoteNamesThatMayBecomeLocalPaths) {
  for (const char* ok : {"a.pkt", ".<.", "a b", "x -> y", "..."}) EXPECT_TRUE(fscr_remote_name_ok(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a\\b", "a\nb", "\x1b[2J"})
    EXPECT_FALSE(fscr_remote_name_ok(bad)) << bad;
}

// Each script ends with `return N`: the status tells which branch ran.
TEST_F(Fscr, ConditionsAndBranches) {
  // Ordering works on numbers: 5 > 10 is false, though it would be true as text, and x >= y ends
  // the script with 185. Equality also takes words and ignores case. Some mistakes are only
  // logged, so after a stray ENDIF or a put without a file the next return still decides the
  // status.
  struct Case {
    const char* script;
    int status;
    int message;  // logged, 0: none expected
  } cases[] = {
      {"IF 5 > 10\nreturn 1\nELSE\nreturn 2\nENDIF\n", 2, 0},
      {"IF 10 >= 10\nreturn 1\nENDIF\nreturn 2\n", 1, 0},
      {"IF -3 < +2\nreturn 1\nENDIF\nreturn 2\n", 1, 0},
      {"IF abc == ABC\nreturn 1\nENDIF\nreturn 2\n", 1, 0},
      {"IF abc != ABC\nreturn 1\nENDIF\nreturn 2\n", 2, 0},
      {"IF a<b\nreturn 1\nENDIF\nreturn 2\n", 0, 185},
      {"IF x >= y\nreturn 1\nENDIF\nreturn 2\n", 0, 185},
      {"IF a == b\nreturn 1\nELSE IF c == c\nreturn 2\nELSE\nreturn 3\nENDIF\n", 2, 0},
      {"IF a == b\nreturn 1\nELSE IF c == d\nreturn 2\nELSE\nreturn 3\nENDIF\n", 3, 0},
      // A true IF runs neither its ELSE IF body nor its ELSE body.
      {"IF a == a\nELSE IF b == b\nreturn 5\nELSE\nreturn 6\nENDIF\nreturn 7\n", 7, 0},
      {"IF a == b\nIF c == c\nreturn 1\nENDIF\nELSE\nreturn 4\nENDIF\n", 4, 0},
      {"IF a == b\nELSE\nELSE\nENDIF\nreturn 1\n", 0, 188},
      {"ENDIF\nELSE\nreturn 3\n", 3, 186},
      {"IF ERRORLEVEL == 0\nreturn 8\nENDIF\n", 8, 0},
      {"; comment\n# comment\n1 digit\n\n   return 9\n", 9, 0},
      {"GOTO skip\nreturn 1\nskip:\nreturn 2\n", 2, 0},
      {"GOTO nowhere\nreturn 1\n", 0, 173},
      {"return\n", 0, 0},
      {"return -1\n", 0, 191},
      {"quit\nreturn 1\n", FSCR_STATUS_QUIT, 0},
      {"put\nreturn 4\n", 4, 190},
      {"LOGIN\nreturn 4\n", -1, 200},
  };
  // Skipping has to keep count of nested blocks. In the row giving 4, the outer IF is false, so
  // the inner IF c == c is not run and its ENDIF closes only itself; the ELSE after it belongs to
  // the outer IF.
  for (const Case& c : cases) {
    FscrResult r = run(c.script);
    EXPECT_EQ(r.status, c.status) << c.script;
    if (c.message != 0) {
      EXPECT_TRUE(logged(c.message)) << c.script << log();
    }
  }
}

TEST_F(Fscr, IfElevenDeepEndsTheScript) {
  std::string s;
  // All eleven conditions are true, so ordinary flow would reach return 1. Status 0 shows that the
  // script ended at the nesting check before it.
  for (int i = 0; i < 11; ++i) s += "IF a == a\n";
  s += "return 1\n";
  EXPECT_EQ(run(s).status, 0);
  EXPECT_TRUE(logged(184));
}

TEST_F(Fscr, MessagesNameTheLineCountingComments) {
  run("; one\n#two\n3three\nIF a<b\n");
  EXPECT_NE(log().find("[11:174] 4 "), std::string::npos) << log();
}

TEST_F(Fscr, LocalLoopsSeeFilesOnlyAndHonourTheExceptLine) {
  // c.tmp matches the loop's pattern and is dropped by the except line; d.pkt below has a fitting
  // name but is a directory.
  for (const char* f : {"a.pkt", "b.pkt", "c.tmp"}) put(local_ + f, "x");
  ::mkdir((local_ + "d.pkt").c_str(), 0755);
  // The markers go to a directory outside local_, so that files made by the loop body do not
  // become entries of the loop itself.
  std::string out = dir_.file("out");
  ::mkdir(out.c_str(), 0755);
  // Each pass leaves a file named after the loop value, which records exactly which values the
  // loop produced.
  FscrResult r = run("LFOR f IN *\nexcept *.tmp\nRUN /usr/bin/touch " + out + "/%f.seen\nEND\nreturn 1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fio_exists_name((out + "/a.pkt.seen").c_str()));
  EXPECT_TRUE(fio_exists_name((out + "/b.pkt.seen").c_str()));
  EXPECT_FALSE(fio_exists_name((out + "/c.tmp.seen").c_str()));
  EXPECT_FALSE(fio_exists_name((out + "/d.pkt.seen").c_str()));
  // No match: the body is skipped to its END.
  EXPECT_EQ(run("LFOR f IN *.none\nreturn 1\nEND\nreturn 2\n").status, 2);
}

// A value with blanks or '>' stays one argument: it can neither split nor
// turn into a redirection.
TEST_F(Fscr, RunKeepsEachLoopValueOneArgument) {
  put(local_ + "a b", "x");
  // If this value were pasted into the command as text, touch would get only c and its output
  // would go to a file EVIL.
  put(local_ + "c > EVIL", "x");
  std::string out = dir_.file("out");
  ::mkdir(out.c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // touch gets bare names, so the working directory decides where the files land. It belongs to
  // the whole process and is put back right after the run.
  ASSERT_EQ(chdir(out.c_str()), 0);
  run("LFOR f IN *\nRUN /usr/bin/touch %f\nEND\n");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(fio_exists_name((out + "/a b").c_str()));
  EXPECT_TRUE(fio_exists_name((out + "/c > EVIL").c_str()));
  EXPECT_FALSE(fio_exists_name((out + "/EVIL").c_str()));
  EXPECT_FALSE(fio_exists_name((out + "/a").c_str()));
  // A redirection written in the script itself works.
  run("RUN /bin/echo hello > " + out + "/said\n");
  EXPECT_EQ(slurp(out + "/said"), "hello\n");
}

TEST_F(Fscr, NestedScriptsPassArgumentsAndStatus) {
  // %1 is the first argument after the script's name, so the call below with 7 returns 7, which
  // the caller then reads as ERRORLEVEL.
  put(dir_.file("inner.scr"), "return %1\n");
  FscrResult r =
      run("script " + dir_.file("inner.scr") + " 7\nIF ERRORLEVEL == 7\nreturn 9\nENDIF\nreturn 1\n");
  EXPECT_EQ(r.status, 9);
  // quit inside ends the caller too.
  put(dir_.file("q.scr"), "quit\n");
  EXPECT_EQ(run("script " + dir_.file("q.scr") + "\nreturn 1\n").status, FSCR_STATUS_QUIT);
  // A missing nested script is logged and the caller goes on.
  EXPECT_EQ(run("script " + dir_.file("none.scr") + "\nreturn 2\n").status, 2);
  EXPECT_TRUE(logged(176));
  // Called directly, a missing script is reported through its own status, whereas the nested call
  // above let the caller continue.
  EXPECT_EQ(fscr_run(dir_.file("none.scr").c_str(), &ctx_, nullptr, &node_).status, FSCR_STATUS_NO_FILE);
}

TEST_F(Fscr, AScriptCallingItselfStopsAtTheNestingLimit) {
  // The text has to be saved under the name it calls, hence the third argument. Every level starts
  // another one until the limit is reached, and the outermost run must end with a negative status
  // too.
  FscrResult r = run("script " + dir_.file("self.scr") + "\n", "", "self.scr");
  EXPECT_LT(r.status, 0);
  EXPECT_TRUE(logged(971));
}

TEST_F(Fscr, LocalDirectoryChanges) {
  ::mkdir((local_ + "sub").c_str(), 0755);
  EXPECT_EQ(run("lcd sub\nLFOR f IN *\nEND\nreturn 1\n").status, 1);
  EXPECT_EQ(std::string(local_dir_), local_ + "sub/");
  // From local/sub/ the path goes up to local/, down to local/sub/, stays there for the dot and
  // goes up again. The stored result is the resolved path with its final slash, not the steps
  // joined together.
  EXPECT_EQ(fscr_local_cd(&ctx_, "../sub/./.."), 1);
  EXPECT_EQ(std::string(local_dir_), local_);
  // A failed lcd ends the script before return 1, hence status 0, and leaves the buffer at the
  // last good directory.
  EXPECT_EQ(run("lcd nothere\nreturn 1\n").status, 0);
  EXPECT_TRUE(logged(192));
  EXPECT_TRUE(logged(193));
  EXPECT_EQ(std::string(local_dir_), local_);
  // An empty path is accepted and clears the buffer instead of leaving the directory as it was.
  EXPECT_EQ(fscr_local_cd(&ctx_, ""), 1);
  EXPECT_EQ(std::string(local_dir_), "");
}

// RLDEL empties the tree but removes a link as a link: what it points at
// stays.
TEST_F(Fscr, LocalTreeDeletionNeverFollowsALink) {
  std::string outside = dir_.file("outside");
  ::mkdir(outside.c_str(), 0755);
  put(outside + "/sentinel", "keep me");
  ::mkdir((local_ + "tree").c_str(), 0755);
  put(local_ + "tree/f", "x");
  // One link lies inside the tree and the next one directly in the local directory, so both the
  // descent and the top level are tested.
  ASSERT_EQ(::symlink(outside.c_str(), (local_ + "tree/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (local_ + "top").c_str()), 0);
  put(local_ + "keep.txt", "x");
  FscrPatterns p;
  p.include = {"*"};
  // The exception wins over the include pattern: keep.txt matches "*" and must remain.
  p.except = {"keep.txt"};
  EXPECT_EQ(fscr_local_rmtree(&ctx_, &p, "prefix", true), 3);
  EXPECT_EQ(slurp(outside + "/sentinel"), "keep me");
  EXPECT_FALSE(fio_exists_name((local_ + "tree/f").c_str()));
  struct stat st;
  // lstat examines the name itself, so a link left behind would be noticed even if its target were
  // gone.
  EXPECT_NE(::lstat((local_ + "tree").c_str(), &st), 0);
  EXPECT_NE(::lstat((local_ + "top").c_str(), &st), 0);
  EXPECT_TRUE(fio_exists_name((local_ + "keep.txt").c_str()));
}

TEST(FtpcScript, GeneratedTextPerOptionCombination) {
  // The order of the generated lines carries the locking: our lock is created only after the
  // peer's has been dealt with, and it is deleted after the transfer. Since "cd out" has left the
  // lock directory by then, a second "cd locks" must come before the del.
  struct Case {
    uint8_t options;
    const char* transfer;
    // In the rows with a peer lock, "check peer.bsy" appears where this is 2 or 3 and not where it
    // is 0. Without a peer lock, a value of 5 changes nothing.
    uint8_t stale;
    bool send;
    const char* text;
  } cases[] = {
      {0, "", 0, true, "put\n"},
      {0, "", 5, false, "get *\n"},
      {0, "in", 0, true, "cd in\nput\n"},
      {FTPL_CHECK_PEER_LOCK, "", 0, true, "cd locks\nif exist peer.bsy\nquit\nendif\nput\n"},
      {FTPL_CHECK_PEER_LOCK | FTPL_WAIT_PEER_LOCK, "", 2, false,
       "cd locks\ncheck peer.bsy\nif exist peer.bsy\nwait peer.bsy\nendif\nget *\n"},
      {FTPL_OWN_LOCK, "out", 0, true, "cd locks\ncreate me.bsy\ncd out\nput\ncd locks\ndel me.bsy\n"},
      {FTPL_CHECK_PEER_LOCK | FTPL_WAIT_PEER_LOCK | FTPL_OWN_LOCK, "out", 3, true,
       "cd locks\ncheck peer.bsy\nif exist peer.bsy\nwait peer.bsy\nendif\ncreate me.bsy\ncd out\nput\ncd "
       "locks\ndel me.bsy\n"},
  };
  for (const Case& c : cases) {
    FtpLink l{};
    l.options = c.options;
    std::snprintf(l.transfer_dir, sizeof l.transfer_dir, "%s", c.transfer);
    // The lock names are filled in for every row, so the rows without lock lines show that the
    // option bits decide, not whether a name is present.
    std::snprintf(l.lock_dir, sizeof l.lock_dir, "locks");
    std::snprintf(l.peer_lock_file, sizeof l.peer_lock_file, "peer.bsy");
    std::snprintf(l.own_lock_file, sizeof l.own_lock_file, "me.bsy");
    EXPECT_EQ(ftpc_script_text(l, c.send, c.stale), c.text) << int(c.options);
  }
  // The link's own lines, one each; none gives an empty script.
  FtpLink own{};
  own.options = FTPL_OWN_SCRIPT;
  EXPECT_EQ(ftpc_script_text(own, true, 0), "");
  FtpScriptLine lines[2] = {};
  std::snprintf(lines[0].text, sizeof lines[0].text, "LOGIN host");
  // The text of an entry ends at its first line break, so "put\nDELE x" gives only put and one
  // entry cannot bring in a second command.
  std::snprintf(lines[1].text, sizeof lines[1].text, "put\nDELE x");
  own.script_count = 2;
  own.script_lines = lines;
  EXPECT_EQ(ftpc_script_text(own, true, 0), "LOGIN host\nput\n");
}

TEST(FtpcScript, ThePrivateScriptFileIsExclusiveAndGoesAway) {
  ScratchDir d("fscrfile");
  FtpcScriptFile s;
  ASSERT_TRUE(ftpc_script_create(&s, (d.path + "/").c_str(), "put\n"));
  struct stat st;
  ASSERT_EQ(::stat(s.dir.c_str(), &st), 0);
  // Only the owner may enter the directory, which matters because a script can contain a LOGIN
  // line.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(s.path), "put\n");
  // The path is copied first, so the last check does not depend on what ftpc_script_remove leaves
  // in s.
  std::string dir = s.dir;
  ftpc_script_remove(&s);
  EXPECT_NE(::stat(dir.c_str(), &st), 0);
}

}  // namespace
