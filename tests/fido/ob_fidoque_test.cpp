// fidoque.dat: entries as queue calls, taken entries rewritten as done
// after sending, request lists, the version word, and the attach writer
// read back both by the import and by the layout's byte offsets.
#include "fido/ob_fidoque.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fio.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/mailer_queues.h"
#include "tests/support/ob_fake_queue.h"

namespace {

using obfake::get_file;
using obfake::put_file;

class FidoqueTest : public obfake::QueueFileTest {
 protected:
  std::string queue() const { return dir.file("out") + "/fidoque.dat"; }
};

TEST_F(FidoqueTest, TableMatchesTheLayout) {
  EXPECT_EQ(rec_table_check(g_fq_entry_table), "");
  EXPECT_EQ(g_fq_entry_table.size, 128u);
}

// Three entries: a mail bundle (truncated after sending), a held file with
// two names, and an entry flagged done. The two taken become empty
// entries flagged 0x41 once sent; nothing else in the file changes.
TEST_F(FidoqueTest, EntriesQueuedAndTakenOnesRewrittenAsDone) {
  std::string bundle = payload("0000fffe.mo1"), a = payload("a.txt"), b = payload("b.txt");
  std::string e1 = mq::fq_entry(bundle, "2:5020/200", 0x4);
  std::string e2 = mq::fq_entry(a + " " + b, "2:5020/201.3", 0x8);
  std::string e3 = mq::fq_entry(payload("old.txt"), "2:5020/202", 0x41);
  std::string before = mq::fq_version() + e1 + e2 + e3;
  put_file(queue(), before);

  ob_fidoque_import();
  auto& r = rec();
  ASSERT_EQ(r.adds.size(), 3u);
  EXPECT_EQ(r.adds[0].names, bundle);
  EXPECT_EQ(r.adds[0].flags, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_TRUNCATE);
  EXPECT_EQ(r.adds[1].names, a);
  EXPECT_EQ(r.adds[1].flags, Q_ADD_HOLD | Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR);
  EXPECT_EQ(r.adds[1].addr.point, 3);
  EXPECT_EQ(r.adds[2].names, b);
  EXPECT_TRUE(r.adds[2].by_queue) << "the second name goes to the queue of the first";
  ASSERT_EQ(r.actions.size(), 3u) << "one mark per queued name";
  for (const auto& act : r.actions) {
    EXPECT_EQ(act.kind, QA_WRITE);
    EXPECT_EQ(act.data.size(), 128u);
    EXPECT_EQ(act.data, std::string(105, '\0') + std::string("\x41\x00", 2) + std::string(21, '\0'));
  }
  EXPECT_EQ(r.actions[0].offset, 2u);
  EXPECT_EQ(r.actions[1].offset, 130u);

  r.run_actions();
  std::string after = get_file(queue());
  EXPECT_TRUE(mq::only_in(mq::changed_bytes(before, after), {{2, 258}})) << mq::hex_diff(before, after);
  EXPECT_EQ(after.substr(2, 128), std::string(105, '\0') + std::string("\x41\x00", 2) + std::string(21, '\0'));
  EXPECT_EQ(mq::get16(after, 130 + mq::kFqFlags) & 0x41, 0x41);
  EXPECT_EQ(after.substr(258), e3);

  obfake::Install again;
  ob_fidoque_import();
  EXPECT_TRUE(again.rec.adds.empty()) << "done entries are not queued again";
}

// The mark of an entry with two names waits for both: one sent is not
// enough.
TEST_F(FidoqueTest, EntryWithTwoNamesIsMarkedWhenBothWereSent) {
  std::string a = payload("a.txt"), b = payload("b.txt");
  std::string before = mq::fq_version() + mq::fq_entry(a + " " + b, "2:5020/200", 0);
  put_file(queue(), before);
  ob_fidoque_import();
  ASSERT_EQ(rec().actions.size(), 2u);
  obfake::Recorder first;
  first.actions = {rec().actions[0]};
  first.run_actions();
  EXPECT_EQ(get_file(queue()), before);
  obfake::Recorder second;
  second.actions = {rec().actions[1]};
  second.run_actions();
  EXPECT_EQ(mq::get16(get_file(queue()), 2 + mq::kFqFlags), 0x41);
}

TEST_F(FidoqueTest, RequestListsAreSentLineByLine) {
  std::string list = dir.file("files") + "/req.lst";
  put_file(list, "FILES\nNODELIST !pw\n\n");
  put_file(queue(), mq::fq_version() + mq::fq_entry(list, "2:5020/200", 0x2) +
                        mq::fq_entry(list, "2:5020/201", 0x2 | 0x400));
  ob_fidoque_import();
  auto& r = rec();
  ASSERT_EQ(r.requests.size(), 2u) << "the list flagged 0x400 is not sent";
  EXPECT_EQ(r.requests[0].text, "FILES");
  EXPECT_EQ(r.requests[1].text, "NODELIST !pw");
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].kind, QA_DELETE);
  EXPECT_EQ(r.actions[0].path, list);
  EXPECT_EQ(r.actions[1].kind, QA_WRITE);

  obfake::Install fresh;
  g_cfg.foreign_freqs = false;
  ob_fidoque_import();
  EXPECT_TRUE(fresh.rec.requests.empty());
}

