// The route file: mask completion, loading with event sections, holds and
// the choice of the best route.
#include "fido/route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/wild.h"
#include "tests/support/scratch.h"

namespace {

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_cfg;
    saved_dir_ = g_cfg_dir;
    ASSERT_TRUE(dir_.ok());
    g_cfg_dir = dir_.path;
    domains_[0] = DomainEntry{2, "fidonet"};
    g_cfg.domains = domains_;
    g_cfg.domain_count = 0;
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    route_set_current_event(0);
    route_free();
  }
  void TearDown() override {
    route_free();
    route_set_current_event(0);
    g_cfg = saved_;
    g_cfg_dir = saved_dir_;
  }
  void load(const std::string& text) {
    std::ofstream(dir_.path + "/route.kov", std::ios::binary) << text;
    route_free();
    EXPECT_EQ(route_load(), 1);
  }
  static std::string routed(const char* addr) {
    FtnAddr t{};
    if (!route_lookup(addr_parse(addr), &t)) return "-";
    char b[24];
    return addr_format(b, t);
  }
  static int held(const char* addr) { return route_is_held(addr_parse(addr)); }

  GeneralConfig saved_{};
  std::string saved_dir_;
  ScratchDir dir_{"kovroute"};
  DomainEntry domains_[1]{};
};

TEST_F(RouteTest, MaskCompletion) {
  struct Case {
    const char* text;
    const char* context;
    bool domains;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"2:999/1 2 998/3", "2:999/100", true, {"2:999/1.0@*", "2:999/2.0@*", "2:998/3.0@*"}},
      {"2 998/3 4", "2:999/100", false, {"2:999/2.0", "2:998/3.0", "2:998/4.0"}},
      // Wildcards and words with a point stay as written.
      {"2:999/* 2:999/1.5", nullptr, false, {"2:999/*", "2:999/1.5"}},
      {"*", "2:999/100", true, {"*@*"}},
      // A word with a domain keeps it; the point goes in front of it.
      {"2:999/1@fidonet 7", nullptr, true, {"2:999/1.0@fidonet", "2:999/7.0@*"}},
      // A wildcard with ':' and '/' is the context for what follows; one
      // without clears it.
      {"2:999/* 5 * 6", nullptr, false, {"2:999/*", "2:999/5.0", "*", "6.0"}},
      {"  \t ", "2:999/100", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_cfg.domain_count = c.domains ? 1 : 0;
    RouteMaskList l;
    EXPECT_EQ(route_parse_masks(c.text, &l, c.context), c.want.size());
    EXPECT_EQ(l, c.want);
  }
}

TEST_F(RouteTest, MaskWordsAndListsAreBounded) {
  RouteMaskList l{"first"};
  std::string text;
  for (int i = 0; i < 600; ++i) text += "1:1/* ";
  text += std::string(200, 'x') + "*";
  EXPECT_EQ(route_parse_masks(text.c_str(), &l, nullptr), ROUTE_MASKS_MAX - 1);
  ASSERT_EQ(l.size(), ROUTE_MASKS_MAX);
  EXPECT_EQ(l.front(), "first");
  // A word longer than a mask may be is refused, not cut; its neighbours stay.
  RouteMaskList one;
  EXPECT_EQ(route_parse_masks(("1:1/1 " + std::string(200, 'y') + "* 1:1/2").c_str(), &one, nullptr), 2u);
  EXPECT_EQ(one, (RouteMaskList{"1:1/1.0", "1:1/2.0"}));
  RouteMaskList edge;
  std::string longest = "1:1/" + std::string(ROUTE_MASK_MAX - 5, '?') + "*";
  ASSERT_EQ(longest.size(), ROUTE_MASK_MAX);
  EXPECT_EQ(route_parse_masks((longest + " " + longest + "?").c_str(), &edge, nullptr), 1u);
  EXPECT_EQ(edge, RouteMaskList{longest});
}

// Cut after its 49th character, this mask would lose its domain and route
// every node of the net; refused, it routes nothing.
TEST_F(RouteTest, OverLongMaskDoesNotWiden) {
  g_cfg.domain_count = 1;
  std::string mask = "2:999/" + std::string(ROUTE_MASK_MAX - 6, '*') + "@othernet";
  ASSERT_GT(mask.size(), ROUTE_MASK_MAX);
  ASSERT_FALSE(util_wild_match("2:999/1.0@fidonet", mask.c_str()));
  RouteMaskList cut{mask.substr(0, ROUTE_MASK_MAX) + "@*"};  // what cutting made of it
  ASSERT_TRUE(util_wild_match("2:999/1.0@fidonet", cut[0].c_str()));
  load("route-to 2:999/100 " + mask + "\n"
       "route-to 2:999/200 " + mask + " 2:999/7\n"
       "hold " + mask + "\n");
  EXPECT_EQ(routed("2:999/1@fidonet"), "-");
  EXPECT_EQ(routed("2:999/7@fidonet"), "2:999/200");
  EXPECT_EQ(held("2:999/1@fidonet"), 0);
  ASSERT_EQ(g_route_table.size(), 1u);
  EXPECT_EQ(g_route_table[0].masks, RouteMaskList{"2:999/7.0@*"});
}

