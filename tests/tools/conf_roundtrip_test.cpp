// A description with every kind of record builds, the mailer's loaders
// read it back field for field, it dumps back to the same description, and
// that builds again to identical bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/lang.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// {S} stands for the scratch directory. The text is in the form a dump
// gives (zero values left out), so that the dump compares equal to it.
const char kDescription[] = R"(
[general]
sysop_name = "Ivan Petrov"
system_name = "Round Trip"
location = "Test City"
nodelist_flags = "IBN,CM"
stamp = 305419896
akas = ["2:5020/1042.0@1", "2:5020/1042.1@1"]
temp_dir = "{S}/temp/"
queue_dir = "{S}/queue/"
work_dir = "{S}/work/"
netmail_dir = "{S}/netmail/"
inbound_dir = "{S}/in/"
secure_inbound_dir = "{S}/secure/"
semaphore_dir = "{S}/sem/"
mailer_dir = "{S}/outbound/"
mailer_kind = 1
history_text = true
log_file = "{S}/kov.log"
log_mask = 127
log_max_kb = 100
log_crlf = true
history_keep_lines = 250
next_queue_number = 100
bundle_seq = 3
bundle_wday = 2
fetch_limit_bink = 2
send_limit_ftp = 1
fetch_total_limit = 5
send_total_limit = 5
umask = 18
freq_accounts = 1
mail_pkt_dest = "2:5020/1.0@1"
idle_level = 1
crash_now = true
answer_freqs = true
freq_flags = 1
freq_search_all = true
freq_daily_listed = true
nodelist_lookup = true
colors = "0102030405060708090a0b0c0d0e0f10"

[[general.zone_map]]
zone = 2
aka_index = 1

[[general.domains]]
zone = 2
name = "fidonet"

[[general.profiles]]
name = "OFFICE"

[[general.drive_map]]
letter = "M"
dir = "/home/fido/"

[[general.pack_cmds]]
command = "zip -j -q"
extension = "zip"
switch_char = "@"

[[general.unpack_cmds]]
command = "unpack-any"

[[general.unpack_cmds]]
command = "unzip -o -q"
style = 1

[[general.spare_pack_cmds_1]]
command = "spare pack 1"

[[general.spare_pack_cmds_2]]
command = "spare pack 2"

[[general.spare_pack_cmds_3]]
command = "spare pack 3"

[[general.spare_unpack_cmds_1]]
command = "spare unpack 1"

[[general.spare_unpack_cmds_2]]
command = "spare unpack 2"

[[general.spare_unpack_cmds_3]]
command = "spare unpack 3"

[[general.account]]
name = "isp"
mail_user = "fido"
mail_domain = "example.org"
smtp_host = "smtp.example.org:587"
smtp_user = "fido"
smtp_password = "smtp-secret"
pop3_host = "pop.example.org"
pop3_user = "fido"
pop3_password = "pop-secret"
in_fetch_cycle = true
apop = true
relogin_minutes = 15
accept_own = true

[[general.account.items]]
action = 1
options = 4

[[general.account.items.rules]]
kind = 3
header = "X-Mailer:"
pattern = "*Kov*"

[[general.account.items.rules]]
chain = 1
pattern = "*@example.org"

[[general.account.items]]
action = 2
text = "forward to the sysop"

[[general.account.items.rules]]
kind = 2
negate = true
test = 1
pattern = "FREQ"

[[general.account]]
name = "gate"
account_type = 3
gateway = true
mail_user = "gate"
mail_domain = "example.org"
dir = "{S}/pkt/"
fido_gateway = "2:5020/2.0"
fido_password = "PKTPASS8"
crash = true
packet_format = 1
accept_seat = true
text_a = "X-FTN-To:"
text_b = "fidonet"

[[node]]
name = "Dir Node"
akas = ["2:5020/10.0@1", "2:5020/10.1@1"]
fetch_kind = "dir"
send_kind = "dir"
secure = true
receipts = true
manifest_mode = 2
mft_hours = 12
receipt_hours = 48
node_id = 1001
file_box = "/home/fido/boxes/10/"

[node.fetch_link]
link_dir = "/srv/link/10/in/"
check_semaphore = true
sem_pattern = "*.bsy"
busy_file = "kov.bsy"

[node.send_link]
link_dir = "/srv/link/10/out/"
make_busy_file = true
busy_file = "kovout.bsy"

