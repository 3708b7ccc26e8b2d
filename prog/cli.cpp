/*
 * Turns option words, from the command line or a mailer event's text, into run flags, node marks
 * and an account mask. cli_prescan_args looks through the arguments for the profile name and help
 * requests; cli_apply_options does the selecting. There apply splits the words, apply_words hands
 * each to its handler, and the handlers collect choices in a Work or set bits in g_cfg and
 * g_run_flags, before apply folds the Work into the caller's mask. cli_init_account_mask has to
 * run earlier, because account selections draw on g_all_accounts_mask.
 */
#include "prog/cli.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/addr.h"
#include "core/cfg_events.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "prog/evt.h"
#include "core/log.h"
#include "core/wild.h"
#include "fido/fix.h"
#include "fido/route.h"
#include "services/gate_cfg.h"
#include "services/gate_lists.h"
#include "sessions/ftpd_users.h"

uint32_t g_run_flags = 0;
uint8_t g_resident = 0;
char** g_script_list = nullptr;
// Bit i stands for account i. Filled by cli_init_account_mask; while it is 0, no account gets into
// the send mask or the extra entry of a Work.
uint32_t g_all_accounts_mask = 0;
std::atomic<uint8_t> g_suspended{0};

char** g_help_table = nullptr;
uint32_t g_help_count = 0;

