// The task runner seen from the log of the program: FTP script runs that
// have no queue behind them (a script named with -r, a node whose own script
// runs with nothing queued) get their task and are cleaned up.
#include <string>

#include "tests/system/harness.h"

namespace {

using sys::Node;

class TaskSystem : public sys::SystemTest {};

// An FTP node whose own script runs even with nothing queued.
std::string ftp_script_node() {
  return "[[node]]\nname = \"FTP box\"\nakas = [\"2:5020/300.0\"]\nsend_kind = \"ftp\"\n[node.send_link]\n"
         "host = \"127.0.0.1\"\nown_script = true\nrun_without_queue = true\nscript = [\"LOGIN\", "
         "\"QUIT\"]\n\n";
}

TEST_F(TaskSystem, ScriptRunsWithoutAQueueGetATaskEach) {
  Node a(root_, "a", {"2:5020/100", "", ftp_script_node()});
  ASSERT_TRUE(a.ok()) << a.error();
  // -s: the node's own script; -r: two scripts by name.
  ASSERT_EQ(a.run({"-s", "-r", "one.scr", "two.scr"}), 0) << a.output();
  std::string log = a.log();
  EXPECT_EQ(a.log_count("Starting thread 0 (3, "), 1) << log;
  EXPECT_EQ(a.log_count("Starting thread 1 (3, "), 1) << log;
  EXPECT_EQ(a.log_count("Starting thread 2 (3, "), 1) << log;
  EXPECT_EQ(a.log_count("Starting thread 3 "), 0) << log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.log_count("Task " + std::to_string(i) + " is done."), 1) << log;
  EXPECT_EQ(a.log_count("Sent: 0 files"), 1) << log;
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});

  // Without -s and -r nothing runs for the node.
  ASSERT_EQ(a.run({"-f"}), 0) << a.output();
  EXPECT_EQ(a.log_count("Starting thread"), 3) << a.log();
}

}  // namespace
