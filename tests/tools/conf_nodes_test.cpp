// The nodes.kov module of kovconf: descriptions with every kind of node
// part build files the mailer's loader reads field-exact, dump back to the
// same description and build again to the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cipher.h"
#include "core/le.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// The node entries are compared whole with a dump, so they must stay in the form a dump gives: a
// key set to zero or false here would break the comparison. Between them the entries use each link
// kind from dir to kind5 at least once, a moved record, a deleted entry in front of one, and two
// end stubs.
const char kDescription[] = R"(
[general]
stamp = 1234567

[[node]]
name = "Alpha"
akas = ["2:5020/1.0@1", "2:5020/1.5"]
fetch_kind = "mail"
send_kind = "mail"
receipts = true
manifest_mode = 1
secure = true
node_id = 42
mft_hours = 24
receipt_hours = 48
file_box = "/var/box/alpha/"
reserved_48 = "0102"
  [node.secrets]
  encrypt = true
  scrambler = true
  packet_password = "PKT"
  crypt_key = "key0"
  session_password = "sess"
  fix_password = "fix"
  [node.stats]
  files_received = 3
  amount_sent = 9
  [node.fetch_link]
  account_mask = 3
  log_receipts = true
    [[node.fetch_link.rules]]
    test = 1
    chain = 1
    pattern = "alpha@example.org"
    [[node.fetch_link.rules]]
    kind = 3
    chain = 2
    header = "X-Mailer:"
    pattern = "Kov*"
  [node.send_link]
  encoding = 1
  dialect = 1
  ftn_auth = true
  address = "alpha@example.org"
  subject = "files"
  part_limit = 1000
  account_mask = 1

[[node]]
name = "Bravo"
akas = ["1:2/3.0"]
fetch_kind = "ftp"
send_kind = "binkp"
has_pack = true
  [node.fetch_link]
  host = "ftp.bravo.example"
  user = "fido"
  password = "secret"
  own_script = true
  check_peer_lock = true
  peer_lock_file = "lock"
  script = ["LOGIN", "GET *.*"]
  [node.send_link]
  host = "bravo.example:24554"
  hours = "ffffffffffffffffffffffff"
  domain = "fidonet"
  timeout = 60
  frame_size = 4096
  offer_nr = true
  [node.pack]
  archive_counter = 3
  archiver = 1
  bundle_limit_kb = 512
  name_template = "%s.zip"

[[node]]
stub = "moved"
deleted_before = 1
name = "Charlie"
akas = ["2:5020/3.0"]
fetch_kind = "dir"
send_kind = "ftp"
  [node.fetch_link]
  link_dir = "/srv/charlie/"
  check_semaphore = true
  sem_pattern = "/srv/charlie/*.bsy"
  busy_file = "/srv/charlie/me.bsy"
  [node.send_link]
  host = "ftp.charlie.example"
  password = "pw"
  transfer_dir = "/in/"
  store_unique = true

[[node]]
name = "Delta"
akas = ["2:5020/4.0"]
fetch_kind = "kind5"
send_kind = "dir"
  [node.fetch_link]
  data = "0a0b0c"
  [node.send_link]
  link_dir = "/srv/delta/"

[[node]]
stub = "end"

[[node]]
stub = "end"
)";

// An expectation inside a helper that returns a value can't stop the test, so a text that doesn't
// parse records a failure and gives an empty table.
toml::table parse(const std::string& text) {
  toml::parse_result r = toml::parse(text);
  EXPECT_TRUE(bool(r)) << (r ? "" : std::string(r.error().description()));
  return r ? std::move(r).table() : toml::table{};
}

std::vector<uint8_t> file(const std::string& path) {
  std::vector<uint8_t> d;
  std::string err;
  EXPECT_TRUE(conf_read_file(path, &d, &err)) << err;
  return d;
}

// The result is that of conf_nodes_build, where the tests expect 0 for success and -1 for a
// mistake, with err naming the key.
int build(const std::string& text, const std::string& dir, std::string* err) {
  return conf_nodes_build(parse(text), dir, err);
}

// Dumps nodes.kov under a root that already has a general table, because the dump checks the
// file's stamp against general.stamp. A stamp of 0 leaves the key out.
toml::table dump(const std::string& dir, uint32_t stamp) {
  toml::table root;
  toml::table g;
  if (stamp) g.insert("stamp", int64_t(stamp));
  root.insert("general", g);
  std::string err;
  EXPECT_EQ(conf_nodes_dump(dir, &root, &err), 0) << err;
  return root;
}