[node.stats]
last_received = 1700000000
last_sent = 1700000100
files_received = 12
amount_received = 3456
files_sent = 7
amount_sent = 789

[node.secrets]
encrypt = true
scrambler = true
packet_password = "PKT10"
crypt_key = "key10"
session_password = "sess10"
fix_password = "fix10"

[[node]]
deleted_before = 1
name = "Mail Node"
akas = ["2:5020/20.0@1"]
fetch_kind = "mail"
send_kind = "mail"
has_pack = true
unpack = true

[node.fetch_link]
account_mask = 3
log_receipts = true

[[node.fetch_link.rules]]
kind = 3
header = "X-Node:"
pattern = "20"

[[node.fetch_link.rules]]
chain = 1
pattern = "*@mail.example.net"

[node.send_link]
address = "fido@mail.example.net"
subject = "FidoNet mail"
part_limit = 65536
account_mask = 1
encoding = 1
dialect = 2
ftn_auth = true

[node.pack]
archive_counter = 7
archiver = 1
bundle_limit_kb = 512
name_template = "%n.%x"

[[node]]
name = "FTP Node"
akas = ["2:5020/30.0@1"]
fetch_kind = "ftp"
send_kind = "ftp"

[node.fetch_link]
host = "ftp.example.net"
user = "fido30"
password = "ftp-secret"
online_hours = "ffffff"
own_script = true
get_deletes = true
script = ["LOGIN ftp.example.net fido30 secret", "CD /out", "GET *"]

[node.send_link]
host = "ftp.example.net"
user = "fido30"
password = "ftp-secret"
transfer_dir = "/in/"
check_peer_lock = true
own_lock = true
store_unique = true
peer_lock_file = "peer.lck"
own_lock_file = "own.lck"
lock_dir = "/locks/"

[[node]]
stub = "moved"
name = "Bink Node"
akas = ["2:5020/40.0@1"]
fetch_kind = "binkp"
send_kind = "binkp"

[node.fetch_link]
host = "bink.example.net"
domain = "fidonet"
timeout = 60
frame_size = 4096
offer_nr = true

[node.send_link]
host = "bink.example.net:24555"
hours = "00ff"
domain = "fidonet"
timeout = 90
frame_size = 8192

[node.secrets]
session_password = "bink40"

[[node]]
name = "Kind5 Node"
akas = ["2:5020/50.0@1"]
fetch_kind = "kind5"
send_kind = "kind5"
paused = true

[node.fetch_link]
data = "0102030405"

[node.send_link]
data = "ff"

[server]
ident = true
binkp_listener = true
ident_user = "fido"

[server.binkp]
port = 24554
domain = "fidonet"
frame_size = 4096
timeout = 60
history_byte = 66
history_file = "{S}/binkin.his"
history_keep = 300
refuse_unlisted = true

[[event]]
letter = "A"
start_hour = 8
repeat_hours = 2
monday = true
friday = true
text = "-fs"
catch_up = true

[[event]]
letter = "N"
start_hour = 23
by_month_day = true
month_day_mask = 1
text = "/usr/local/bin/nightly"
kind = 1

[queue_no]
next_queue_number = 5000
bundle_seq = 7
bundle_wday = 4
)";

// The files written directly into the configuration directory. queue.no is not in the list because
// it goes into the queue directory the description names, and it is checked separately.
const char* const kFiles[] = {"general.kov", "nodes.kov", "server.kov", "events.kov"};
// These are the directories the description names under {S}. A new {S} directory in the text needs
// an entry here.
const char* const kDirs[] = {"temp", "queue", "work", "netmail", "in", "secure", "sem", "outbound", "pkt"};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty one matches everywhere and
// the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