TEST_F(RouteTest, BestRouteWins) {
  g_cfg.domain_count = 1;
  load("route-to 2:999/100 *\n"
       "route-to 2:999/200 2:999/*\n"
       "route-to 2:999/300 2:999/1\n"
       "route-to 2:999/400 2:999/*\n"  // same as the earlier one: it loses
       "route-to 3:1/1 3:*\n"
       "except 3:1/5\n");
  EXPECT_EQ(routed("2:999/1"), "2:999/300");
  EXPECT_EQ(routed("2:999/7"), "2:999/200");
  EXPECT_EQ(routed("1:1/1"), "2:999/100");
  EXPECT_EQ(routed("3:1/2"), "3:1/1");
  EXPECT_EQ(routed("3:1/5"), "2:999/100");  // the exception falls through
  ASSERT_EQ(g_route_table.size(), 5u);
  EXPECT_EQ(g_route_table[0].target.domain, 1);  // from the zone
  EXPECT_EQ(g_route_table[4].exceptions, RouteMaskList{"3:1/5.0@*"});
  route_free();
  EXPECT_EQ(routed("2:999/1"), "-");
}

// How closely an entry fits is decided by the masks that match the
// address; a mask that does not match counts for nothing, however much of
// the address it shares.
TEST_F(RouteTest, OnlyMatchingMasksCount) {
  struct Case {
    const char* file;
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {"route-to 2:999/500 2:999/1 *\nroute-to 2:999/200 2:999/*\n", "2:999/7", "2:999/200"},
      {"route-to 2:999/500 2:999/1 *\nroute-to 2:999/200 2:999/*\n", "2:999/1", "2:999/500"},
      {"route-to 2:999/500 2:999/1 *\nroute-to 2:999/200 2:999/*\n", "1:1/1", "2:999/500"},
      // The near miss comes second: the earlier wildcard entry keeps it.
      {"route-to 2:999/200 2:999/*\nroute-to 2:999/500 2:999/17 *\n", "2:999/7", "2:999/200"},
      // A near miss in another net against a match of the whole zone.
      {"route-to 2:1/1 2:998/7 *\nroute-to 2:2/2 2:*\n", "2:999/7", "2:2/2"},
      // An exception takes the whole entry out, whatever else matches.
      {"route-to 2:999/500 2:999/7 2:999/*\nexcept 2:999/7\nroute-to 2:999/200 *\n", "2:999/7", "2:999/200"},
      {"route-to 2:999/500 2:999/1\n", "2:999/7", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " for " + c.addr);
    load(c.file);
    EXPECT_EQ(routed(c.addr), c.want);
  }
}

TEST_F(RouteTest, HoldsAndUnholds) {
  load("hold 2:999/*\n"
       "unhold 2:999/1 2\n"
       "hold 2:999/2\n"
       "   HOLD-MAIL\n");
  EXPECT_EQ(held("2:999/5"), 1);
  EXPECT_EQ(held("2:999/1"), 0);
  EXPECT_EQ(held("2:999/2"), 1);  // the last matching entry decides
  EXPECT_EQ(held("1:1/1"), 0);
  EXPECT_EQ(g_route_hold_mail, 1);
  EXPECT_EQ(g_route_hold_files, 0);
  // The forced send run holds nothing.
  route_set_current_event(char(ROUTE_EVENT_FORCED));
  EXPECT_EQ(held("2:999/5"), 0);
  route_set_current_event(0);
  // The switches start cleared at every load.
  load("hold-files\n");
  EXPECT_EQ(g_route_hold_mail, 0);
  EXPECT_EQ(g_route_hold_files, 1);
  load("hold-mail\nhold-files\nunhold-files\n");
  EXPECT_EQ(g_route_hold_mail, 1);
  EXPECT_EQ(g_route_hold_files, 0);
  EXPECT_TRUE(g_route_table.empty());
}