std::string as_text(const toml::table& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// Stands in for loading general.kov: the node loader takes the expected stamp and entry count from
// g_cfg. Since g_cfg and the node index are global, two objects of this type must not be alive at
// once, which is why the tests put the first in a block of its own.
struct LoadedNodes {
  explicit LoadedNodes(const std::string& dir, uint32_t stamp, uint16_t count) {
    // The stamp and count have to be in place before the load. The result is kept in rc because a
    // constructor can't use a fatal assertion; each test checks it before touching g_cfg.nodes.
    g_cfg = GeneralConfig{};
    g_cfg.stamp = stamp;
    g_cfg.node_count = count;
    rc = cfg_nodes_load_from(dir.c_str(), nullptr);
  }
  ~LoadedNodes() {
    // The records are freed while g_cfg still refers to them. Clearing g_cfg first would lose
    // g_cfg.nodes.
    cfg_nodes_free();
    cfg_nodes_free_tables();
    g_cfg = GeneralConfig{};
  }
  int rc;
};

TEST(ConfNodes, EveryKindOfNodeBuildsLoadsDumpsAndBuildsAgain) {
  ScratchDir d1("kovconfn"), d2("kovconfn");
  std::string err;
  ASSERT_EQ(build(kDescription, d1.path, &err), 0) << err;
  auto bytes = file(d1.file("nodes.kov"));
  // The count is a little-endian 16-bit value at byte 3, with the 32-bit stamp right behind it at
  // byte 5. It is 6 for four nodes and two end stubs; the moved stub in front of Charlie is part
  // of Charlie's entry and adds nothing.
  EXPECT_EQ(le_get16(bytes.data() + 3), 6) << "every entry counts, as in general.kov";
  EXPECT_EQ(le_get32(bytes.data() + 5), 1234567u);
  {
    // The count passed is the one in the file, 6, and not the 4 nodes that are usable afterwards.
    LoadedNodes n(d1.path, 1234567, 6);
    ASSERT_EQ(n.rc, NODES_OK);
    ASSERT_EQ(g_cfg.node_count, 4) << "the end stub lowers the count";
    NodeRecord& a = g_cfg.nodes[0];
    EXPECT_STREQ(a.name, "Alpha");
    // The domain number 1 comes from the "@1" of the first address, and point 5 from the ".5" of
    // the second.
    EXPECT_EQ(a.akas[0].domain, 1);
    EXPECT_EQ(a.akas[1].point, 5);
    EXPECT_EQ(a.flags, 0x05);
    EXPECT_EQ(a.node_id, 42u);
    // The text form of this field is hex, two digits a byte, so "0102" puts 2 at index 1.
    EXPECT_EQ(a.reserved_48[1], 2);
    EXPECT_STREQ(a.secrets->packet_password, "PKT");
    EXPECT_STREQ(a.secrets->fix_password, "fix");
    EXPECT_EQ(a.secrets->flags, 3);
    auto* mf = static_cast<MailFetchLink*>(a.fetch_link);
    ASSERT_EQ(mf->rule_count, 2);
    // The first rule has test = 1 and chain = 1 and no kind, which together pack into 0x28.
    EXPECT_EQ(mf->rules[0].flags, 0x28);
    EXPECT_STREQ(mf->rules[0].text, "alpha@example.org");
    // A rule on a named header keeps two strings in one text: the header name at the start and the
    // pattern at pattern_offset.
    EXPECT_STREQ(mf->rules[1].text + mf->rules[1].pattern_offset, "Kov*");
    EXPECT_EQ(mf->reserved, MFL_LOG_RECEIPTS);
    auto* ml = static_cast<MailLink*>(a.send_link);
    EXPECT_EQ(ml->style, 0x0a);
    EXPECT_EQ(ml->part_limit, 1000u);
    // The file box and the statistics are not members of NodeRecord. They hang off the index entry
    // with the same position as the node.
    EXPECT_STREQ(static_cast<char*>(g_node_index[0].slots[NODE_SLOT_FILE_BOX].data), "/var/box/alpha/");
    EXPECT_EQ(static_cast<NodeStats*>(g_node_index[0].slots[NODE_SLOT_STATS].data)->amount_sent, 9u);

    NodeRecord& b = g_cfg.nodes[1];
    auto* fl = static_cast<FtpLink*>(b.fetch_link);
    EXPECT_STREQ(fl->password, "secret");
    ASSERT_EQ(fl->script_count, 2);
    EXPECT_STREQ(fl->script_lines[1].text, "GET *.*");
    EXPECT_EQ(static_cast<BinkLink*>(b.send_link)->frame_size, 4096);
    // The packing settings are not there after a plain load. This call brings them in, so it has
    // to come before the slot is read.
    ASSERT_EQ(cfg_node_extra_access(1, 1), NODES_OK);
    EXPECT_STREQ(static_cast<NodePackSettings*>(g_node_index[1].slots[NODE_SLOT_PACK].data)->name_template, "%s.zip");

    NodeRecord& c = g_cfg.nodes[2];
    EXPECT_STREQ(c.name, "Charlie");
    // The loader followed the moved stub to the record, and the index remembers that it did.
    EXPECT_TRUE(g_node_index[2].via_stub);
    EXPECT_STREQ(static_cast<DirLink*>(c.fetch_link)->busy_file, "/srv/charlie/me.bsy");
    EXPECT_STREQ(static_cast<FtpLink*>(c.send_link)->password, "pw");
    EXPECT_STREQ(static_cast<FtpLink*>(c.send_link)->transfer_dir, "/in/");
    NodeRecord& dn = g_cfg.nodes[3];
    EXPECT_STREQ(dn.name, "Delta");
    EXPECT_EQ(static_cast<Kind5Link*>(dn.fetch_link)->data[2], 0x0c);
  }
  // The loaded nodes are gone by now. The dump works from the file alone, so it can show entries
  // the loader skipped.
  toml::table dumped = dump(d1.path, 1234567);
  toml::table original = parse(kDescription);
  // Array equality is deep and depends on order, so the stubs, the deleted entry and even the
  // second end stub, which lies past the point where the loader stops, must all come back in
  // place.
  EXPECT_EQ(*dumped.get("node")->as_array(), *original.get("node")->as_array())
      << as_text(dumped) << "\n---\n" << as_text(original);
  // The dumped table goes straight into the build without passing through text. Equal bytes then
  // show that the dump lost nothing the file holds.
  ASSERT_EQ(conf_nodes_build(dumped, d2.path, &err), 0) << err;
  EXPECT_EQ(file(d2.file("nodes.kov")), bytes);
}

TEST(ConfNodes, TheWholeToolKeepsBothCountsAndTheStampInStep) {
  ScratchDir d("kovconfn");
  std::string err;
  ASSERT_EQ(conf_build_text(kDescription, d.path, &err), 0) << err;
  auto general = file(d.file("general.kov"));
  ASSERT_GE(general.size(), CFG_GENERAL_SIZE);
  CipherCtx c;
  // The general record is scrambled on disk, so it must be decrypted before its count and stamp
  // can be read. The size check above keeps the decryption inside the buffer. The header of
  // nodes.kov is read as it stands.
  cipher_init(&c, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  cipher_decrypt(&c, general.data(), CFG_GENERAL_SIZE);
  cipher_free(&c);
  auto nodes = file(d.file("nodes.kov"));
  // The entry count is at byte 3 in both files, but the stamp is at byte 269 of the general record
  // and at byte 5 of nodes.kov.
  EXPECT_EQ(le_get16(general.data() + 3), le_get16(nodes.data() + 3));
  EXPECT_EQ(le_get32(general.data() + 269), le_get32(nodes.data() + 5));
  std::string out;
  // Naming a file limits the dump to it. The text is parsed again because the comparison is
  // between tables and not between spellings.
  ASSERT_EQ(conf_dump(d.path, "nodes.kov", &out, &err), 0) << err;
  toml::table again = parse(out);
  EXPECT_EQ(*again.get("node")->as_array(), *parse(kDescription).get("node")->as_array());
}

TEST(ConfNodes, AFileTheMailerWroteBackDumpsToAnEquivalentDescription) {
  ScratchDir d1("kovconfn"), d2("kovconfn");
  std::string err;
  ASSERT_EQ(build(kDescription, d1.path, &err), 0) << err;
  {
    LoadedNodes n(d1.path, 1234567, 6);
    ASSERT_EQ(n.rc, NODES_OK);
    // Alpha's fetch link and secrets go to the end of the file; Alpha's
    // record moves behind a stub.
    static_cast<MailFetchLink*>(g_cfg.nodes[0].fetch_link)->account_mask = 7;
    // The field was changed directly in memory, so the test has to mark the change itself: the
    // slot flag tells which part is to be written, and g_nodes_dirty that there is something to
    // write.
    g_node_index[0].slots[NODE_SLOT_FETCH].flags |= NODE_SLOT_CHANGED;
    g_nodes_dirty = 1;
    ASSERT_EQ(cfg_nodes_flush(), NODES_OK);
  }
  toml::table dumped = dump(d1.path, 1234567);
  const toml::table* alpha = dumped.get("node")->as_array()->get(0)->as_table();
  ASSERT_NE(alpha, nullptr);
  // Alpha had no stub key in the description, so its presence here shows that the record really
  // moved.
  EXPECT_EQ(alpha->at_path("stub").value_or(std::string()), "moved");
  EXPECT_EQ(alpha->at_path("fetch_link.account_mask").value_or(int64_t(0)), 7);
  // The secrets were rewritten along with the link, and must still come out readable from their
  // new place.
  EXPECT_EQ(alpha->at_path("secrets.crypt_key").value_or(std::string()), "key0");
  ASSERT_EQ(conf_nodes_build(dumped, d2.path, &err), 0) << err;
  // The rebuilt file still has six entries, the moved stub again being part of Alpha's.
  LoadedNodes n(d2.path, 1234567, 6);
  ASSERT_EQ(n.rc, NODES_OK);
  ASSERT_EQ(g_cfg.node_count, 4);
  EXPECT_STREQ(g_cfg.nodes[0].name, "Alpha");
  EXPECT_EQ(static_cast<MailFetchLink*>(g_cfg.nodes[0].fetch_link)->account_mask, 7u);
  EXPECT_STREQ(g_cfg.nodes[3].name, "Delta");
}

// Each text holds one mistake, and the expected error is a leading part of the message or a piece
// of it, so the wording after it is free to change. Entries and list elements are numbered from 1
// in these messages.
TEST(ConfNodes, MistakesAreErrorsThatNameTheKey) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[[node]]\ncolour = 1\n", "node[1].colour: unknown key"},
      {"[[node]]\nmft_hours = 300\n", "node[1].mft_hours: 300 is out of range"},
      {"[[node]]\nfetch_kind = \"pigeon\"\n", "node[1].fetch_kind: expected one of"},
      {"[[node]]\nfile_offset = 9\n", "node[1].file_offset: computed"},
      {"[[node]]\naka_count = 1\n", "node[1].aka_count: computed"},
      {"[[node]]\nakas = [\"2:5020\"]\n", "node[1].akas[1]: expected an address"},
      {"[[node]]\n[node.fetch_link]\nhost = \"x\"\n", "node[1].fetch_link: link kind 0 has no link record"},
      {"[[node]]\nsend_kind = \"binkp\"\n[node.send_link]\nport = 1\n", "node[1].send_link.port: unknown key"},
      {"[[node]]\nsend_kind = \"binkp\"\n[node.send_link]\ntimeout = 256\n", "node[1].send_link.timeout: 256"},
      {"[[node]]\nfetch_kind = \"ftp\"\n[node.fetch_link]\nscript = [\"X\"]\n",
       "node[1].fetch_link.script: script lines need own_script = true"},
      {"[[node]]\nfetch_kind = \"ftp\"\n[node.fetch_link]\nown_script = true\nscript_count = 1\n",
       "node[1].fetch_link.script_count: computed"},
      {"[[node]]\nfetch_kind = \"ftp\"\n[node.fetch_link]\npassword = \"123456789012345678901234567890\"\n",
       "node[1].fetch_link.password: text longer than 29 bytes"},
      {"[[node]]\nfetch_kind = \"mail\"\n[node.fetch_link]\nrule_count = 1\n", "node[1].fetch_link.rule_count: computed"},
      {"[[node]]\nfetch_kind = \"mail\"\n[[node.fetch_link.rules]]\nkind = 3\ntext = \"x\"\n",
       "node[1].fetch_link.rules[1].text: a rule on a named header"},
      {"[[node]]\nfetch_kind = \"mail\"\n[[node.fetch_link.rules]]\nheader = \"X:\"\n",
       "node[1].fetch_link.rules[1].header: only a rule of kind 3"},
      {"[[node]]\n[node.secrets]\nlength = 4\n", "node[1].secrets.length: computed"},
      {"[[node]]\n[node.secrets]\nfix_password = \"a\\u0001b\"\n", "node[1].secrets.fix_password: the byte 0x01"},
      {"[[node]]\n[node.stats]\nfiles_sent = -1\n", "node[1].stats.files_sent: -1 is out of range"},
      {"[[node]]\nname = \"two\\nlines\"\n", "node[1].name: text holds a NUL or line feed"},
      {"[[node]]\nstub = \"gone\"\n", "node[1].stub: expected \"moved\" or \"end\""},
      {"[[node]]\nstub = \"end\"\n[[node]]\nname = \"late\"\n", "node[2]: follows an entry with stub = \"end\""},
      {"[[node]]\nstub = \"end\"\nname = \"x\"\n", "node[1]: an entry with stub = \"end\" takes no other keys"},
      {"node = 3\n", "node: expected an array of tables"},
  };
  for (auto& c : cases) {
    ScratchDir d("kovconfn");
    std::string err;
    EXPECT_EQ(build(c.text, d.path, &err), -1) << c.text;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.text << "\n gave: " << err;
  }
  // Secrets longer than the one-byte length.
  ScratchDir d("kovconfn");
  std::string err, big(200, 'x');
  // Each text is stored with its terminator, the two that are missing included: 201 + 201 + 1 + 1
  // = 404 bytes, well over the 255 that one byte can hold.
  EXPECT_EQ(build("[[node]]\n[node.secrets]\ncrypt_key = \"" + big + "\"\nfix_password = \"" + big + "\"\n", d.path,
                  &err),
            -1);
  EXPECT_NE(err.find("node[1].secrets: the four texts take 404 bytes"), std::string::npos) << err;
}