std::string show(const toml::table& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

// A macro and not a function, so that a failure is reported at the caller's line. Both tables are
// printed only when they differ.
#define EXPECT_TABLE_EQ(loaded, expected, what) \
  EXPECT_TRUE((loaded) == (expected)) << (what) << "\nloaded:\n" << show(loaded) << "\nexpected:\n" << show(expected)

// A record in memory as the text form shows it, through its table.
toml::table view(const RecTable& t, const void* rec) {
  // The buffer starts as zeros so that bytes no field covers can't bring in stray values.
  std::vector<uint8_t> b(t.size, 0);
  rec_encode(t, rec, b.data());
  return conf_record_to_toml(t, b.data());
}

// Works on its own copy, so the description stays whole for later checks. A key that isn't there
// is ignored.
toml::table without(toml::table t, std::initializer_list<const char*> keys) {
  for (const char* k : keys) t.erase(k);
  return t;
}

// A missing key or one of another type gives an empty table, which lets the checks look up
// optional parts without testing each step. The result refers into the tree passed in, so that
// tree must outlive it; don't use this on a temporary.
const toml::table& tab_of(const toml::node* n) {
  static const toml::table kEmpty;
  return n && n->as_table() ? *n->as_table() : kEmpty;
}
const toml::array& arr_of(const toml::node* n) {
  static const toml::array kEmpty;
  return n && n->as_array() ? *n->as_array() : kEmpty;
}
std::string str_of(const toml::node* n) { return n && n->as_string() ? n->as_string()->get() : std::string(); }

// A record of a single address field. It exists only so that an address can go through the same
// conversion to text as the real records.
const RecField kAddrField[] = {RecField{"a", 0, FTN_ADDR_SIZE, RK_ADDR, 0, 0, 0}};
const RecTable kAddrTable = {"a", FTN_ADDR_SIZE, kAddrField, 1};

// Gives the form the description uses, such as "2:5020/1042.0@1", so addresses compare as strings.
std::string addr_text(const FtnAddr& a) { return str_of(view(kAddrTable, &a).get("a")); }

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> data;
  std::string err;
  EXPECT_TRUE(conf_read_file(path, &data, &err)) << err;
  return data;
}

// The expected values come from desc_, the parsed description, and the actual ones from the
// globals the loaders fill. The first build goes to dir_ and the build from the dump to again_. A
// check function that hits a fatal assertion ends only itself; the test goes on with the next
// check.
class ConfRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok() && again_.ok());
    // The directory has to be put in before parsing, so that text_, which is built, and desc_,
    // which is compared, hold the same paths.
    text_ = replace_all(kDescription, "{S}", dir_.path);
    for (const char* d : kDirs) std::filesystem::create_directory(dir_.file(d));
    toml::parse_result r = toml::parse(text_);
    ASSERT_TRUE(bool(r)) << r.error().description();
    desc_ = std::move(r).table();
    // The message table is global and TearDown leaves it alone, so only the first test in the
    // process reads it.
    if (g_msgtab_blob == nullptr) {
      ASSERT_EQ(LANG_OK, lang_read_section(KOV_TEST_DAT, LANG_MAIN, &g_msgtab_blob, &g_msgtab, &g_msgtab_count));
    }
  }
  void TearDown() override {
    // A test that never got as far as loading has nothing to free. The nodes go before the general
    // configuration because they hang off g_cfg.
    if (loaded_) {
      cfg_nodes_close();
      cfg_nodes_free();
      cfg_general_free();
    }
  }

  void check_general();
  void check_accounts();
  void check_nodes();

  ScratchDir dir_{"kovrt"}, again_{"kovrt"};
  std::string text_;
  toml::table desc_;
  // True once the general configuration is loaded and TearDown has to free it.
  bool loaded_ = false;
};

