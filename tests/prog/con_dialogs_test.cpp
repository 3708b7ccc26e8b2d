// What the console's dialogs show and do, apart from the screen: the event
// line, the history viewer's lines and sizes, the queue viewer's lines and
// flag names, what the mask prompt marks, and the servers menu.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/stats.h"
#include "core/sys_state.h"
#include "fido/q_store.h"
#include "prog/cli.h"
#include "prog/con_events.h"
#include "prog/con_history.h"
#include "prog/con_mask.h"
#include "prog/con_queue.h"
#include "prog/con_servers.h"
#include "services/mcfg.h"
#include "tests/support/main_texts.h"
#include "tests/support/scratch.h"

namespace {

TEST(ConHistory, SizesAsTheViewerShowsThem) {
  // The expected texts follow from dividing by 1024 while the value is above 2048. 3000000 becomes
  // 2929 and then 2, giving 2M, whereas 2048M is not above the limit and stays. 4294967295 goes
  // through 4194303 and 4095 to 3, a third division for which no unit letter is shown.
  struct {
    uint32_t bytes;
    const char* want;
  } cases[] = {{0, "-"},       {1, "1b"},           {2048, "2048b"},     {2049, "2k"},
               {3000000, "2M"}, {2048u << 20, "2048M"}, {4294967295u, "3"}};
  for (auto& c : cases) EXPECT_EQ(con_history_size(c.bytes), c.want) << c.bytes;
}

struct HistoryFile {
  // Must stay declared before path, whose initializer uses it.
  ScratchDir dir{"kovhv"};
  std::string path = dir.file("out.his");
  // Writes a header record, then the given records, then extra_bytes of filler that stands for a
  // record cut short. The filler has to be smaller than one record, or it would be read as one.
  void write(const std::vector<HistoryRecord>& records, size_t extra_bytes = 0) {
    std::ofstream out(path, std::ios::binary);
    HistoryRecord header{};
    header.year = 2024;
    header.mark = 1;
    std::vector<HistoryRecord> all{header};
    all.insert(all.end(), records.begin(), records.end());
    for (const HistoryRecord& r : all) {
      uint8_t raw[HISTORY_RECORD_SIZE] = {};
      stats_history_encode(r, raw);
      out.write(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    out << std::string(extra_bytes, 'x');
  }
};

// Date, zone and net are fixed, so the lines differ just in writer, node, sizes and duration. The
// address becomes 2:5020/node.
HistoryRecord session(uint8_t writer, uint16_t node, uint32_t in, uint32_t out, uint16_t secs) {
  HistoryRecord r{};
  r.year = 2024;
  r.month = 3;
  r.day = 7;
  r.hour = 9;
  r.minute = 5;
  r.second = 2;
  r.zone = 2;
  r.net = 5020;
  r.node = node;
  r.mark = 1;
  r.writer_byte = writer;
  r.bytes_received = in;
  r.bytes_sent = out;
  r.duration = secs;
  return r;
}

TEST(ConHistory, BinaryRecordsWithoutTheHeaderAndWithoutAPartialRecord) {
  HistoryFile f;
  f.write({});
  std::vector<std::string> lines;
  ASSERT_TRUE(con_history_lines(f.path.c_str(), false, 0, &lines));
  EXPECT_TRUE(lines.empty()) << "a file with only its header lists nothing";

  f.write({session(1, 100, 2049, 0, 125), session(7, 200, 0, 3000000, 3)}, 50);
  ASSERT_TRUE(con_history_lines(f.path.c_str(), false, 0, &lines));
  ASSERT_EQ(lines.size(), 2u) << "the 50 bytes at the end are no record";
  // Received comes before sent, a zero size shows as a dash, and 125 seconds become 2:05.
  EXPECT_EQ(lines[0], "03-07-24 09:05:02    1  2:5020/100.0                2k      -      2:05");
  EXPECT_EQ(lines[1], "03-07-24 09:05:02    7  2:5020/200.0                -       2M     0:03");
  // The third argument filters by writer byte, with 0 meaning no filter. Getting one line after
  // the earlier two also shows that the call empties the vector first.
  ASSERT_TRUE(con_history_lines(f.path.c_str(), false, 7, &lines));
  ASSERT_EQ(lines.size(), 1u) << "the binkp listener's viewer shows its own sessions";
  EXPECT_NE(lines[0].find("2:5020/200.0"), std::string::npos);
  EXPECT_FALSE(con_history_lines(f.dir.file("missing").c_str(), false, 0, &lines));
}

TEST(ConHistory, TextLinesAreCutAndCleaned) {
  HistoryFile f;
  // Both streams of this test's text end with the statement, so the file is closed before it is
  // read. The lines cover a CR LF ending, a line over the width of 76 and an escape character.
  std::ofstream(f.path) << "short line\r\n" << std::string(100, 'a') << "\n" << "peer\x1b[2Jtext\n";
  std::vector<std::string> lines;
  ASSERT_TRUE(con_history_lines(f.path.c_str(), true, 0, &lines));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "short line");
  EXPECT_EQ(lines[1], std::string(76, 'a'));
  EXPECT_EQ(lines[2], "peer.[2Jtext") << "no byte of a file reaches the terminal as a control code";
}

// A line longer than the 256-byte read buffer is read in pieces that fit
// it (255 characters and the NUL), each a line of its own.
TEST(ConHistory, ALineLongerThanTheBufferIsReadInPiecesThatFit) {
  HistoryFile f;
  std::ofstream(f.path) << std::string(300, 'b') << "\n";
  std::vector<std::string> lines;
  ASSERT_TRUE(con_history_lines(f.path.c_str(), true, 0, &lines));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(76, 'b'));
  // 300 characters less the 255 of the first piece leave 45, which is below the cut at 76. The
  // rest of the first piece is dropped, not carried over.
  EXPECT_EQ(lines[1], std::string(45, 'b'));
}

TEST(ConHistory, AHugeFileKeepsOnlyTheNewestLines) {
  HistoryFile f;
  {
    std::ofstream out(f.path);
    for (size_t i = 0; i < CON_HISTORY_MAX + 10; ++i) out << "line " << i << "\n";
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(con_history_lines(f.path.c_str(), true, 0, &lines));
  ASSERT_EQ(lines.size(), CON_HISTORY_MAX);
  EXPECT_EQ(lines.front(), "line 10");
  EXPECT_EQ(lines.back(), "line " + std::to_string(CON_HISTORY_MAX + 9));
}

TEST(ConEvents, OneLinePerEvent) {
  MainTexts texts;
  ASSERT_TRUE(texts.ok);
  EventRecord e{};
  e.letter = 'A';
  // Bit 0 is Sunday and bit 6 Saturday: 0x3E sets bits 1 to 5, and the 0x41 used below leaves just
  // the two weekend days.
  e.day_mask = 0x3E;  // Monday to Friday
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 8;
  // Lets mktime work out daylight saving itself, so the event shows as 08:00:00 whatever the local
  // time zone. Years count from 1900 and months from 0, hence 124 and 2 for March 2024.
  tm.tm_isdst = -1;
  e.next_run = uint32_t(mktime(&tm));
  std::snprintf(e.text, sizeof e.text, "-f b -s");
  EXPECT_EQ(con_event_line(e), " A  -MTWTF-      on    08:00:00 03/07/24  -f b -s                       ");
  e.flags |= EVT_DISABLED;
  e.day_mask = 0x41;
  EXPECT_EQ(con_event_line(e).substr(0, 24), " A  S-----S     off    0");
}

TEST(ConQueue, FlagNamesLeaveOutWhatDoesNotFit) {
  MainTexts texts;
  ASSERT_TRUE(texts.ok);
  EXPECT_EQ(con_queue_flag_names(QF_SENT | QF_DELETE, true), "sent, delete");
  EXPECT_EQ(con_queue_flag_names(QF_SENT | QF_DELETE, false), "sent") << "bits 8-12 name QueueFile flags only";
  EXPECT_EQ(con_queue_flag_names(0x1 | 0x80, true), "") << "bits 0 and 7 have no name";
  // Sets bits 1-6 and 8-12, that is, all the named flags at once, which is more text than the 79
  // characters allowed.
  std::string all = con_queue_flag_names(0x1F7E, true);
  EXPECT_LE(all.size(), 79u);
  EXPECT_EQ(all, "receipt, untracked, sent, resend, acked, text, delete, truncate, hold, bundle")
      << "\", packet\" would make it 84 characters";
  // 0x800 is bundle. Without it packet fits, so a name that is too long is skipped rather than
  // ending the list.
  EXPECT_EQ(con_queue_flag_names(0x1F7E & ~0x800, true),
            "receipt, untracked, sent, resend, acked, text, delete, truncate, hold, packet")
      << "a shorter name after one left out still fits";
}

// A node table of three nodes and a queue list over them.
struct MarkFixture : ::testing::Test {
  NodeRecord nodes[3]{};
  // One vector per node, because node 0 has two addresses. They are filled before the node records
  // take pointers to their data.
  std::vector<FtnAddr> addrs[3];
  MailFetchLink mail{};
  FtnAddr own[1];
  QueueNode q[4]{};
  // Parallel to q: entry i is the index record of queue i.
  QueueIndexRecord idx[4]{};
  uint32_t accounts = 0;
  void SetUp() override {
    addrs[0] = {addr_parse("2:5020/1"), addr_parse("2:999/7")};
    addrs[1] = {addr_parse("2:999/8")};
    addrs[2] = {addr_parse("1:1/1")};
    for (int i = 0; i < 3; ++i) {
      nodes[i].akas = addrs[i].data();
      nodes[i].aka_count = uint8_t(addrs[i].size());
    }
    mail.account_mask = 0x6;
    // Mail is set for fetching alone, which is the direction that brings accounts into a poll.
    nodes[1].link_kinds = uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
    nodes[1].fetch_link = &mail;
    g_cfg.nodes = nodes;
    g_cfg.node_count = 3;
    // The same address as node 2, which turns the fourth queue into one addressed to this system.
    own[0] = addr_parse("1:1/1");
    g_cfg.akas = own;
    g_cfg.aka_count = 1;
    // Queues: node 0, node 1 (finished), node 1 in use, node 2 (an own
    // address).
    NodeRecord* dest[4] = {&nodes[0], &nodes[1], &nodes[1], &nodes[2]};
    uint16_t flags[4] = {0, QN_FINISHED, QN_IN_USE, 0};
    for (int i = 0; i < 4; ++i) {
      q[i].node = dest[i];
      q[i].flags = uint16_t(flags[i] | QN_INDEXED);
      q[i].index = &idx[i];
      q[i].number = uint32_t(i + 1);
      q[i].next = i < 3 ? &q[i + 1] : nullptr;
    }
    g_queue_list = &q[0];
  }
  // The globals point into the fixture object, so they are cleared before it is destroyed and the
  // next test starts.
  void TearDown() override {
    g_queue_list = nullptr;
    g_cfg.nodes = nullptr;
    g_cfg.node_count = 0;
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
    g_run_flags = 0;
  }
  // Returns the whole flag bytes, so a comparison also catches a bit set by mistake beside the
  // expected mark.
  std::vector<uint8_t> flags() const {
    std::vector<uint8_t> f;
    for (const NodeRecord& n : nodes) f.push_back(n.flags);
    return f;
  }
};

TEST_F(MarkFixture, PollMasksMarkNodesOnceAndTheirAccounts) {
  ASSERT_TRUE(con_mask_apply(CON_MASK_POLL, "2:999/*", &accounts));
  EXPECT_EQ(flags(), (std::vector<uint8_t>{NODE_SELECTED_POLL, NODE_SELECTED_POLL, 0}))
      << "node 0 by its second address";
  EXPECT_EQ(accounts, 0x6u) << "the mail node brings its accounts";
  EXPECT_EQ(g_run_flags, 0x2u);
  // Just the node marks are reset here. accounts still holds 0x6 and g_run_flags 0x2, so the zeros
  // below show that a call without a match clears both itself.
  for (NodeRecord& n : nodes) n.flags = 0;
  EXPECT_FALSE(con_mask_apply(CON_MASK_POLL, "3:*", &accounts));
  EXPECT_EQ(accounts, 0u);
  EXPECT_EQ(g_run_flags, 0u);
}

TEST_F(MarkFixture, SendMasksSkipFinishedBusyAndOwnQueues) {
  // A space separates the masks. The second one matches node 2, but its queue goes to an own
  // address and is not marked.
  ASSERT_TRUE(con_mask_apply(CON_MASK_SEND, "2:5020/1 1:*", &accounts));
  EXPECT_EQ(flags(), (std::vector<uint8_t>{NODE_SELECTED_SEND, 0, 0}));
  EXPECT_EQ(g_run_flags, 0x1u);
  for (NodeRecord& n : nodes) n.flags = 0;
  EXPECT_FALSE(con_mask_apply(CON_MASK_SEND, "2:999/8", &accounts))
      << "node 1's queues are finished or in use";
  EXPECT_EQ(flags(), (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(MarkFixture, TheQueueViewerCopiesAndShowsTheList) {
  MainTexts texts;
  idx[0].files = 3;
  idx[0].acked = 1;
  std::vector<ConQueueCopy> copies = con_queue_snapshot();
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[1].node.next, nullptr) << "no pointer into the live list";
  EXPECT_EQ(con_queue_line(copies[0]), "send   rq      2:5020/1                                         3    1");
  EXPECT_NE(con_queue_line(copies[1]).find("done"), std::string::npos);
  // A shared queue has no single destination node; the line must then show a label instead of
  // following the null pointer. A new snapshot is taken because the earlier copies do not see the
  // change.
  q[0].node = nullptr;
  q[0].flags |= QN_SHARED;
  EXPECT_NE(con_queue_line(con_queue_snapshot()[0]).find("(shared encoding)"), std::string::npos);
}

TEST(ConServers, WhatTheMailManagerIsAskedFor) {
  ServerSwitches sw{};
  sw.flags = SRV_SMTP | SRV_POP3 | SRV_FINGER;
  // The SMTP server runs and is chosen: it stops, POP3 and finger stay.
  EXPECT_EQ(con_servers_mail_set(sw, 3, false), unsigned(MCFG_RUN_POP3 | MCFG_RUN_FINGER));
  sw.flags = SRV_SMTP;
  // POP3 is not switched on but was chosen while stopped: it starts.
  EXPECT_EQ(con_servers_mail_set(sw, 4, true), unsigned(MCFG_RUN_SMTP | MCFG_RUN_POP3));
}

TEST(ConServers, TheMenuListsTheSwitchedOnServersInItsOrder) {
  MainTexts texts;
  ServerSwitches sw{};
  sw.flags = SRV_IDENT | SRV_BINKP | SRV_FINGER;
  g_bink_srv_stopped = 0;
  g_identd_stopped = 1;
  g_finger_state = SRV_STATE_RUNNING;
  // The numbers 1, 2 and 5 are binkp, ident and finger. 3 and 4 are left out because SMTP and POP3
  // are not switched on, yet the remaining items keep their own numbers.
  std::vector<ConServerItem> items = con_servers_items(sw);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, 1);
  EXPECT_FALSE(items[0].stopped);
  EXPECT_EQ(items[1].kind, 2);
  EXPECT_TRUE(items[1].stopped);
  EXPECT_EQ(items[2].kind, 5);
  EXPECT_NE(items[0].text.find("running"), std::string::npos);
  EXPECT_NE(items[1].text.find("stopped"), std::string::npos);
  // This global outlives the test, so it is left in the stopped state for whatever runs next.
  g_bink_srv_stopped = 1;
}

}  // namespace