namespace {

char* g_help_blob = nullptr;
// cli_apply_options nests while -da checks the events; the help texts are
// freed when the outermost call ends.
int g_apply_depth = 0;
// -da is applying the events' options: an event that asks for -da again
// must not start another round.
bool g_checking_events = false;

constexpr size_t kLinesPerPause = 20;
constexpr size_t kEventTextSize = sizeof(EventRecord::text);
// Account masks are 32 bits wide: later accounts cannot be selected.
constexpr unsigned kMaskAccounts = 32;
// The usage-when-nothing switch: bits 6-7 of unpack_cmd_count.
constexpr uint8_t kUsageSwitch = 0xC0;
// MailAccount.accept bits 0-6: the account is polled in a full poll.
constexpr uint8_t kAcceptPolled = 0x7F;
// GeneralConfig.session_flags bit 7: pickup and send spools off.
constexpr uint8_t kSpoolsOff = 0x80;
constexpr uint8_t kSendSpoolOn = 0x01;
constexpr uint8_t kPickupSpoolOn = 0x02;

bool prefix_ci(const char* s, const char* p) { return strncasecmp(s, p, std::strlen(p)) == 0; }
bool is_option(const char* a) { return a[0] == '-' || a[0] == '+'; }
int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

const char* help_text(uint32_t n) {
  // The pointer belongs to the help table and is valid until cli_help_texts_free. A text not found
  // becomes an empty string, so callers can print or copy the result without a test.
  cli_help_texts_load();
  const char* t = lang_text(g_help_table, g_help_count, n);
  return t != nullptr ? t : "";
}

void put_repeated(char c, size_t n) {
  for (size_t i = 0; i < n; ++i) std::fputc(c, stderr);
}

MailFetchLink* mail_fetch_link(NodeRecord& n) {
  return cfg_node_fetch_kind(n) == LINK_MAIL ? static_cast<MailFetchLink*>(n.fetch_link) : nullptr;
}
MailLink* mail_send_link(NodeRecord& n) {
  return cfg_node_send_kind(n) == LINK_MAIL ? static_cast<MailLink*>(n.send_link) : nullptr;
}

// The kind bit of a LinkKind for cli_mark_nodes_by_kind.
unsigned kind_bit(uint8_t kind) {
  switch (kind) {
    case LINK_DIR: return CLI_KIND_DIR;
    case LINK_MAIL: return CLI_KIND_MAIL;
    case LINK_FTP: return CLI_KIND_FTP;
    case LINK_BINKP: return CLI_KIND_BINKP;
    default: return 0;
  }
}

void set_bits(uint32_t& word, uint32_t bits, bool set) {
  if (set) word |= bits;
  else word &= ~bits;
}

bool node_matches(const NodeRecord& n, const char* mask, bool first_only) {
  if (n.akas == nullptr) return false;
  // With first_only just the node's first address counts; -h and -n match this way, while -f and
  // -s look at all addresses.
  unsigned count = first_only ? (n.aka_count > 0 ? 1u : 0u) : n.aka_count;
  char text[24];
  for (unsigned k = 0; k < count; ++k)
    if (util_wild_match(addr_format(text, n.akas[k]), mask)) return true;
  return false;
}

// The working state of one cli_apply_options call.
struct Work {
  int event;
  uint32_t* slot;
  std::vector<uint32_t> node_masks;  // one per node, then the extra entry (accounts without a node)
  // Only tested for being non-zero at the end, where it turns on the sending flags; the single
  // bits let an exclusion take accounts back out.
  uint32_t send_mask = 0;
  int action = 0;  // 0 none, 1 show the usage when none is given, 2 another action was given
  bool fetch_send = false;
  int result = 1;
  // Needs node_masks to be filled first; apply gives it node_count + 1 entries, so there is a last
  // one even without nodes.
  uint32_t& extra() { return node_masks.back(); }
};

// Every e-mail fetch node polls the accounts of its link.
void masks_from_links(Work& w) {
  for (unsigned i = 0; i < g_cfg.node_count; ++i)
    if (MailFetchLink* l = mail_fetch_link(g_cfg.nodes[i])) w.node_masks[i] = l->account_mask;
}

void select_spools(Work& w, unsigned which) {
  if (g_cfg.session_flags & kSpoolsOff) return;
  if ((which & CLI_POLL) && (g_cfg.spool_flags & kPickupSpoolOn)) g_run_flags |= RUN_PICKUP;
  if ((which & CLI_SEND) && (g_cfg.spool_flags & kSendSpoolOn)) g_run_flags |= RUN_SEND_SPOOL;
  // These accounts go past extra() straight into the caller's mask, so they do not by themselves
  // set QF_INET_TO_FIDO.
  if (which & CLI_POLL) *w.slot |= g_cfg.pickup_accounts;
}

void select_everything(Work& w, unsigned which) {
  // A bare -f or -s ends up here. It leaves out the spools and the news areas, which
  // select_default includes.
  cli_mark_nodes_by_kind(CLI_KIND_ALL, which, -1, 1, 0);
  if (which & CLI_POLL) {
    masks_from_links(w);
    w.extra() = g_all_accounts_mask;
  }
  if (which & CLI_SEND) w.send_mask |= g_all_accounts_mask;
  g_cfg.queue_flags |= QF_ALL_SELECTED;
}

void select_account(Work& w, const char* name, unsigned which, bool set) {
  size_t len = std::strlen(name);
  // An account past the first 32 has no bit and is reported as unknown, even if its name exists.
  // idx keeps the value limit when nothing matches.
  unsigned limit = g_cfg.account_count < kMaskAccounts ? g_cfg.account_count : kMaskAccounts;
  unsigned idx = limit;
  for (unsigned i = 0; i < limit && g_cfg.accounts != nullptr; ++i) {
    const char* an = g_cfg.accounts[i].name;
    if (strnlen(an, sizeof g_cfg.accounts[i].name) == len && strncasecmp(an, name, len) == 0) {
      idx = i;
      break;
    }
  }
  if (idx == limit) {
    cli_option_error(w.event, HELP_UNKNOWN_ACCOUNT, name);
    return;
  }
  // Account 3 has bit 0x8. The bit changes only where the node's link or g_all_accounts_mask
  // already holds it, so a selection cannot add an account to a node that does not poll it.
  uint32_t bit = 1u << idx;
  cli_mark_nodes_by_kind(CLI_KIND_MAIL, which, -1, set, bit);
  if (which & CLI_POLL) {
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      MailFetchLink* l = mail_fetch_link(g_cfg.nodes[i]);
      if (l != nullptr && (l->account_mask & bit)) set_bits(w.node_masks[i], bit, set);
    }
    if (g_all_accounts_mask & bit) set_bits(w.extra(), bit, set);
  }
  if ((which & CLI_SEND) && (g_all_accounts_mask & bit)) set_bits(w.send_mask, bit, set);
  if (set && (which & CLI_POLL) && (g_cfg.accounts[idx].accept & kAcceptPolled)) g_run_flags |= RUN_POLL;
}

