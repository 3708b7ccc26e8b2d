// File requests through the programs: binkd puts a ".req" list in its
// outbound and polls a resident kovaline, which answers with the files it
// finds in its listed directories (by alias, with passwords, within the
// day's limits) and a text for what it refuses or cannot find; a second
// kovaline asks by FRQ netmail. Requests that name places outside the
// directories get nothing.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;

constexpr const char* kPassword = "Secret9";

class FreqSystem : public sys::SystemTest {};

// What a node serves: pub/ (listed for everyone), locked/ (listed with a
// password), private/ (not listed; pub/link.txt points there).
struct Served {
  std::string general;
  explicit Served(const std::string& dir, unsigned max_files) {
    std::string lists = dir + "/lists";
    sys::make_dirs(lists);
    for (const char* d : {"pub", "locked", "private"}) sys::make_dirs(dir + "/" + d);
    sys::write(dir + "/pub/hello.txt", "hello from the file area\r\n");
    sys::write(dir + "/pub/news.txt", "the news of the day\r\n");
    for (int i = 1; i <= 4; ++i) sys::write(dir + "/pub/part" + std::to_string(i) + ".dat", sys::random_data(3000, unsigned(i)));
    sys::write(dir + "/locked/locked.zip", sys::random_data(5000, 9));
    sys::write(dir + "/private/secret.txt", "not for requests\n");
    (void)!symlink((dir + "/private/secret.txt").c_str(), (dir + "/pub/link.txt").c_str());
    sys::write(lists + "/dirs.lst", dir + "/pub/\n" + dir + "/locked !Sesame\n");
    sys::write(lists + "/alias.lst", "NEWS news.txt\n");
    general = "answer_freqs = true\nfreq_search_all = true\nfreq_max_files_listed = " + std::to_string(max_files) +
              "\nfreq_dirs_file = \"" + lists + "/dirs.lst\"\nfreq_magic_file = \"" + lists + "/alias.lst\"\n";
  }
};

std::string req_path(const std::string& flow) { return flow.substr(0, flow.size() - 4) + ".req"; }

// The reply texts among the received files (the names the mailer gave
// its temporary files), joined.
std::string replies(const std::string& dir) {
  std::string out;
  for (const std::string& n : sys::names(dir))
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".kvt") == 0) out += sys::read(dir + "/" + n);
  return out;
}

TEST_F(FreqSystem, BinkdRequestsFromAResidentKovaline) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  uint16_t our_port = sys::free_port();
  Binkd peer(root_, "2:5020/200", "2:5020/100", our_port, kPassword);
  Served served(root_ + "/a", 5);
  Node a(root_, "a",
         {"2:5020/100", served.general,
          sys::binkp_peer("binkd peer", "2:5020/200", peer.port(), kPassword, "node_id = 7\n") +
              sys::binkp_listener(our_port)});
  ASSERT_TRUE(a.ok()) << a.error();
  // Five files fit the day's limit: hello, the locked file (password in
  // other case), news (by its alias) and two of the four parts.
  sys::write(req_path(peer.flow_path("2:5020/100")),
             "hello.txt\r\nlocked.zip !SESAME\r\nNEWS\r\npart*.dat\r\n../private/secret.txt\r\n"
             "/etc/passwd\r\nlink.txt\r\nlocked.zip !wrong\r\n");

  a.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(our_port); }, 15000)) << a.log();
  std::string in = peer.inbound();
  auto arrived = [&] { return sys::exists(in + "/hello.txt") && sys::exists(in + "/news.txt"); };
  // The answer comes in the same session, or at the latest in the next.
  ASSERT_EQ(peer.call(), 0) << peer.log();
  if (!arrived()) {
    ASSERT_EQ(peer.call(), 0) << peer.log();
  }
  ASSERT_TRUE(arrived()) << a.log() << peer.log();
  EXPECT_TRUE(sys::same_file(in + "/hello.txt", root_ + "/a/pub/hello.txt"));
  EXPECT_TRUE(sys::same_file(in + "/news.txt", root_ + "/a/pub/news.txt"));
  EXPECT_TRUE(sys::same_file(in + "/locked.zip", root_ + "/a/locked/locked.zip"));
  int parts = 0;
  for (int i = 1; i <= 4; ++i) parts += sys::exists(in + "/part" + std::to_string(i) + ".dat") ? 1 : 0;
  EXPECT_EQ(parts, 2);
  for (const char* never : {"secret.txt", "passwd", "link.txt"}) EXPECT_FALSE(sys::exists(in + "/" + never)) << never;

  std::string text = replies(in);
  EXPECT_NE(text.find("2 files were not sent: the limit is 5 files a day."), std::string::npos) << text;
  for (const char* r : {"../private/secret.txt", "/etc/passwd", "link.txt", "locked.zip"})
    EXPECT_NE(text.find(std::string("Nothing was found for your request ") + r + "."), std::string::npos) << r << text;
  EXPECT_EQ(text.find("not for requests"), std::string::npos);
  EXPECT_TRUE(a.wait_log("refused: it names a path", 1000)) << a.log();
  EXPECT_TRUE(a.wait_log("lies outside its directory", 1000)) << a.log();
  EXPECT_EQ(a.log().find("SESAME"), std::string::npos) << "a request's password is not logged";
  // What was served stays where it is; the reply texts were sent and went.
  EXPECT_TRUE(sys::exists(root_ + "/a/pub/hello.txt"));
  EXPECT_EQ(a.stop(), 0) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