// Checks the general record in two steps: first all its plain fields at once as a table, then the
// lists behind it, which the table view doesn't show. The spot checks in between guard against a
// mistake that the table view and the build would share.
void ConfRoundTrip::check_general() {
  const toml::table& g = tab_of(desc_.get("general"));
  // The record: every field the loader keeps, against the description.
  // queue.no replaces the queue number, bundle sequence and weekday.
  toml::table expected = without(g, {"akas", "zone_map", "domains", "profiles", "drive_map", "account", "pack_cmds",
                                     "unpack_cmds", "spare_pack_cmds_1", "spare_pack_cmds_2", "spare_pack_cmds_3",
                                     "spare_unpack_cmds_1", "spare_unpack_cmds_2", "spare_unpack_cmds_3"});
  const toml::table& q = tab_of(desc_.get("queue_no"));
  // The general section has 100, 3 and 2 for these, and queue.no has 5000, 7 and 4. The loader
  // prefers queue.no, so the expected table must carry its values.
  for (const char* k : {"next_queue_number", "bundle_seq", "bundle_wday"}) expected.insert_or_assign(k, *q.get(k));
  // The version and the counts are worked out by the build and have no key in the description, so
  // they are taken out of the loaded side.
  toml::table loaded = without(
      view(g_general_table, &g_cfg),
      {"version", "node_count", "aka_count", "zone_map_count", "domain_count", "account_count", "pack_cmd_count",
       "unpack_cmd_count", "drive_map_count", "profile_select", "spare_pack_count_1", "spare_pack_count_2",
       "spare_pack_count_3", "spare_unpack_count_1", "spare_unpack_count_2", "spare_unpack_count_3"});
  EXPECT_TABLE_EQ(loaded, expected, "general");
  EXPECT_EQ(g_cfg.version, CFG_VERSION);
  EXPECT_STREQ(g_cfg.sysop_name, "Ivan Petrov");
  EXPECT_EQ(std::string(g_cfg.inbound_dir), dir_.path + "/in/");
  EXPECT_EQ(g_cfg.next_queue_number, 5000u);
  EXPECT_EQ(g_cfg.bundle_wday, 4);
  EXPECT_EQ(g_cfg.idle_level, 1);
  EXPECT_TRUE(g_cfg.log_crlf);
  EXPECT_TRUE(g_cfg.history_text);
  EXPECT_TRUE(g_cfg.crash_now);
  // The description sets freq_flags to 1 only. The bits 0x80 and 0x40 come from true or false keys
  // of their own that share this byte: 0x80 + 0x40 + 0x01 = 0xC1.
  EXPECT_EQ(g_cfg.freq_flags, 0xC1);
  EXPECT_EQ(g_cfg.outbound_flags & 0x10, 0x10u);
  EXPECT_EQ(g_cfg.misc_flags2 & 0x80, 0x80);
  // The description has no count. The build puts the number of node entries into the general
  // record.
  EXPECT_EQ(g_cfg.node_count, 5);

  // The tables behind the record.
  const toml::array& akas = arr_of(g.get("akas"));
  // The sizes must agree before the loop, since the loop runs over the description and indexes the
  // loaded array with the same number.
  ASSERT_EQ(g_cfg.aka_count, akas.size());
  for (size_t i = 0; i < akas.size(); ++i) EXPECT_EQ(addr_text(g_cfg.akas[i]), str_of(akas.get(i)));
  ASSERT_EQ(g_cfg.zone_map_count, 1);
  EXPECT_EQ(g_cfg.zone_map[0].zone, 2);
  EXPECT_EQ(g_cfg.zone_map[0].aka_index, 1);
  ASSERT_EQ(g_cfg.domain_count, 1);
  EXPECT_EQ(g_cfg.domains[0].zone, 2);
  EXPECT_STREQ(g_cfg.domains[0].name, "fidonet");
  // The count is only in the low bits of this byte, and the same goes for the drive map and
  // command counts below, each with its own mask.
  ASSERT_EQ(g_cfg.profile_select & 0x0F, 1);
  EXPECT_STREQ(g_cfg.profiles[0].name, "OFFICE");
  ASSERT_EQ(g_cfg.drive_map_count & 0x1F, 1);
  EXPECT_EQ(g_cfg.drive_map[0].letter, 'M');
  EXPECT_STREQ(g_cfg.drive_map[0].dir, "/home/fido/");
  ASSERT_EQ(g_cfg.pack_cmd_count & 0x3F, 1);
  EXPECT_STREQ(g_cfg.pack_cmds[0].command, "zip -j -q");
  EXPECT_STREQ(g_cfg.pack_cmds[0].extension, "zip");
  EXPECT_EQ(g_cfg.pack_cmds[0].switch_char, '@');
  ASSERT_EQ(g_cfg.unpack_cmd_count & 0x3F, 2);
  // The order of the commands matters: the one without a style must stay first, and the second
  // must keep its style of 1.
  EXPECT_STREQ(g_cfg.unpack_cmds[0].command, "unpack-any");
  EXPECT_STREQ(g_cfg.unpack_cmds[1].command, "unzip -o -q");
  EXPECT_EQ(g_cfg.unpack_cmds[1].style, 1);
  // The spare lists are separate pointers, one for each numbered key, so index 0 belongs to the
  // key ending in 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(g_cfg.spare_pack_cmds[i], nullptr);
    ASSERT_NE(g_cfg.spare_unpack_cmds[i], nullptr);
    EXPECT_EQ(std::string(g_cfg.spare_pack_cmds[i]->command), "spare pack " + std::to_string(i + 1));
    EXPECT_EQ(std::string(g_cfg.spare_unpack_cmds[i]->command), "spare unpack " + std::to_string(i + 1));
  }
}

