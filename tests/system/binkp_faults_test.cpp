// binkp where it used to fail, through the programs: against binkd both
// ways and against a second kovaline, with a hand-made peer for the
// hostile cases. Each case checks what arrived (bytes), what the sender
// still holds, and what the logs say.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/system/binkp_support.h"
#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;

constexpr const char* kPassword = "Secret9";

class BinkpFaults : public sys::SystemTest {};

// A shell script binkd runs for a received request list: every requested
// name found in `files` goes back in the response list of the SRIF file.
std::string freq_script(const std::string& path, const std::string& files) {
  std::string s =
      "#!/bin/sh\n"
      "req=$(sed -n 's/^RequestList //p' \"$1\" | tr -d '\\r')\n"
      "rsp=$(sed -n 's/^ResponseList //p' \"$1\" | tr -d '\\r')\n"
      "tr -d '\\r' < \"$req\" | while read name rest; do\n"
      "  [ -f \"" + files + "/$name\" ] && echo \"+" + files + "/$name\" >> \"$rsp\"\n"
      "done\n"
      "exit 0\n";
  sys::write(path, s);
  chmod(path.c_str(), 0755);
  return path;
}

// A request list written as the tosser writes it is sent to binkd, which
// answers it with the file in the same session.
TEST_F(BinkpFaults, FileRequestToBinkdIsAnswered) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  std::string files = root_ + "/served";
  sys::make_dirs(files);
  std::string wanted = sys::random_data(30000, 11);
  sys::write(files + "/WANTED.ZIP", wanted);
  std::string script = freq_script(root_ + "/freq.sh", files);
  Binkd peer(root_, "2:5020/200", "2:5020/100", 1, kPassword, "exec \"!" + script + " *S\" *.req\n");
  Node a(root_, "a", {"2:5020/100", "foreign_freqs = true\n", sys::binkp_peer("binkd", "2:5020/200", peer.port(), kPassword)});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(peer.serve());
  sys::write(a.path("outbound/139c00c8.req"), "WANTED.ZIP\r\n");
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(sys::holds(a.path("secure/WANTED.ZIP"), wanted)) << a.log() << peer.log();
  EXPECT_FALSE(sys::exists(a.path("outbound/139c00c8.req"))) << "the request list went";
  EXPECT_EQ(a.log().find("Cannot open the queue file"), std::string::npos) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

}  // namespace