void select_all_accounts(Work& w, unsigned which, bool set) {
  // Node marks and the masks of single nodes stay as they are; only the extra entry and the send
  // mask change.
  if (which & CLI_POLL) {
    if (set) w.extra() = g_all_accounts_mask;
    else w.extra() &= ~g_all_accounts_mask;
  }
  if (which & CLI_SEND) set_bits(w.send_mask, g_all_accounts_mask, set);
  if (set) g_cfg.queue_flags |= QF_ALL_SELECTED;
  else g_cfg.queue_flags &= static_cast<uint8_t>(~QF_ALL_SELECTED);
}

// An address mask: every node with a matching address. False when none
// matched (the option processing then ends with result 0).
bool select_mask(Work& w, const char* mask, unsigned which, bool set) {
  bool any = false;
  for (unsigned i = 0; i < g_cfg.node_count; ++i) {
    NodeRecord& n = g_cfg.nodes[i];
    if (!node_matches(n, mask, false)) continue;
    any = true;
    cli_mark_node(static_cast<int>(i), which, set, 0);
    // A mail node polls all accounts of its link or none; an address mask makes no choice among
    // them.
    if (which & CLI_POLL)
      if (MailFetchLink* l = mail_fetch_link(n)) w.node_masks[i] = set ? l->account_mask : 0;
  }
  if (!any) {
    cli_option_error(w.event, HELP_MASK_NO_NODE, mask);
    return false;
  }
  return true;
}

// One selector after -f/-s. False when the option processing must end.
bool apply_selector(Work& w, const char* sel, unsigned which) {
  const char* s = sel;
  bool set = true;
  if (lower(*s) == 'x') {
    set = false;
    ++s;
  }
  // A first digit from 1 to 9 is what identifies an address mask, so a mask cannot begin with a
  // wildcard.
  if (*s >= '1' && *s <= '9') return select_mask(w, s, which, set);
  switch (lower(*s)) {
    case 'e': select_account(w, s + 1, which, set); return true;
    case 'g': gate_news_mark_areas(s + 1, -1, which, set); return true;
    case 's': {
      int server = gate_news_find_server(s + 1);
      if (server < 0) cli_option_error(w.event, HELP_UNKNOWN_SERVER, s + 1);
      else gate_news_mark_areas(nullptr, server, which, set);
      return true;
    }
    case 'a': select_all_accounts(w, which, set); return true;
    default: break;
  }
  // These letters can only select. With an x in front they fall through to the error below, which
  // shows the selector as typed.
  if (set) {
    switch (lower(*s)) {
      case 'b': cli_mark_nodes_by_kind(CLI_KIND_BINKP, which, -1, 1, 0); return true;
      case 'd': cli_mark_nodes_by_kind(CLI_KIND_DIR, which, -1, 1, 0); return true;
      case 'f': cli_mark_nodes_by_kind(CLI_KIND_FTP, which, -1, 1, 0); return true;
      case 'm':
        cli_mark_nodes_by_kind(CLI_KIND_MAIL, which, -1, 1, 0);
        if (which & CLI_POLL) {
          masks_from_links(w);
          w.extra() = g_all_accounts_mask;
        }
        if (which & CLI_SEND) w.send_mask |= g_all_accounts_mask;
        select_spools(w, which);
        return true;
      case 't': select_spools(w, which); return true;
      case 'n': gate_news_mark_areas(nullptr, -1, which, 1); return true;
      default: break;
    }
  }
  cli_option_error(w.event, HELP_BAD_SELECTOR, sel);
  return true;
}

// The arguments after args[i] up to the next option.
size_t operands_end(const std::vector<const char*>& args, size_t i) {
  // Returns i + 1 when no operand follows. As - and + end the list, no operand can begin with
  // either.
  size_t j = i + 1;
  while (j < args.size() && !is_option(args[j])) ++j;
  return j;
}

// -f, -s, -fs: returns the index of the last argument used; false in *go_on
// when an address mask matched nothing.
size_t opt_fetch_send(Work& w, const std::vector<const char*>& args, size_t i, unsigned which, bool* go_on) {
  w.fetch_send = true;
  size_t end = operands_end(args, i);
  if (end == i + 1) select_everything(w, which);
  for (size_t j = i + 1; j < end; ++j) {
    if (!apply_selector(w, args[j], which)) {
      w.result = 0;
      *go_on = false;
      break;
    }
  }
  return end - 1;
}

