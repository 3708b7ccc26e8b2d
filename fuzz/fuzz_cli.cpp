// Feeds arbitrary bytes to the option interpreter as the text of a
// scheduler event (160 bytes, NUL or not), in resident mode so that errors
// are logged rather than ending the process, over a small node table.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "prog/cli.h"
#include "core/lang.h"

namespace {

std::string g_dir;

// The file goes first because rmdir removes only an empty directory.
void remove_dir() {
  if (g_dir.empty()) return;
  unlink((g_dir + "/kov.dat").c_str());
  rmdir(g_dir.c_str());
}

// A language file with the option texts, in a scratch directory that is
// removed at exit.
void make_language_file() {
  char tmpl[] = "/tmp/fuzz_cli.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  // A non-empty g_dir also marks the language file as made, so later inputs reuse it.
  g_dir = tmpl;
  std::atexit(remove_dir);
  // The highest number filled below is 35, hence 36 entries; those not set stay empty.
  std::vector<std::string> texts(36);
  texts[20] = "more";
  texts[23] = "event ";
  for (uint32_t n : {24u, 25u, 26u, 27u, 33u, 34u, 35u}) texts[n] = "text %s";
  for (uint32_t n : {28u, 29u, 30u}) texts[n] = "text";
  std::string blobs[LANG_SECTIONS];
  blobs[0] = lang_section_blob(texts);
  std::string file = lang_build_file(blobs);
  FILE* f = std::fopen((g_dir + "/kov.dat").c_str(), "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size()) std::abort();
  std::fclose(f);
  g_cfg_dir = g_dir;
}

constexpr unsigned kNodes = 6;
NodeRecord g_nodes[kNodes];
FtnAddr g_addrs[kNodes][2];
MailFetchLink g_fetch[kNodes];
MailLink g_send[kNodes];
MailAccount g_accounts[2];
EventRecord g_events[2];

// Rebuilds the whole configuration for each input, so that nothing an earlier run changed in these
// tables carries over. Bit 0 of variant picks the session flags, bits 1 and 2 the spool flags, bit
// 3 the unpack command count: 0x0D gives 0x80, 2 and 0xC0.
void setup_config(uint8_t variant) {
  g_cfg = GeneralConfig{};
  g_cfg.session_flags = (variant & 1) ? 0x80 : 0;
  g_cfg.spool_flags = uint8_t((variant >> 1) & 3);
  g_cfg.unpack_cmd_count = (variant & 8) ? 0xC0 : 0;
  std::memset(g_accounts, 0, sizeof g_accounts);
  std::strcpy(g_accounts[0].name, "home");
  g_accounts[0].accept = 0x04;
  std::strcpy(g_accounts[1].name, "work");
  g_cfg.accounts = g_accounts;
  g_cfg.account_count = 2;
  static const uint8_t kinds[kNodes] = {LINK_BINKP, LINK_MAIL, LINK_DIR, LINK_FTP, LINK_MAIL, LINK_NEWS};
  for (unsigned i = 0; i < kNodes; ++i) {
    NodeRecord& n = g_nodes[i];
    n = NodeRecord{};
    // For i = 3 the two addresses are 0, 2, 51, 4, 0 and 0, 2, 99, 3, 3.
    g_addrs[i][0] = FtnAddr{0, 2, uint16_t(50 + i % 2), uint16_t(i + 1), 0};
    g_addrs[i][1] = FtnAddr{0, 2, 99, uint16_t(i), uint16_t(i)};
    n.akas = g_addrs[i];
    n.aka_count = 2;
    // The same kind is set for both directions, the fetch side in the shifted bits.
    n.link_kinds = uint8_t(kinds[i] | (kinds[i] << NODE_LINK_FETCH_SHIFT));
    n.flags = i == 4 ? NODE_PAUSED : 0;
    n.report_flags = uint8_t(i & 3);
    g_fetch[i] = MailFetchLink{};
    // The mask is 1 for even i and 2 for odd i; the mail nodes are 1 and 4, so both values come
    // into use.
    g_fetch[i].account_mask = 1u << (i % 2);
    g_send[i] = MailLink{};
    g_send[i].account_mask = 1u << (i % 2);
    if (kinds[i] == LINK_MAIL) {
      n.fetch_link = &g_fetch[i];
      n.send_link = &g_send[i];
    }
  }
  g_cfg.nodes = g_nodes;
  g_cfg.node_count = kNodes;
  std::snprintf(g_cfg.semaphore_dir, sizeof g_cfg.semaphore_dir, "%s/", g_dir.c_str());
  g_cfg.events = g_events;
  g_cfg.event_count = 1;
  cli_init_account_mask();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) make_language_file();
  // The first byte is the variant and the rest the event text; an empty input runs as variant 0
  // with an empty text.
  uint8_t variant = size > 0 ? data[0] : 0;
  if (size > 0) {
    ++data;
    --size;
  }
  setup_config(variant);
  std::memset(g_events, 0, sizeof g_events);
  g_events[0].letter = 'A';
  // Input beyond the field is cut. The memset above supplies the NUL for a shorter text, while 160
  // bytes or more fill the field and leave none.
  std::memcpy(g_events[0].text, data, size < sizeof g_events[0].text ? size : sizeof g_events[0].text);
  // What lies behind the text must never be read as part of it.
  std::memset(&g_events[0].month_day_mask, 'z', sizeof g_events[0].month_day_mask);

  g_resident = 1;
  g_run_flags = 0;
  uint32_t accounts = 0;
  int r = cli_apply_options(0, nullptr, &accounts, 0);
  if (r != 0 && r != 1) std::abort();
  // The list is global, so it is freed and its pointer cleared before the next input.
  cli_script_list_free(g_script_list);
  g_script_list = nullptr;
  return 0;
}