// A second kovaline asks by FRQ netmail, calling from the command line;
// the secure list serves it because the request came in its own
// password-protected session.
TEST_F(FreqSystem, KovalineRequestsByNetmail) {
  uint16_t a_port = sys::free_port(), b_port = sys::free_port();
  Served served(root_ + "/a", 0);
  std::string secure_list = root_ + "/a/lists/secure.lst";
  sys::write(secure_list, root_ + "/a/private\n");
  Node a(root_, "a",
         {"2:5020/100", served.general + "freq_dirs_file_secure = \"" + secure_list + "\"\n",
          sys::binkp_peer("Node B", "2:5020/200", b_port, kPassword) + sys::binkp_listener(a_port)});
  Node b(root_, "b",
         {"2:5020/200", "foreign_freqs = true\n", sys::binkp_peer("Node A", "2:5020/100", a_port, kPassword)});
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();

  // The tosser beside B wrote two requests to A: FRQ, addressed to A.
  auto frq = [&](int n, const char* subject) {
    std::string h(190, '\0');
    std::memcpy(&h[0], "Sysop of b", 10);
    std::memcpy(&h[36], "Sysop of a", 10);
    std::memcpy(&h[72], subject, std::strlen(subject));
    std::memcpy(&h[144], "27 Dec 26  10:11:12", 19);
    auto put16 = [&](size_t at, unsigned v) {
      h[at] = char(v & 0xFF);
      h[at + 1] = char(v >> 8);
    };
    put16(166, 100);   // dest node
    put16(168, 200);   // orig node
    put16(172, 5020);  // orig net
    put16(174, 5020);  // dest net
    put16(176, 2);
    put16(178, 2);
    put16(186, 0x0001 | 0x0100 | 0x0800);  // private, local, file request
    sys::write(b.path("netmail/" + std::to_string(n) + ".msg"),
               h + "\x01INTL 2:5020/100 2:5020/200\r" + std::string(1, '\0'));
  };
  frq(2, "hello.txt");
  frq(3, "secret.txt");

  a.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(a_port); }, 15000)) << a.log();
  auto arrived = [&] { return sys::exists(b.path("secure/hello.txt")) && sys::exists(b.path("secure/secret.txt")); };
  ASSERT_EQ(b.run({"-fs"}), 0) << b.output();
  if (!arrived()) {
    ASSERT_EQ(b.run({"-f"}), 0) << b.output();
  }
  EXPECT_TRUE(arrived()) << a.log() << b.log();
  EXPECT_TRUE(sys::holds(b.path("secure/secret.txt"), "not for requests\n"));
  EXPECT_EQ(replies(b.path("secure")), "") << "everything was found";
  EXPECT_EQ(a.stop(), 0) << a.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(b.leftovers(), std::vector<std::string>{});
}

}  // namespace