TEST_F(RouteTest, EventSections) {
  const std::string file =
      "hold 1:1/1\n"
      "event A\n"
      "hold 1:1/2\n"
      "  event B\n"  // indented: not where a skipped section ends
      "hold 1:1/3\n"
      "event b\n"
      "hold 1:1/4\n"
      "event C\n"
      "hold 1:1/5\n";
  struct Case {
    char event;
    std::vector<int> held_nodes;
  };
  const Case cases[] = {
      {0, {1}},
      {'A', {1, 2}},
      {'B', {1, 4}},
      {'c', {1, 5}},
      {char(ROUTE_EVENT_FORCED), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.event));
    route_set_current_event(c.event);
    load(file);
    std::vector<int> got;
    for (const RouteEntry& e : g_route_table) got.push_back(e.masks.at(0)[4] - '0');
    EXPECT_EQ(got, c.held_nodes);
  }
}

TEST_F(RouteTest, BadLinesAreDropped) {
  load("route-to 2:999/100\n"         // no masks
       "route-to nowhere 2:*\n"       // no target
       "hold\n"
       "unhold   \n"
       "except 1:1/1\n"               // before any entry
       "event\n"                      // no letter: ignored, reading goes on
       "; hold 1:*\n"
       "hold 2:1/1\n");
  ASSERT_EQ(g_route_table.size(), 1u);
  EXPECT_EQ(g_route_table[0].type, ROUTE_HOLD);
  EXPECT_TRUE(g_route_table[0].exceptions.empty());
  // A missing file: no rules.
  ::unlink((dir_.path + "/route.kov").c_str());
  route_free();
  EXPECT_EQ(route_load(), 1);
  EXPECT_TRUE(g_route_table.empty());
}

TEST_F(RouteTest, HostileLines) {
  std::string text;
  // A line far beyond the limit: what lies past it is no line of its own.
  text += "hold 1:1/1 " + std::string(700, 'x') + " hold 9:*\n";
  // A NUL ends the line's text.
  text += std::string("hold 2:2/2") + '\0' + " 9:*\n";
  text += "unhold 2:2/3\r\n";
  text += "hold 3:3/3";  // no final line end
  load(text);
  ASSERT_EQ(g_route_table.size(), 4u);
  EXPECT_EQ(g_route_table[0].masks, RouteMaskList{"1:1/1.0"});  // the long word is refused
  EXPECT_EQ(g_route_table[1].masks, RouteMaskList{"2:2/2.0"});
  EXPECT_EQ(g_route_table[2].masks, RouteMaskList{"2:2/3.0"});
  EXPECT_EQ(g_route_table[3].masks, RouteMaskList{"3:3/3.0"});
  EXPECT_EQ(held("9:1/1"), 0);
  EXPECT_EQ(held("3:3/3"), 1);
}

TEST_F(RouteTest, AddressText) {
  EXPECT_EQ(route_addr_text(addr_parse("2:999/1")), "2:999/1.0");
  g_cfg.domain_count = 1;
  EXPECT_EQ(route_addr_text(addr_parse("2:999/1")), "2:999/1.0@");
  EXPECT_EQ(route_addr_text(addr_parse("2:999/1.4@fidonet")), "2:999/1.4@fidonet");
}

TEST_F(RouteTest, NodeByAddress) {
  FtnAddr a0[1] = {addr_parse("2:999/1")};
  FtnAddr a1[2] = {addr_parse("2:999/2"), addr_parse("2:999/1")};
  NodeRecord nodes[2];
  std::memset(nodes, 0, sizeof nodes);
  nodes[0].akas = a1;
  nodes[0].aka_count = 2;
  nodes[1].akas = a0;
  nodes[1].aka_count = 1;
  g_cfg.nodes = nodes;
  g_cfg.node_count = 2;
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/1")), &nodes[0]);  // the first one with it
  EXPECT_EQ(route_node_index_by_addr(addr_parse("2:999/2")), 0);
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/3")), nullptr);

  // Answers are remembered for the next call with the same address, but a
  // table changed in place is never answered from memory: a found node is
  // checked again, and "none" is kept only while the routes are loaded
  // (the outbound scan, when the table cannot change).
  a0[0] = addr_parse("2:999/7");
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/7")), &nodes[1]);
  a0[0] = addr_parse("2:999/8");
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/7")), nullptr);
  a0[0] = addr_parse("2:999/7");
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/7")), &nodes[1]);
  a0[0] = addr_parse("2:999/8");
  load("");
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/9")), nullptr);
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/9")), nullptr);
  route_free();
  a0[0] = addr_parse("2:999/9");
  EXPECT_EQ(route_node_by_addr(addr_parse("2:999/9")), &nodes[1]);
  g_cfg.nodes = nullptr;
  g_cfg.node_count = 0;
}

}  // namespace