// -h, -n: KovFix "%HELP" or "%STATUS" requests.
size_t opt_fix(Work& w, const std::vector<const char*>& args, size_t i, bool help) {
  w.action = 2;
  size_t end = operands_end(args, i);
  // While -da checks the events before the program is resident, the operands are skipped and no
  // request goes out.
  if (w.event != CLI_COMMAND_LINE && !g_resident) return end - 1;
  const char* request = help ? "%HELP" : "%STATUS";
  for (int k : cli_fix_select(w.event, args.data() + i + 1, end - i - 1, help))
    fix_command(request, &g_cfg.nodes[k], nullptr);
  return end - 1;
}

// -r: FTP scripts to run.
size_t opt_scripts(Work& w, const std::vector<const char*>& args, size_t i) {
  w.action = 2;
  size_t end = operands_end(args, i);
  if (end == i + 1) {
    cli_option_error(w.event, HELP_NO_SCRIPTS);
    return i;
  }
  if (w.event != CLI_COMMAND_LINE && !g_resident) return end - 1;
  size_t count = end - i - 1;
  // The extra zeroed entry ends the list, and also makes a half-filled list ready for
  // cli_script_list_free when strdup fails.
  auto** list = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (list == nullptr) return end - 1;
  for (size_t k = 0; k < count; ++k) {
    // Copies are needed because an event's words live only as long as the call to apply.
    list[k] = strdup(args[i + 1 + k]);
    if (list[k] == nullptr) {
      cli_script_list_free(list);
      return end - 1;
    }
  }
  // The old list goes only once the new one is complete, so running out of memory keeps the
  // previous scripts.
  cli_script_list_free(g_script_list);
  g_script_list = list;
  g_run_flags |= RUN_SEND;
  return end - 1;
}

// -da: checks every mailer event's options now, so that a wrong event is
// reported at start, then turns resident.
void opt_daemon(Work& w) {
  w.action = 2;
  if (g_cfg.semaphore_dir[0] == '\0') {
    cli_option_error(w.event, HELP_NO_SEM_DIR);
    return;
  }
  if (g_resident || g_checking_events) {
    cli_option_error(w.event, HELP_ALREADY_RESIDENT);
    return;
  }
  // Start-up only: nothing refers to an earlier table yet.
  cfg_events_free();
  cfg_events_load();
  g_checking_events = true;
  for (int e = 0; e < g_cfg.event_count; ++e) {
    unsigned kind = (g_cfg.events[e].flags & EVT_KIND_MASK) >> EVT_KIND_SHIFT;
    if (kind != 0 && kind != 2) continue;
    // The accounts chosen by the checked events are thrown away and do not reach the caller's
    // mask.
    uint32_t scratch = 0;
    cli_apply_options(0, nullptr, &scratch, e);
  }
  g_checking_events = false;
  // Set only after the check: until then cli_option_error_text prints a wrong event option and
  // ends the program, afterwards it just logs it.
  g_resident = 1;
}

void opt_maintenance(Work& w) {
  w.action = 2;
  if (g_resident) return;
  if (g_cfg.history_in_file[0] != '\0') evt_daily_trim_cb(g_cfg.history_in_file);
  if (g_cfg.history_out_file[0] != '\0') evt_daily_trim_cb(g_cfg.history_out_file);
  gate_lists_periodic();
  ftpd_users_daily();
}

// The default when no action is given: everything both ways.
void select_default(Work& w) {
  cli_mark_nodes_by_kind(CLI_KIND_ALL, CLI_POLL | CLI_SEND, -1, 1, 0);
  masks_from_links(w);
  w.extra() = g_all_accounts_mask;
  w.send_mask |= g_all_accounts_mask;
  g_cfg.queue_flags |= QF_ALL_SELECTED;
  if (!(g_cfg.session_flags & kSpoolsOff)) {
    if (g_cfg.spool_flags & kPickupSpoolOn) g_run_flags |= RUN_PICKUP;
    if (g_cfg.spool_flags & kSendSpoolOn) g_run_flags |= RUN_SEND_SPOOL;
  }
  gate_news_mark_areas(nullptr, -1, CLI_POLL | CLI_SEND, 1);
}

