// The programs with files no one meant to write: kovconf with a
// description holding characters its TOML parser cannot classify, kovlang
// with a raw NUL byte in a text (each refuses the file with its line and
// leaves nothing built behind; what is sound still builds), and kovaline
// with a list of temporary files that a crash cut short.
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace {

class HostileInput : public sys::SystemTest {};

// A general description complete enough to build, with `more` after its
// keys.
std::string description(const std::string& dir, const std::string& name, const std::string& more) {
  auto p = [&](const char* d) { return "\"" + dir + "/" + d + "/\""; };
  return "[general]\nsysop_name = \"Sysop\"\nsystem_name = \"" + name + "\"\nakas = [\"2:5020/100.0\"]\n" +
         "temp_dir = " + p("temp") + "\nqueue_dir = " + p("queue") + "\nwork_dir = " + p("work") +
         "\nnetmail_dir = " + p("netmail") + "\ninbound_dir = " + p("inbound") + "\n" + more;
}

TEST_F(HostileInput, KovconfRefusesWhatItsParserCannotReadByLine) {
  for (const char* d : {"temp", "queue", "work", "netmail", "inbound"}) sys::make_dirs(root_ + "/" + d);
  const std::string yi = "\xD0\x87";  // U+0407, where the parser's blank test has no answer
  struct Case {
    const char* what;
    std::string name, more;
    const char* error;  // nullptr: builds
  };
  const std::vector<Case> cases = {
      {"in a string and a comment", yi + " system", "# " + yi + "\n", nullptr},
      {"escaped in a multi-line string", "x", "location = \"\"\"at \\u0407\"\"\"\n", nullptr},
      {"outside any string", "x", yi + " = 1\n", "line 10: U+0407 outside a string or comment"},
      {"after a backslash in a multi-line string", "x", "location = \"\"\"at \\" + yi + "\"\"\"\n",
       "line 10: U+0407 right after a backslash in a multi-line string"},
      {"first on a continued line", "x", "location = \"\"\"at \\\n   " + yi + "\"\"\"\n",
       "line 11: U+0407 first on a line continued by a backslash"},
      {"in a malformed value", "x", "location = +\"\"\"at\n` " + yi + "\x0B\"\"\"\n", "line 10"},
      {"not UTF-8", "x", "# \xD0\n", "line 10: the description is not UTF-8"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string desc = root_ + "/d" + std::to_string(i) + ".toml";
    const std::string out = root_ + "/out" + std::to_string(i);
    sys::make_dirs(out);
    sys::write(desc, description(root_, c.name, c.more));
    std::string said;
    int rc = sys::run({sys::program("kovconf"), "build", desc, out}, root_, 30000, &said);
    if (c.error == nullptr) {
      ASSERT_EQ(rc, 0) << said;
      std::string dump;
      ASSERT_EQ(sys::run({sys::program("kovconf"), "dump", out, "general.kov"}, root_, 30000, &dump), 0) << dump;
      EXPECT_NE(dump.find("system_name = \"" + c.name + "\""), std::string::npos) << dump;
    } else {
      EXPECT_EQ(rc, 1) << said;  // an error, not a signal
      EXPECT_NE(said.find(c.error), std::string::npos) << said;
      EXPECT_FALSE(sys::exists(out + "/general.kov"));
    }
  }
}

TEST_F(HostileInput, KovlangRefusesARawNulByLine) {
  const std::string good = "11 1 one\n11 2 two\n11 3 three\n";
  const std::string src = root_ + "/kov.txt", dat = root_ + "/kov.dat";
  sys::write(src, good);
  std::string said;
  ASSERT_EQ(sys::run({sys::program("kovlang"), src, dat}, root_, 30000, &said), 0) << said;
  const std::string built = sys::read(dat);

  // A NUL inside text 2 would end it early in kov.dat and make its rest
  // text 3, moving "three" to 4.
  sys::write(src, std::string("11 1 one\n11 2 t\0wo\n11 3 three\n", 29));
  EXPECT_EQ(sys::run({sys::program("kovlang"), src, dat}, root_, 30000, &said), 1) << said;
  EXPECT_NE(said.find("kov.txt:2: a text cannot hold a NUL byte"), std::string::npos) << said;
  EXPECT_EQ(sys::read(dat), built);  // the language file built before stays as it was
  EXPECT_EQ(sys::names(root_), (std::vector<std::string>{"kov.dat", "kov.txt"}));
}

// After a crash the queue is recovered and the files of rescan.q (the
// temporary copies made for sending) are deleted. Only whole lines name
// such a copy: a last line the crash cut short may name a sysop's file,
// and the pieces of a line too long for a path name anything.
TEST_F(HostileInput, RecoveryDeletesOnlyWholeLinesOfTheTemporaryList) {
  sys::Node a(root_, "a", {"2:5020/100", "", ""});
  ASSERT_TRUE(a.ok()) << a.error();
  const std::string copy = a.path("files/copy.pkt"), report = a.path("files/report"),
                    victim = a.path("files/victim");
  for (const std::string& f : {copy, report, a.path("files/report.zip"), victim}) sys::write(f, "data");
  sys::write(a.path("queue/rescan.q"),
             copy + "\n" + std::string(5000, '/') + victim + "\n" + report);  // ".zip\n" lost
  sys::write(a.path("queue/00000001.ttq"), "");  // what the crash left: recover at start
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_FALSE(sys::exists(copy)) << a.log();
  EXPECT_TRUE(sys::exists(report));
  EXPECT_TRUE(sys::exists(a.path("files/report.zip")));
  EXPECT_TRUE(sys::exists(victim));
  EXPECT_FALSE(sys::exists(a.path("queue/rescan.q")));
  EXPECT_FALSE(sys::exists(a.path("queue/00000001.ttq")));
}

}  // namespace