// Every dialect with every encoding: only the pairs whose mails the
// receiving side reads are built; the others are refused naming the keys.
TEST(ConfNodes, MailPairsTheReceiverCannotReadAreRefused) {
  struct Pair {
    int dialect;
    const char* encoding;  // the send_link line that picks it
    bool readable;
  };
  // The base85 column sets no encoding, so encoding stays at its default there.
  const char* const kEnc[] = {"encoding = 0", "encoding = 1", "encoding = 2", "encoding = 3", "base85 = true"};
  // Rows: plain, SEAT, FIDS, ALLFIX, TransX, 5, 6, 7; columns as kEnc.
  const bool kReadable[8][5] = {
      {true, true, true, false, true},     {true, true, true, false, true},   {true, true, true, false, true},
      {false, true, false, false, false},  {false, false, false, true, false}, {false, false, false, false, false},
      {false, false, false, false, false}, {false, false, false, false, false},
  };
  for (int dialect = 0; dialect < 8; ++dialect) {
    for (int e = 0; e < 5; ++e) {
      std::string text = "[[node]]\nsend_kind = \"mail\"\n[node.send_link]\ndialect = " + std::to_string(dialect) +
                         "\n" + kEnc[e] + "\n";
      SCOPED_TRACE(text);
      ScratchDir d("kovconfn");
      std::string err;
      int r = build(text, d.path, &err);
      if (kReadable[dialect][e]) {
        EXPECT_EQ(r, 0) << err;
        continue;
      }
      EXPECT_EQ(r, -1);
      EXPECT_NE(err.find("node[1].send_link.dialect = " + std::to_string(dialect)), std::string::npos) << err;
      // From dialect 5 on no encoding would help, so the message only has to name the dialect.
      // Below that the pair is at fault, and the message must also name the other key, which is
      // base85 in the last column.
      if (dialect < 5) {
        EXPECT_NE(err.find(e == 4 ? "node[1].send_link.base85" : "node[1].send_link.encoding"), std::string::npos)
            << err;
      }
    }
  }
}