// Every word of args, in order; false when an address mask matched nothing.
void apply_words(Work& w, const std::vector<const char*>& args) {
  // Handlers that take operands return the index of the last one used, so i may move by more than
  // one word per round.
  for (size_t i = 0; i < args.size(); ++i) {
    const char* a = args[i];
    if (!is_option(a)) {
      cli_option_error(w.event, HELP_NOT_AN_OPTION, a);
      continue;
    }
    // + switches on and - switches off, which matters only for b and du; the other options treat
    // both signs alike.
    bool plus = a[0] == '+';
    const char* o = a + 1;
    bool has_next = i + 1 < args.size();
    switch (lower(o[0])) {
      case 'b': g_cfg.run_between = plus; break;
      case 'd':
        if (prefix_ci(o, "da")) opt_daemon(w);
        else if (prefix_ci(o, "du")) g_cfg.dial_on_demand = plus;
        break;
      case 'e':
        // The letter is taken even when it is not used, so that it is not
        // read as an argument of its own.
        if (has_next) {
          ++i;
          if (!g_resident) route_set_current_event(args[i][0]);
        }
        break;
      case 'f':
      case 's': {
        unsigned which = 0;
        bool ok = true;
        // The letters combine in any order, so -sf equals -fs. Any other letter makes the whole
        // word unknown: -fx is not taken as -f.
        for (const char* c = o; *c != '\0' && ok; ++c) {
          int l = lower(*c);
          if (l == 'f') which |= CLI_POLL;
          else if (l == 's') which |= CLI_SEND;
          else ok = false;
        }
        if (!ok) {
          cli_option_error(w.event, HELP_UNKNOWN_OPTION, a);
          break;
        }
        bool go_on = true;
        i = opt_fetch_send(w, args, i, which, &go_on);
        if (!go_on) return;
        break;
      }
      case 'h':
      case 'n': i = opt_fix(w, args, i, lower(o[0]) == 'h'); break;
      case 'i': break;
      case 'm':
        if (prefix_ci(o, "mai")) opt_maintenance(w);
        else if (has_next) ++i;  // the profile of -map, taken before the load
        break;
      case 'p':
        if (has_next) {
          ++i;
          // Keeps the value in 0 to 3: 6 becomes 2, and a word that is no number counts as 0.
          g_cfg.idle_level = static_cast<uint8_t>(std::atoi(args[i]) & 3);
        }
        break;
      case 'r': i = opt_scripts(w, args, i); break;
      case 't': g_trim_log_now = 1; break;
      default: cli_option_error(w.event, HELP_UNKNOWN_OPTION, a); break;
    }
  }
}