TEST_F(FidoqueTest, VersionAndDamage) {
  std::string f = payload("f.txt");
  struct Case {
    std::string bytes;
    size_t queued;
    const char* msg;
  } cases[] = {
      {mq::fq_version(2) + mq::fq_entry(f, "2:5020/200", 0), 0, "[11:404]"},
      {"\x03", 0, "[11:404]"},
      {mq::fq_version() + mq::fq_entry(f, "2:5020/200", 0) + std::string(100, 'x'), 1, "[11:880]"},
      {mq::fq_version() + mq::fq_entry(std::string(80, 'n'), "2:5020/200", 0) + mq::fq_entry(f, "2:5020/201", 0), 1,
       "[11:881]"},
      {mq::fq_version() + mq::fq_entry(f, "nowhere", 0), 0, "[11:881]"},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    log_close();
    put_file(dir.file("kov.log"), "");
    put_file(queue(), c.bytes);
    ob_fidoque_import();
    EXPECT_EQ(fresh.rec.queued().size(), c.queued) << c.msg;
    EXPECT_NE(log_text().find(c.msg), std::string::npos) << c.msg;
  }
  obfake::Install fresh;
  put_file(queue(), "");
  ob_fidoque_import();
  EXPECT_TRUE(fresh.rec.adds.empty());
  EXPECT_EQ(log_text().find("[11:404]"), std::string::npos) << "an empty file is no damage";
}

// The writer's entry, read by the layout's offsets and by the import; a
// new file gets its version word first.
TEST_F(FidoqueTest, AttachWriterReadBack) {
  std::string pkt = payload("0000abcd.pkt");
  ASSERT_EQ(ob_fidoque_attach(pkt.c_str(), FtnAddr{0, 2, 5020, 200, 4}), 1);
  std::string bytes = get_file(queue());
  ASSERT_EQ(bytes.size(), 2u + 128u);
  EXPECT_EQ(mq::get16(bytes, 0), 3);
  EXPECT_EQ(bytes.substr(2, 80), pkt + std::string(80 - pkt.size(), '\0'));
  EXPECT_EQ(bytes.substr(82, 25), std::string("2:5020/200.4") + std::string(13, '\0'));
  EXPECT_EQ(mq::get16(bytes, 2 + 105), 0xA4);
  EXPECT_EQ(bytes.substr(2 + 107), std::string(21, '\0'));

  ASSERT_EQ(ob_fidoque_attach(pkt.c_str(), FtnAddr{0, 2, 5020, 201, 0}), 1);
  EXPECT_EQ(get_file(queue()).size(), 2u + 256u);
  ob_fidoque_import();
  ASSERT_EQ(rec().adds.size(), 2u);
  EXPECT_EQ(rec().adds[0].names, pkt);
  EXPECT_EQ(rec().adds[0].addr.point, 4);
  EXPECT_EQ(rec().adds[0].flags, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  EXPECT_EQ(rec().adds[1].addr.node, 201);
}

TEST_F(FidoqueTest, AttachWriterRefuses) {
  std::string longname = "/" + std::string(79, 'x');
  EXPECT_EQ(ob_fidoque_attach(longname.c_str(), FtnAddr{0, 2, 5020, 200, 0}), 0);
  EXPECT_EQ(ob_fidoque_attach("/a b", FtnAddr{0, 2, 5020, 200, 0}), 0) << "a blank splits the name";
  EXPECT_FALSE(obfake::file_exists(queue()));
  // A torn entry at the end: nothing is appended behind it.
  std::string torn = mq::fq_version() + std::string(100, 'x');
  put_file(queue(), torn);
  EXPECT_EQ(ob_fidoque_attach("/files/x", FtnAddr{0, 2, 5020, 200, 0}), 0);
  EXPECT_EQ(get_file(queue()), torn);
  EXPECT_NE(log_text().find("[11:884]"), std::string::npos);
}

// The writer waits for the lock on the first byte and gives up in the
// end, leaving the file as it was.
TEST_F(FidoqueTest, AttachWriterWaitsForTheLock) {
  put_file(queue(), mq::fq_version());
  FileHandle* other = fio_open(queue().c_str(), "+Cs");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(fio_lock(other, 0, 1), 0);
  EXPECT_EQ(ob_fidoque_attach("/files/x", FtnAddr{0, 2, 5020, 200, 0}), 0);
  EXPECT_EQ(get_file(queue()), mq::fq_version());
  EXPECT_NE(log_text().find("[11:429]"), std::string::npos);
  fio_unlock(other, 0, 1);
  EXPECT_EQ(ob_fidoque_attach("/files/x", FtnAddr{0, 2, 5020, 200, 0}), 1);
  fio_close(other);
}

}  // namespace