// An account is compared in layers: the plain fields as one table, then the texts, then each item
// with its rules. Which fields exist depends on the account type, so the table is put together
// from the layouts of that type.
void ConfRoundTrip::check_accounts() {
  const toml::array& accounts = arr_of(tab_of(desc_.get("general")).get("account"));
  ASSERT_EQ(g_cfg.account_count, accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    const toml::table& d = tab_of(accounts.get(i));
    const MailAccount& a = g_cfg.accounts[i];
    std::string what = "account " + std::to_string(i + 1);
    // The shared bytes and the type's layouts, each through its table.
    MailAccount shown = a;
    // The flag has no key in the description, so it is cleared on a copy, and the loaded account
    // stays as it is for the checks below.
    shown.flags2 &= uint8_t(~MA_FLAGS2_TEXT_B);  // filled in from text_b
    toml::table loaded = without(view(g_account_table, &shown), {"item_count"});
    const RecTable* layouts[3];
    // The layouts that apply to this type, three at most. The loop adds their fields to the shared
    // ones, so that the result has the same flat shape as an account in the description.
    size_t nl = cfg_account_layouts(a.type, layouts);
    for (size_t k = 0; k < nl; ++k)
      for (auto&& [key, v] : view(*layouts[k], &a)) loaded.insert_or_assign(key, v);
    // The password is left out of the table on both sides and compared as a plain string below.
    loaded.erase("fido_password");
    EXPECT_TABLE_EQ(loaded, without(d, {"items", "text_a", "text_b", "fido_password"}), what);
    if (const toml::node* pw = d.get("fido_password")) {
      EXPECT_EQ(std::string(a.fido_password), str_of(pw)) << what;
    }
    // A text that is not in the description may be null in memory, and counts as empty here.
    EXPECT_EQ(a.text_a ? std::string(a.text_a) : std::string(), str_of(d.get("text_a"))) << what;
    EXPECT_EQ(a.text_b ? std::string(a.text_b) : std::string(), str_of(d.get("text_b"))) << what;
    // For text_b the pointer itself must be null exactly when the key is missing; an empty string
    // in its place would fail.
    EXPECT_EQ(a.text_b != nullptr, d.get("text_b") != nullptr) << what;

    const toml::array& items = arr_of(d.get("items"));
    ASSERT_EQ(a.item_count, items.size()) << what;
    for (size_t k = 0; k < items.size(); ++k) {
      const toml::table& di = tab_of(items.get(k));
      const HdrRuleSet& item = a.items[k];
      std::string iw = what + " item " + std::to_string(k + 1);
      EXPECT_TABLE_EQ(without(view(g_hdr_ruleset_table, &item), {"rule_count"}), without(di, {"text", "rules"}),
                      iw);
      EXPECT_EQ(item.text ? std::string(item.text) : std::string(), str_of(di.get("text"))) << iw;
      const toml::array& rules = arr_of(di.get("rules"));
      // The number of rules comes through the helper and not from a plain member, and must match
      // before the rules are indexed.
      ASSERT_EQ(hdr_ruleset_count(item), rules.size()) << iw;
      for (size_t r = 0; r < rules.size(); ++r) {
        const toml::table& dr = tab_of(rules.get(r));
        const HdrRule& rule = item.rules[r];
        // The raw text of a rule is taken out because the description splits it into header and
        // pattern, which are checked one by one below.
        EXPECT_TABLE_EQ(without(view(g_hdr_rule_table, &rule), {"text"}), without(dr, {"header", "pattern"}), iw);
        // Only this kind stores a header in front of the pattern. For "X-Mailer:" the comparison
        // needs a terminator after the 9 characters, so its pattern can start at offset 10 at the
        // earliest.
        if ((rule.flags & HDR_KIND_MASK) == HDR_KIND_NAMED) {
          EXPECT_EQ(std::string(rule.text), str_of(dr.get("header"))) << iw;
        }
        // Holds for the kinds without a header too, so their pattern_offset must also lead to the
        // pattern.
        EXPECT_EQ(std::string(rule.text + rule.pattern_offset), str_of(dr.get("pattern"))) << iw;
      }
    }
  }
}

