// The file-request robot's commands on one mail's context: settings go to
// a copy of a configured node, never to the node; what may not be
// answered is not.
#include "mailxport/mfreq.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"

namespace {

// A unit multiplies by 1024, so 20k is 20 * 1024 = 20480 and 2M is 2 * 1048576 = 2097152. Text
// without a digit gives 0, while a written "0" is raised to the lower bound. The row of nines
// would overflow 64 bits once multiplied and must still end at the upper bound.
TEST(MfreqSize, BytesWithUnitsHeldInBounds) {
  struct Case {
    const char* text;
    uint32_t bytes;
  } cases[] = {
      {"20k", 20480},        {"20K", 20480},         {"2M", 2097152},          {"  64000", 64000},
      {"500", MFREQ_PART_MIN}, {"0", MFREQ_PART_MIN},  {"999999999999999999k", MFREQ_PART_MAX},
      {"17m", MFREQ_PART_MAX}, {"k", 0},              {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(mdec_freq_size(c.text), c.bytes) << c.text;
}

struct MfreqRobot : ::testing::Test {
  NodeRecord node{};
  MailLink link{};
  char name[NODE_NAME_SIZE] = "Peer";
  char reply[32] = "peer@kov.test";
  MailClass cls{};
  MailDecodeCtx ctx{};
  void SetUp() override {
    std::snprintf(link.address, sizeof link.address, "peer@kov.test");
    link.part_limit = 1000;
    node.name = name;
    node.send_link = &link;
    node.link_kinds = uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT | LINK_MAIL);
    cls.node = &node;
    // The class points at the fixture's buffer, so a test changes the sender by rewriting reply in
    // place.
    cls.reply_to = reply;
    ctx.cls = &cls;
    ctx.node = &node;
    ctx.flags = MDEC_F_FREQ;
  }
  // This also runs after a test has released the context itself, so a second release must do no
  // harm.
  void TearDown() override { mdec_freq_release(&ctx); }
  // Goes through ctx.node on each call: the fixture's own link before the first setting, the
  // copy's link after it.
  MailLink* current() { return static_cast<MailLink*>(ctx.node->send_link); }
};

TEST_F(MfreqRobot, SettingsGoToACopyOfTheConfiguredNode) {
  // A line that sets nothing hands back the value passed in, here 1, and makes no copy.
  EXPECT_EQ(mdec_freq_command("help me please", &ctx, 1), 1) << "help with more words is no command";
  EXPECT_EQ(mdec_freq_command("freqhello.bin", &ctx, 1), 1);
  EXPECT_EQ(ctx.node, &node);
  EXPECT_EQ(mdec_freq_command("reply-to victim@elsewhere.test", &ctx, 1), 1) << "a stranger's address is refused";
  EXPECT_EQ(ctx.node, &node);
  // The address may differ from the sender's in letter case only, and is stored as typed.
  EXPECT_EQ(mdec_freq_command("Reply-To PEER@kov.test", &ctx, 1), MFREQ_SET);
  ASSERT_NE(ctx.node, &node);
  EXPECT_TRUE(ctx.flags & MDEC_F_TEMP_NODE);
  EXPECT_STREQ(current()->address, "PEER@kov.test");
  EXPECT_EQ(mdec_freq_command("UUENCODE", &ctx, 1), MFREQ_SET);
  EXPECT_EQ(current()->style & 0x06, 0x02);
  EXPECT_EQ(mdec_freq_command("xxencode", &ctx, 1), MFREQ_SET);
  // Each encoding must clear the bit of the one before: a leftover 0x02 would give 0x06 here.
  EXPECT_EQ(current()->style & 0x06, 0x04);
  EXPECT_EQ(mdec_freq_command("mime", &ctx, 1), MFREQ_SET);
  EXPECT_EQ(current()->style & 0x06, 0x00);
  // Plain mail is cut by lines: 20k of encoded lines.
  EXPECT_EQ(mdec_freq_command("size 20k", &ctx, 1), MFREQ_SET);
  EXPECT_EQ(current()->part_limit, 20480u / MFREQ_LINE_BYTES);
  // The configured record never changed.
  EXPECT_STREQ(link.address, "peer@kov.test");
  EXPECT_EQ(link.style, 0);
  EXPECT_EQ(link.part_limit, 1000u);
  mdec_freq_release(&ctx);
  EXPECT_EQ(ctx.node, &node);
  EXPECT_FALSE(ctx.flags & MDEC_F_TEMP_NODE);
}

TEST_F(MfreqRobot, QuitAndTheLoopGuards) {
  EXPECT_EQ(mdec_freq_command("QUIT", &ctx, 1), MFREQ_QUIT);
  // After QUIT a request is no longer carried out, though its line still counts as seen.
  EXPECT_EQ(mdec_freq_command("freq hello.bin", &ctx, MFREQ_QUIT), MFREQ_QUIT);
  EXPECT_FALSE(ctx.freq_request_seen);
  EXPECT_TRUE(ctx.freq_lines_seen);
  // No plain mailbox, or one of this system's own accounts: no answer.
  MailAccount acc{};
  std::snprintf(acc.mail_user, sizeof acc.mail_user, "robot");
  std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
  // The account list is global and acc lives on this stack, so the old list must be put back
  // before returning.
  MailAccount* saved = g_cfg.accounts;
  uint8_t saved_count = g_cfg.account_count;
  g_cfg.accounts = &acc;
  g_cfg.account_count = 1;
  for (const char* from : {"", "MAILER-DAEMON@kov.test", "Robot@Kov.Test", "a b@kov.test"}) {
    std::snprintf(reply, sizeof reply, "%s", from);
    EXPECT_TRUE(mdec_freq_guarded(&ctx)) << from;
    EXPECT_EQ(mdec_freq_command("size 20k", &ctx, 1), MFREQ_QUIT) << from;
  }
  // With the account list still in place, an ordinary sender passes again.
  std::snprintf(reply, sizeof reply, "peer@kov.test");
  EXPECT_FALSE(mdec_freq_guarded(&ctx));
  g_cfg.accounts = saved;
  g_cfg.account_count = saved_count;
}

}  // namespace