TEST(ConfNodes, DumpRefusesWhatTheDescriptionCannotHold) {
  ScratchDir d("kovconfn");
  std::string err;
  ASSERT_EQ(build("[general]\nstamp = 5\n[[node]]\nname = \"n\"\n", d.path, &err), 0) << err;
  toml::table root;
  // The file was built with stamp 5, so a root that says 6 describes another state of the
  // configuration, and the dump must refuse to mix the two.
  root.insert("general", toml::table{{"stamp", 6}});
  EXPECT_EQ(conf_nodes_dump(d.path, &root, &err), -1);
  EXPECT_NE(err.find("change stamp 5 differs"), std::string::npos) << err;
  auto b = file(d.file("nodes.kov"));
  // The node has nothing but a name, so the name is the last thing in the file and the cut takes
  // its terminator.
  b.resize(b.size() - 1);  // the name's end is gone
  ASSERT_TRUE(conf_write_file(d.file("nodes.kov"), b, &err)) << err;
  toml::table ok_root;
  ok_root.insert("general", toml::table{{"stamp", 5}});
  EXPECT_EQ(conf_nodes_dump(d.path, &ok_root, &err), -1);
  EXPECT_NE(err.find("name has no end"), std::string::npos) << err;
  toml::table none;
  ScratchDir empty("kovconfn");
  // A directory without nodes.kov gives 1, which callers can tell from the -1 of a file that can't
  // be dumped.
  EXPECT_EQ(conf_nodes_dump(empty.path, &none, &err), 1);
}

}  // namespace