// Takes each node apart the way it is kept in memory: fields of the record, addresses, both links,
// secrets, and the parts that are reached through the index. The index entry at a position belongs
// to the node at the same position.
void ConfRoundTrip::check_nodes() {
  const toml::array& nodes = arr_of(desc_.get("node"));
  ASSERT_EQ(g_cfg.node_count, nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const toml::table& d = tab_of(nodes.get(i));
    const NodeRecord& n = g_cfg.nodes[i];
    const NodeIndex& ix = g_node_index[i];
    std::string what = "node " + std::to_string(i + 1);
    EXPECT_TABLE_EQ(without(view(g_node_record_table, &n), {"file_offset", "aka_count", "send_kind", "fetch_kind"}),
                    without(d, {"name", "akas", "file_box", "stats", "fetch_link", "send_link", "secrets", "pack",
                                "stub", "deleted_before", "fetch_kind", "send_kind"}),
                    what);
    EXPECT_STREQ(n.name, str_of(d.get("name")).c_str());
    const toml::array& akas = arr_of(d.get("akas"));
    ASSERT_EQ(n.aka_count, akas.size()) << what;
    for (size_t k = 0; k < akas.size(); ++k) EXPECT_EQ(addr_text(n.akas[k]), str_of(akas.get(k))) << what;

    // The position in this list is the kind's number, so the order must follow the link kinds.
    static const char* const kKinds[] = {"none", "dir", "mail", "ftp", "binkp", "kind5"};
    EXPECT_STREQ(kKinds[cfg_node_fetch_kind(n)], str_of(d.get("fetch_kind")).c_str()) << what;
    EXPECT_STREQ(kKinds[cfg_node_send_kind(n)], str_of(d.get("send_kind")).c_str()) << what;
    // The two links go through the same comparison. What differs is the record they point to and
    // the table that describes it, since a kind can have one layout for fetching and another for
    // sending.
    struct Link {
      const char* key;
      uint8_t kind;
      bool send;
      const void* rec;
    } links[] = {{"fetch_link", cfg_node_fetch_kind(n), false, n.fetch_link},
                 {"send_link", cfg_node_send_kind(n), true, n.send_link}};
    for (const Link& l : links) {
      std::string lw = what + " " + l.key;
      const toml::table& dl = tab_of(d.get(l.key));
      // Each node in the description has both links, so a null pointer here means that one was
      // lost.
      ASSERT_NE(l.rec, nullptr) << lw;
      // For an FTP link the options help to choose the table, so they are read from the record
      // before the table is looked up.
      uint8_t options = l.kind == LINK_FTP ? static_cast<const FtpLink*>(l.rec)->options : 0;
      // The counts have no key in the description, and the rules and script lines they count are
      // checked one by one below.
      EXPECT_TABLE_EQ(without(view(*cfg_link_table(l.kind, l.send, options), l.rec), {"rule_count", "script_count"}),
                      without(dl, {"rules", "script"}), lw);
      if (l.kind == LINK_MAIL && !l.send) {
        const auto* m = static_cast<const MailFetchLink*>(l.rec);
        const toml::array& rules = arr_of(dl.get("rules"));
        ASSERT_EQ(m->rule_count, rules.size()) << lw;
        for (size_t r = 0; r < rules.size(); ++r) {
          const toml::table& dr = tab_of(rules.get(r));
          const HdrRule& rule = m->rules[r];
          EXPECT_TABLE_EQ(without(view(g_hdr_rule_table, &rule), {"text"}),
                          without(dr, {"text", "header", "pattern"}), lw);
          // With a named header the text holds header and pattern. For the other kinds the pattern
          // is the whole text and starts at its first byte.
          if ((rule.flags & HDR_KIND_MASK) == HDR_KIND_NAMED) {
            EXPECT_EQ(std::string(rule.text), str_of(dr.get("header"))) << lw;
            EXPECT_EQ(std::string(rule.text + rule.pattern_offset), str_of(dr.get("pattern"))) << lw;
          } else {
            EXPECT_EQ(std::string(rule.text), str_of(dr.get("pattern"))) << lw;
          }
        }
      }
      if (l.kind == LINK_FTP) {
        const auto* f = static_cast<const FtpLink*>(l.rec);
        const toml::array& script = arr_of(dl.get("script"));
        // The script count has a meaning only with the own-script option. The fetch link of the
        // FTP node has it and three lines; the send link doesn't, so nothing is expected there,
        // whatever its count field holds.
        ASSERT_EQ((f->options & FTPL_OWN_SCRIPT) ? f->script_count : 0u, script.size()) << lw;
        for (size_t k = 0; k < script.size(); ++k) EXPECT_STREQ(f->script_lines[k].text, str_of(script.get(k)).c_str());
        EXPECT_STREQ(f->password, str_of(dl.get("password")).c_str()) << lw;  // plain in memory
      }
    }

    const toml::table* ds = d.get("secrets") ? d.get("secrets")->as_table() : nullptr;
    // A node without a secrets section must have no secrets record at all, and not an empty one.
    ASSERT_EQ(n.secrets != nullptr, ds != nullptr) << what;
    if (ds) {
      uint8_t flags = n.secrets->flags;
      // The description leaves out what is false, so the presence of the key alone says that the
      // bit is set.
      EXPECT_EQ((flags & NSEC_ENCRYPT) != 0, ds->get("encrypt") != nullptr) << what;
      EXPECT_EQ((flags & NSEC_SCRAMBLER) != 0, ds->get("scrambler") != nullptr) << what;
      struct Text {
        const char* key;
        const char* value;
      } texts[] = {{"packet_password", n.secrets->packet_password},
                   {"crypt_key", n.secrets->crypt_key},
                   {"session_password", n.secrets->session_password},
                   {"fix_password", n.secrets->fix_password}};
      // A password that isn't given may be null or empty. The Bink node, for example, has only a
      // session password.
      for (const Text& t : texts) EXPECT_EQ(t.value ? std::string(t.value) : "", str_of(ds->get(t.key))) << t.key;
    }
    const NodeIndexSlot& stats = ix.slots[NODE_SLOT_STATS];
    // As with the secrets, the slot must be empty exactly when the description has no statistics.
    ASSERT_EQ(stats.data != nullptr, d.get("stats") != nullptr) << what;
    if (stats.data) {
      EXPECT_TABLE_EQ(view(g_node_stats_table, stats.data), tab_of(d.get("stats")), what + " stats");
    }
    const NodeIndexSlot& box = ix.slots[NODE_SLOT_FILE_BOX];
    EXPECT_EQ(box.data ? std::string(static_cast<const char*>(box.data)) : "", str_of(d.get("file_box"))) << what;
    // The packing settings are read on first use.
    ASSERT_EQ(cfg_node_extra_access(int(i), 1), 0) << what;
    // Read only after the call above, which fills the slot. The pointer is used only up to the
    // matching call with 0 below.
    const void* pack = g_node_index[i].slots[NODE_SLOT_PACK].data;
    if (d.get("pack")) {
      ASSERT_NE(pack, nullptr);
      EXPECT_TABLE_EQ(view(g_node_pack_table, pack), tab_of(d.get("pack")), what + " pack");
    }
    ASSERT_EQ(cfg_node_extra_access(int(i), 0), 0) << what;
  }
}