int apply(int argc, char** argv, uint32_t* account_mask, int event) {
  std::vector<std::string> words;
  std::vector<const char*> args;
  if (event == CLI_COMMAND_LINE) {
    std::string joined;
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
      args.push_back(argv[i]);
      joined += argv[i];
      joined += ' ';
    }
    log_write(LOG_SESSION, "%s", lang_format(0, g_help_table, g_help_count, HELP_OPTIONS_LOG, joined.c_str()).c_str());
  } else {
    // The forced-run slot lies just behind the events.
    if (g_cfg.events == nullptr || event < 0 || event > g_cfg.event_count) return 0;
    const char* raw = g_cfg.events[event].text;
    std::string text(raw, strnlen(raw, kEventTextSize));
    size_t p = 0;
    while (p < text.size()) {
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
      size_t q = p;
      while (q < text.size() && text[q] != ' ' && text[q] != '\t') ++q;
      if (q > p) words.emplace_back(text, p, q - p);
      p = q;
    }
    // Taken only after words is complete, because growing the vector moves the strings and would
    // leave earlier pointers dangling.
    for (const std::string& s : words) args.push_back(s.c_str());
    // An event starts with the node marks cleared, so nothing selected by an earlier run is
    // carried along. The command line keeps the marks it finds.
    for (unsigned i = 0; i < g_cfg.node_count; ++i)
      g_cfg.nodes[i].flags &= static_cast<uint8_t>(~(NODE_SELECTED_SEND | NODE_SELECTED_POLL));
    g_cfg.queue_flags &= static_cast<uint8_t>(~(QF_INET_TO_FIDO | QF_FIDO_TO_INET));
  }

  Work w;
  w.event = event;
  w.slot = account_mask;
  w.node_masks.assign(size_t(g_cfg.node_count) + 1, 0);
  // An event with nothing to do simply runs everything; only the command
  // line may show the usage instead.
  if (event == CLI_COMMAND_LINE && (g_cfg.unpack_cmd_count & kUsageSwitch) == kUsageSwitch) w.action = 1;

  apply_words(w, args);
  // An unmatched address mask ends the call before the collected masks reach the caller; marks and
  // run flags already set stay.
  if (w.result == 0) return 0;

  // Any -f or -s suppresses the default, whatever its selectors chose. Actions such as -h or -r do
  // so too by setting action to 2, so they run without a full poll and send.
  if (!w.fetch_send) {
    if (w.action == 0) select_default(w);
    else if (w.action == 1) cli_usage();
  }

  // The last entry is extra(), so accounts without a node are included. Bits already in the
  // caller's mask stay.
  for (uint32_t m : w.node_masks) *account_mask |= m;
  if (w.extra() != 0) {
    g_cfg.queue_flags |= QF_INET_TO_FIDO;
    g_run_flags |= RUN_POLL;
  }
  if (w.send_mask != 0) {
    g_cfg.queue_flags |= QF_FIDO_TO_INET;
    g_run_flags |= RUN_SEND;
  }

  if (gate_cfg_is_loaded()) {
    uint8_t sw = gate_news_run_switches() & (CF_NEWS_POLL | CF_NEWS_SEND);
    // Both news bits are replaced by what gate_news_run_switches reports; the other cycle flags
    // keep their values.
    g_cfg.cycle_flags = static_cast<uint8_t>((g_cfg.cycle_flags & ~(CF_NEWS_POLL | CF_NEWS_SEND)) | sw);
    if (sw & CF_NEWS_POLL) g_run_flags |= RUN_POLL;
    if (sw & CF_NEWS_SEND) g_run_flags |= RUN_SEND;
    // The gate configuration is kept only for sending to the Internet side or for news; a run that
    // just polls mail releases it.
    if (!(g_cfg.queue_flags & QF_FIDO_TO_INET) && !(g_cfg.cycle_flags & (CF_NEWS_POLL | CF_NEWS_SEND)))
      gate_cfg_release();
  }
  return w.result;
}

// What the prescan does with an argument it does not know.
[[noreturn]] void prescan_unknown(const char* arg, uint32_t page) {
  // page is set when a known option came before, so -f -? shows the page for -f.
  // cli_show_help_page ends the program, and the lines below run only for page 0.
  if (page != 0) cli_show_help_page(page);
  if (std::strcmp(arg, "-?") == 0) cli_usage();
  // Text 33 ends with a character the prescan leaves out.
  std::string fmt = help_text(HELP_UNKNOWN_OPTION);
  if (!fmt.empty()) fmt.pop_back();
  std::string line;
  // The text comes from a loaded table, so its placeholders are checked before it serves as a
  // format. With one %s the argument goes in, with none it is appended, otherwise it stands alone.
  if (lang_format_ok(fmt.c_str(), "s")) line = lang_detail::format_checked(fmt.c_str(), arg);
  else if (lang_format_ok(fmt.c_str(), "")) line = lang_detail::format_checked(fmt.c_str()) + arg;
  else line = arg;
  std::fprintf(stderr, "%s\n", line.c_str());
  cli_usage();
}

}  // namespace

void cli_help_texts_load() {
  if (g_help_table == nullptr) lang_load_section(0, &g_help_blob, &g_help_table, &g_help_count);
}

void cli_help_texts_free() {
  lang_free_section(g_help_blob, g_help_table);
  g_help_blob = nullptr;
  g_help_table = nullptr;
  g_help_count = 0;
}

void cli_script_list_free(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) std::free(*p);
  std::free(list);
}

