// The command line and the control options. Options are not carried out one
// by one: they mark nodes (NodeRecord.flags bits 4 and 6), accounts and news
// areas, and at the end the run flags of the cycle (g_run_flags) and the
// accounts to poll are derived from the marks. The same options come from
// the command line and from the text of a scheduler event.
//
// Texts are those of language section 0 (the help pages and the option
// errors).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lang.h"

// g_run_flags: what the processing cycle does.
constexpr uint32_t RUN_SEND = 0x001;        // outbound (send) pass
constexpr uint32_t RUN_POLL = 0x002;        // inbound (poll) pass
constexpr uint32_t RUN_PICKUP = 0x008;      // inbound pass of the mail side (pickup spool)
constexpr uint32_t RUN_SEND_SPOOL = 0x800;  // send pass of the mail side (send spool)

// GeneralConfig.queue_flags run switches.
constexpr uint8_t QF_INET_TO_FIDO = 0x04;  // Internet mail is gatewayed into FidoNet
constexpr uint8_t QF_FIDO_TO_INET = 0x08;  // FidoNet mail to the Internet, e-mail nodes sent to
constexpr uint8_t QF_ALL_SELECTED = 0x10;
// GeneralConfig.cycle_flags run switches (news areas).
constexpr uint8_t CF_NEWS_POLL = 0x04;
constexpr uint8_t CF_NEWS_SEND = 0x08;

// The event index that means the command line.
constexpr int CLI_COMMAND_LINE = 255;
// Which marks an option sets: polling (flags bit 6) and sending (bit 4).
constexpr unsigned CLI_POLL = 0x001;
constexpr unsigned CLI_SEND = 0x100;
// Kind bits of cli_mark_nodes_by_kind.
constexpr unsigned CLI_KIND_MAIL = 0x01;   // LinkKind 2
constexpr unsigned CLI_KIND_DIR = 0x02;    // LinkKind 1
constexpr unsigned CLI_KIND_FTP = 0x04;    // LinkKind 3
constexpr unsigned CLI_KIND_BINKP = 0x10;  // LinkKind 4
constexpr unsigned CLI_KIND_ALL = 0x17;

// Help texts of language section 0.
constexpr uint32_t HELP_USAGE_PAGE = 13;
constexpr uint32_t HELP_PAUSE_PROMPT = 20;
constexpr uint32_t HELP_MAP_NO_NAME = 21;
constexpr uint32_t HELP_EVENT_PREFIX = 23;
constexpr uint32_t HELP_OPTIONS_LOG = 24;
constexpr uint32_t HELP_UNKNOWN_ACCOUNT = 25;
constexpr uint32_t HELP_MASK_NO_NODE = 26;
constexpr uint32_t HELP_BAD_SELECTOR = 27;
constexpr uint32_t HELP_NO_SCRIPTS = 28;
constexpr uint32_t HELP_NO_SEM_DIR = 29;
constexpr uint32_t HELP_ALREADY_RESIDENT = 30;
constexpr uint32_t HELP_UNKNOWN_OPTION = 33;
constexpr uint32_t HELP_NOT_AN_OPTION = 34;
constexpr uint32_t HELP_UNKNOWN_SERVER = 35;

// What the options set for the next processing cycle (reset per run by the
// start-up code).
extern uint32_t g_run_flags;
// Resident mode (-da).
extern uint8_t g_resident;
// FTP scripts given with -r: malloc'd copies ended by a null entry, or null
// for none. Consumed by the send pass; free with cli_script_list_free.
extern char** g_script_list;
// The accounts a full poll covers (cli_init_account_mask).
extern uint32_t g_all_accounts_mask;
// Another program holds the busy semaphore: the system is suspended.
extern std::atomic<uint8_t> g_suspended;

// The first look at the command line, before any configuration is loaded:
// help requests (they end the program with exit code 0) and the profile
// given with -map (left null when none; it points into argv).
void cli_prescan_args(int argc, char** argv, const char** profile);

// Applies control options: the command line (event CLI_COMMAND_LINE; argv[0]
// is the program) or the text of event `event` of g_cfg.events (argc and
// argv are not used). The accounts to poll are ORed into *account_mask.
// Returns 1, or 0 when an address mask matched no node (or the event does
// not exist).
int cli_apply_options(int argc, char** argv, uint32_t* account_mask, int event);

// Reports an option error with an already formatted text: in resident mode
// it is logged at LOG_ERROR and the call returns; otherwise it goes to
// stderr (for an event after help text 23 and the event's letter) and the
// program ends with exit code 0.
void cli_option_error_text(int event, const std::string& text);
// The same with help text n of section 0, formatted (checked) with args.
// Section 0 must be loaded (cli_help_texts_load).
template <typename... Args>
void cli_option_error(int event, uint32_t n, Args... args);

// Writes help text `page` of section 0 to stderr, pausing after every 20
// lines when standard input is a terminal, then ends the program (exit 0).
[[noreturn]] void cli_show_help_page(uint32_t page);
// "Kovaline 2.24" on stdout, then the usage page; ends the program.
[[noreturn]] void cli_usage();

// Sets (set 1) or clears the polling mark (which bit 0) and/or the sending
// mark (which bit 8) of node `node`; with a non-zero account mask only when
// the node's e-mail link uses one of those accounts.
void cli_mark_node(int node, unsigned which, int set, uint32_t account_mask);
// cli_mark_node for node `node`, or with node -1 for every node whose fetch
// kind (polling) or send kind (sending) is selected by the kind bits.
void cli_mark_nodes_by_kind(unsigned kind_bits, unsigned which, int node, int set, uint32_t account_mask);

// The nodes (indices, in table order) that a KovFix request of -h (help) or
// -n receives: those whose first address matches one of the masks (a mask
// beginning with 'x' excludes; with no including mask every node counts),
// without those that refuse that request. A mask that matches no node is
// reported through cli_option_error.
std::vector<int> cli_fix_select(int event, const char* const* masks, size_t count, bool help);

// Computes g_all_accounts_mask and clears g_suspended; at every (re)start,
// after the configuration is loaded.
void cli_init_account_mask();

// Frees a script list (null is fine).
void cli_script_list_free(char** list);

// Section 0 while options are processed: loaded on demand, freed at the end
// of every top-level cli_apply_options.
extern char** g_help_table;
extern uint32_t g_help_count;
void cli_help_texts_load();
void cli_help_texts_free();

template <typename... Args>
void cli_option_error(int event, uint32_t n, Args... args) {
  cli_help_texts_load();
  cli_option_error_text(event, lang_format(0, g_help_table, g_help_count, n, args...));
}