// Goes the full circle: build, load, compare, dump, compare, build again. Each comparison rests on
// the step before it, so the builds, loads and dumps are fatal when they fail, while the field
// checks go on and show as many differences as possible.
TEST_F(ConfRoundTrip, EveryKindOfRecord) {
  std::string err;
  ASSERT_EQ(conf_build_text(text_, dir_.path, &err), 0) << err;
  for (const char* f : kFiles) ASSERT_TRUE(std::filesystem::exists(dir_.file(f))) << f;
  std::vector<uint8_t> queue_no = read_all(dir_.file("queue/queue.no"));
  // 5000 is 0x1388, stored low byte first in four bytes as 88 13 00 00. The bundle sequence 7 and
  // the weekday 4 follow.
  EXPECT_EQ(queue_no, (std::vector<uint8_t>{0x88, 0x13, 0, 0, 7, 4}));

  // Loads field-exact through the mailer's own loaders.
  ASSERT_EQ(chmod(dir_.file("general.kov").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.file("nodes.kov").c_str(), 0600), 0);
  // Only the general part is loaded here. It has to come first, because the node loader on the
  // next lines relies on the stamp and the node count in g_cfg.
  ASSERT_EQ(cfg_load_dir(dir_.path.c_str(), nullptr, &err, CFG_LOAD_GENERAL_ONLY), CFG_OK) << err;
  // Set as soon as there is something to free, so that TearDown cleans up even if loading the
  // nodes fails.
  loaded_ = true;
  ASSERT_EQ(cfg_nodes_load_from(dir_.path.c_str(), nullptr), NODES_OK);
  check_general();
  check_accounts();
  check_nodes();

  std::vector<uint8_t> server = read_all(dir_.file("server.kov"));
  // The file has a fixed size and holds two records, the switches at the start and the binkp
  // settings at their own offset. The size is checked first because both are decoded straight from
  // the buffer.
  ASSERT_EQ(server.size(), SERVER_KOV_SIZE);
  ServerSwitches sw{};
  BinkServerConfig bc{};
  rec_decode(g_server_switches_table, server.data(), &sw);
  rec_decode(g_bink_server_config_table, server.data() + BINK_SERVER_CONFIG_OFFSET, &bc);
  // Compared as a whole and not bit by bit, so a switch that got set by accident fails too.
  EXPECT_EQ(sw.flags, SRV_IDENT | SRV_BINKP);
  EXPECT_STREQ(sw.ident_user, "fido");
  EXPECT_EQ(bc.port, 24554);
  EXPECT_EQ(bc.history_keep, 300);
  EXPECT_EQ(bc.flags, BSRV_REFUSE_UNLISTED);
  std::vector<uint8_t> events = read_all(dir_.file("events.kov"));
  // The file is just one record after another with no header, so two events give exactly two
  // record sizes.
  ASSERT_EQ(events.size(), 2 * EVENT_RECORD_SIZE);
  EventRecord ev{};
  // Decodes the second event, which starts one record size into the file.
  rec_decode(g_event_record_table, events.data() + EVENT_RECORD_SIZE, &ev);
  EXPECT_EQ(ev.letter, 'N');
  // An event by day of the month has this bit and no weekday bits in its mask.
  EXPECT_EQ(ev.day_mask, EVT_DAY_BY_MONTH);
  // This event has kind = 1 and no other option, so the byte is the shifted kind alone.
  EXPECT_EQ(ev.flags, 1 << EVT_KIND_SHIFT);
  EXPECT_STREQ(ev.text, "/usr/local/bin/nightly");

  // Dumps back to the same description, which builds the same bytes.
  std::string out;
  // An empty file name asks for all the files, queue.no included.
  ASSERT_EQ(conf_dump(dir_.path, "", &out, &err), 0) << err;
  toml::parse_result dumped = toml::parse(out);
  ASSERT_TRUE(bool(dumped)) << dumped.error().description() << "\n" << out;
  // This compares whole documents, so the description must not hold a zero or false value: the
  // dump would leave it out.
  EXPECT_TABLE_EQ(dumped.table(), desc_, "dump");
  // The dumped text still names paths in dir_, so only the files of the configuration directory go
  // to again_. That is why the last line looks for queue.no under dir_ once more, where it must be
  // unchanged.
  ASSERT_EQ(conf_build_text(out, again_.path, &err), 0) << err;
  for (const char* f : kFiles) EXPECT_EQ(read_all(dir_.file(f)), read_all(again_.file(f))) << f;
  EXPECT_EQ(read_all(dir_.file("queue/queue.no")), queue_no);
}