void cli_option_error_text(int event, const std::string& text) {
  // A resident program logs the error and the call returns, so callers need a way to go on after
  // it. Before that the process ends here, with status 0.
  if (g_resident) {
    log_write(LOG_ERROR, "%s", text.c_str());
    return;
  }
  if (event != CLI_COMMAND_LINE) {
    char letter = '?';
    // event_count itself is allowed, as the forced-run slot has a letter too; an event outside the
    // table prints a question mark.
    if (g_cfg.events != nullptr && event >= 0 && event <= g_cfg.event_count)
      letter = static_cast<char>(g_cfg.events[event].letter);
    std::fprintf(stderr, "%s%c.\n", help_text(HELP_EVENT_PREFIX), letter);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(0);
}

void cli_show_help_page(uint32_t page) {
  std::string text = help_text(page);
  std::string prompt = help_text(HELP_PAUSE_PROMPT);
  // No one to press a key: the page goes out whole.
  bool pause = isatty(STDIN_FILENO) == 1;
  size_t lines = 0;
  bool after_pause = false;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    size_t len = nl == std::string::npos ? text.size() - p : nl - p + 1;
    if (after_pause) {
      // The cursor stands where the prompt began: blank out what the line
      // will not cover.
      size_t visible = nl == std::string::npos ? len : len - 1;
      // With a 20-character prompt and a 5-character line, 20 blanks wipe the prompt and 20
      // backspaces return to its start before the line is written.
      if (visible < prompt.size()) {
        put_repeated(' ', prompt.size());
        put_repeated('\b', prompt.size());
      }
      after_pause = false;
    }
    std::fwrite(text.data() + p, 1, len, stderr);
    p += len;
    // Pauses after each 20th line but not when the text ends there: a page of 40 lines stops once.
    if (nl != std::string::npos && ++lines % kLinesPerPause == 0 && p < text.size() && pause) {
      std::fputs(prompt.c_str(), stderr);
      std::fflush(stderr);
      unsigned char key;
      ssize_t r;
      do r = read(STDIN_FILENO, &key, 1);
      while (r < 0 && errno == EINTR);
      // End of input or a read error turns pausing off, so the remaining text comes out without
      // further waiting.
      if (r <= 0) pause = false;
      put_repeated('\b', prompt.size());
      after_pause = true;
    }
  }
  std::fflush(stderr);
  std::exit(0);
}

void cli_usage() {
  std::fputs("Kovaline 2.24\n", stdout);
  // The flush puts this line out before the help page, which goes to stderr.
  std::fflush(stdout);
  cli_show_help_page(HELP_USAGE_PAGE);
}

void cli_prescan_args(int argc, char** argv, const char** profile) {
  uint32_t page = 0;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* a = argv[i];
    if (!is_option(a)) continue;
    const char* o = a + 1;
    // page remembers the help page of the latest option, for a -? that follows. Calls to cli_usage
    // and prescan_unknown do not return, so no case runs on behind them.
    switch (lower(o[0])) {
      case 'm':
        if (prefix_ci(o, "map")) {
          if (i + 1 >= argc || argv[i + 1] == nullptr) {
            std::fprintf(stderr, "%s\n", help_text(HELP_MAP_NO_NAME));
            std::exit(0);
          }
          // Steps over the name, so a profile whose name begins with a minus is not read as an
          // option.
          ++i;
          if (std::strcmp(argv[i], "-?") == 0) cli_show_help_page(5);
          *profile = argv[i];
        } else if (prefix_ci(o, "mai")) {
          page = 18;
        } else {
          cli_usage();
        }
        break;
      case 'a':
        if (prefix_ci(o, "autod")) page = 11;
        else if (prefix_ci(o, "autoh")) page = 12;
        else prescan_unknown(a, page);
        break;
      case 'b': page = 9; break;
      case 'd':
        if (prefix_ci(o, "da")) page = 17;
        else if (prefix_ci(o, "du")) page = 10;
        else cli_usage();
        break;
      case 'e': page = 19; break;
      case 'f': page = 4; break;
      case 'h': page = 15; break;
      case 'n': page = 14; break;
      case 'p': page = 6; break;
      case 'r': page = 16; break;
      case 's': page = 3; break;
      case 't': page = 7; break;
      default: prescan_unknown(a, page);
    }
  }
}

int cli_apply_options(int argc, char** argv, uint32_t* account_mask, int event) {
  cli_help_texts_load();
  ++g_apply_depth;
  int result = apply(argc, argv, account_mask, event);
  if (--g_apply_depth == 0) cli_help_texts_free();
  return result;
}

