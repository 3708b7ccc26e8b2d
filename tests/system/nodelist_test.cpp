// The nodelist through the programs: kovaline sends to a node it has no
// record of, reaching it by binkp at the host its nodelist line names,
// with each of the six index kinds; the answering kovaline, which refuses
// unlisted systems, lets the caller in once its own nodelist lists it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/nodelist_index.h"
#include "tests/system/harness.h"

namespace {

using sys::Node;

class NodelistSystem : public sys::SystemTest {};

ndlfix::Entry entry(uint16_t node, const std::string& system, const std::string& flags) {
  ndlfix::Entry e;
  e.zone = 2;
  e.net = 5020;
  e.node = node;
  e.system = system;
  e.location = "Loopback";
  e.sysop = "Sysop_" + std::to_string(node);
  e.flags = flags;
  return e;
}

TEST_F(NodelistSystem, UnlistedNodeReachedThroughItsNodelistLine) {
  uint16_t c_port = sys::free_port();
  std::string a_lists = root_ + "/a/nodelist/", c_lists = root_ + "/c/nodelist/";
  sys::make_dirs(a_lists);
  sys::make_dirs(c_lists);
  // A knows only its uplink; C knows nobody and refuses unlisted callers.
  Node a(root_, "a",
         {"2:5020/100", "nodelist_lookup = true\nqueue_flags = 0x10\nnodelist_dir = \"" + a_lists + "\"\n",
          sys::binkp_peer("Uplink", "2:5020/1", sys::free_port(), "Secret9")});
  Node c(root_, "c",
         {"2:5020/300", "nodelist_dir = \"" + c_lists + "\"\n", sys::binkp_listener(c_port, "") +
                                                                      "refuse_unlisted = true\n"});
  ASSERT_TRUE(a.ok() && c.ok()) << a.error() << c.error();
  c.start();
  ASSERT_TRUE(sys::wait_until([&] { return sys::port_answers(c_port); }, 15000)) << c.log();

  std::string port = std::to_string(c_port);
  std::vector<ndlfix::Entry> a_list = {entry(1, "hub.example.org", "CM,IBN"),
                                       entry(300, "127.0.0.1", "CM,IBN:" + port + ",ITN"),
                                       entry(400, "far.example.org", "CM,IBN")};
  // C does not list A yet: the call is refused, the file waits.
  ndlfix::write_fdx(a_lists, a_list);
  std::string first = a.queue_file("2:5020/300", "first.txt", "waits for the nodelist\n");
  ASSERT_EQ(a.run({"-s"}), 0) << a.output();
  EXPECT_TRUE(c.wait_log("unlisted", 5000)) << c.log();
  EXPECT_FALSE(sys::exists(c.path("inbound/first.txt")));
  EXPECT_TRUE(sys::exists(first));

  ndlfix::write_gold(c_lists, {entry(100, "Node_A", "CM")});
  struct Kind {
    const char* name;
    std::function<void(std::vector<ndlfix::Entry>)> write;
    std::string flags;
  } kinds[] = {
      {"fdx", [&](auto e) { ndlfix::write_fdx(a_lists, e); }, "CM,IBN:" + port},
      {"v7", [&](auto e) { ndlfix::write_v7(a_lists, e); }, "CM,IBN:127.0.0.1:" + port},
      {"fdx-im", [&](auto e) { ndlfix::write_fdx(a_lists, e, true); }, "CM,INA:127.0.0.1,IBN:" + port},
      {"idx", [&](auto e) { ndlfix::write_idx(a_lists, e); }, "CM,IBN:127.0.0.1:" + port},
      {"sg", [&](auto e) { ndlfix::write_sg(a_lists, e); }, "CM,INA:127.0.0.1,IBN:" + port},
      {"gold", [&](auto e) { ndlfix::write_gold(a_lists, e); }, "CM,IBN:" + port},
  };
  bool first_done = false;
  for (const Kind& k : kinds) {
    std::filesystem::remove_all(a_lists);
    sys::make_dirs(a_lists);
    a_list[1] = entry(300, "127.0.0.1", k.flags);
    k.write(a_list);
    std::string name = std::string(k.name) + ".bin", data = sys::random_data(20000, unsigned(name.size()));
    std::string src = a.queue_file("2:5020/300", name, data);
    ASSERT_EQ(a.run({"-s"}), 0) << a.output();
    EXPECT_TRUE(sys::wait_until([&] { return sys::file_size(c.path("inbound/" + name)) == long(data.size()); }, 10000))
        << k.name << "\n" << a.log() << c.log();
    EXPECT_TRUE(sys::holds(c.path("inbound/" + name), data)) << k.name;
    EXPECT_FALSE(sys::exists(src)) << k.name << ": sent and deleted";
    if (!first_done) {
      EXPECT_TRUE(sys::holds(c.path("inbound/first.txt"), "waits for the nodelist\n")) << c.log();
      first_done = true;
    }
  }
  EXPECT_EQ(c.stop(), 0) << c.log();
  EXPECT_EQ(a.leftovers(), std::vector<std::string>{});
}

}  // namespace