// A mistake in any part leaves the configuration directory as it was.
TEST_F(ConfRoundTrip, AFailedBuildChangesNothing) {
  std::string err;
  ASSERT_EQ(conf_build_text(text_, dir_.path, &err), 0) << err;
  std::vector<std::vector<uint8_t>> before;
  for (const char* f : kFiles) before.push_back(read_all(dir_.file(f)));
  // This change is valid and concerns general.kov. Without it, a build that wrote that file before
  // it found the mistake would write the same bytes again and go unnoticed.
  std::string bad = replace_all(text_, "sysop_name = \"Ivan Petrov\"", "sysop_name = \"Other\"");
  // The mistake is in the last event, so most of the description has been accepted by the time it
  // is found.
  bad = replace_all(bad, "month_day_mask = 1\n", "month_day_mask = -1\n");
  // The whole tool reports a mistake with 1, unlike conf_nodes_build, which gives -1.
  EXPECT_EQ(conf_build_text(bad, dir_.path, &err), 1);
  // Events are counted from 1, so this is the one with the letter N. The full message is compared,
  // with the allowed range.
  EXPECT_EQ(err, "event[2].month_day_mask: -1 is out of range (0..4294967295)");
  for (size_t i = 0; i < std::size(kFiles); ++i) EXPECT_EQ(read_all(dir_.file(kFiles[i])), before[i]) << kFiles[i];
  // The search is tied to the start of the name, so any entry that begins with ".kovconf" fails: a
  // build that gives up must take its working files with it.
  for (auto& e : std::filesystem::directory_iterator(dir_.path))
    EXPECT_EQ(e.path().filename().string().rfind(".kovconf", 0), std::string::npos) << e.path();
}

}  // namespace