void cli_mark_node(int node, unsigned which, int set, uint32_t account_mask) {
  if (node < 0 || node >= static_cast<int>(g_cfg.node_count) || g_cfg.nodes == nullptr) return;
  NodeRecord& n = g_cfg.nodes[node];
  // Nodes with NODE_NO_POLL_MARK are left alone: the poll mark is neither set nor cleared. The
  // same holds for paused nodes and the send mark.
  if ((which & CLI_POLL) && !(n.state & NODE_NO_POLL_MARK)) {
    MailFetchLink* l = mail_fetch_link(n);
    // A mask of 0 means no condition; otherwise the node must have a mail link with at least one
    // of the accounts.
    if (account_mask == 0 || (l != nullptr && (l->account_mask & account_mask))) {
      if (set) n.flags |= NODE_SELECTED_POLL;
      else n.flags &= static_cast<uint8_t>(~NODE_SELECTED_POLL);
      g_run_flags |= RUN_POLL;
    }
  }
  if ((which & CLI_SEND) && !(n.flags & NODE_PAUSED)) {
    MailLink* l = mail_send_link(n);
    if (account_mask == 0 || (l != nullptr && (l->account_mask & account_mask))) {
      if (set) n.flags |= NODE_SELECTED_SEND;
      else n.flags &= static_cast<uint8_t>(~NODE_SELECTED_SEND);
      g_run_flags |= RUN_SEND;
    }
  }
}

void cli_mark_nodes_by_kind(unsigned kind_bits, unsigned which, int node, int set, uint32_t account_mask) {
  if (node >= 0) {
    cli_mark_node(node, which, set, account_mask);
    return;
  }
  if (g_cfg.nodes == nullptr) return;
  for (unsigned i = 0; i < g_cfg.node_count; ++i) {
    const NodeRecord& n = g_cfg.nodes[i];
    // A node may fetch by one kind and send by another, so each direction is tested and marked in
    // its own call.
    if ((which & CLI_POLL) && (kind_bit(cfg_node_fetch_kind(n)) & kind_bits))
      cli_mark_node(static_cast<int>(i), CLI_POLL, set, account_mask);
    if ((which & CLI_SEND) && (kind_bit(cfg_node_send_kind(n)) & kind_bits))
      cli_mark_node(static_cast<int>(i), CLI_SEND, set, account_mask);
  }
}

std::vector<int> cli_fix_select(int event, const char* const* masks, size_t count, bool help) {
  std::vector<uint8_t> chosen(g_cfg.node_count, 0);
  bool any_include = false;
  for (size_t j = 0; j < count; ++j)
    if (lower(masks[j][0]) != 'x') any_include = true;
  if (!any_include) std::fill(chosen.begin(), chosen.end(), 1);
  // Inclusions first, then exclusions, so that an exclusion wins whatever
  // the order of the masks.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t j = 0; j < count; ++j) {
      bool exclude = lower(masks[j][0]) == 'x';
      if (exclude != (pass == 1)) continue;
      const char* mask = exclude ? masks[j] + 1 : masks[j];
      bool matched = false;
      for (unsigned k = 0; k < g_cfg.node_count; ++k) {
        if (!node_matches(g_cfg.nodes[k], mask, true)) continue;
        matched = true;
        chosen[k] = exclude ? 0 : 1;
      }
      if (!matched) cli_option_error(event, HELP_MASK_NO_NODE, mask);
    }
  }
  std::vector<int> out;
  // Refusals are applied last, so even a node named outright gets no request if its flags refuse
  // it. The result is in node order without duplicates.
  uint8_t refuses = help ? NODE_NO_HELP : NODE_NO_STATUS;
  for (unsigned k = 0; k < g_cfg.node_count; ++k)
    if (chosen[k] && !(g_cfg.nodes[k].report_flags & refuses)) out.push_back(static_cast<int>(k));
  return out;
}

void cli_init_account_mask() {
  uint32_t mask = gate_cfg_account_masks();
  // The limit also keeps the shift below within 32 bits; shifting further would be undefined.
  unsigned limit = g_cfg.account_count < kMaskAccounts ? g_cfg.account_count : kMaskAccounts;
  uint32_t by_freq = g_cfg.freq_accounts | g_cfg.freq_robot_accounts;
  for (unsigned i = 0; i < limit && g_cfg.accounts != nullptr; ++i) {
    uint32_t bit = 1u << i;
    if ((by_freq & bit) || (g_cfg.accounts[i].accept & kAcceptPolled)) mask |= bit;
  }
  g_all_accounts_mask = mask;
  g_suspended = 0;
}
