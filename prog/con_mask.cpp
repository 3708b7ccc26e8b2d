/*
 * Lets the user type address masks and turns them into marks on the matching nodes, for either
 * polling or sending. con_mask_prompt reads the text, and con_mask_apply resets the previous run
 * state, splits the text at white space and passes each mask to mark_poll or mark_send. Polling
 * looks through the configured nodes, sending through a snapshot of the queues. A match also sets
 * the run flag of that pass, and polling collects the mail accounts involved.
 */
#include "prog/con_mask.h"

#include <sstream>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/con.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/wild.h"
#include "prog/cli.h"
#include "prog/con_queue.h"
#include "prog/con_screen.h"
#include "prog/evt.h"
#include "prog/main_run.h"
#include "prog/tui_edit.h"

namespace {

// The mode is added to these numbers, so sending must be 0 and polling 1.
constexpr uint32_t kMsgPrompt = 51;    // %s: 52 + mode
constexpr uint32_t kMsgWhat = 52;      // 52 send, 53 poll
constexpr uint32_t kMsgNoMatch = 54;   // 54 send, 55 poll
constexpr uint32_t kMsgMarked = 56;    // %s %s: 57 + mode, the masks
constexpr uint32_t kMsgMarkedWhat = 57;
constexpr size_t kBufferSize = 160;

// Setting a bit reads and writes the whole flags byte, so the node's lock, where it has one, keeps
// a concurrent change to another bit from being lost.
void node_set_flag(NodeRecord* n, uint8_t flag) {
  if (n->lock != nullptr) os_mutex_lock(n->lock);
  n->flags |= flag;
  if (n->lock != nullptr) os_mutex_unlock(n->lock);
}

bool matches(const FtnAddr& a, const std::string& mask) {
  char text[48];
  return util_wild_match(addr_format(text, a), mask.c_str()) != 0;
}

bool mark_poll(const std::string& mask, uint32_t* accounts) {
  bool any = false;
  if (g_cfg.nodes == nullptr) return false;
  for (unsigned i = 0; i < g_cfg.node_count; ++i) {
    NodeRecord& n = g_cfg.nodes[i];
    if (n.akas == nullptr) continue;
    for (unsigned k = 0; k < n.aka_count; ++k) {
      if (!matches(n.akas[k], mask)) continue;
      node_set_flag(&n, NODE_SELECTED_POLL);
      any = true;
      // Only nodes fetched by mail add accounts; other nodes just get their mark. One matching
      // address is enough, so the rest are not tried.
      if (cfg_node_fetch_kind(n) == LINK_MAIL && n.fetch_link != nullptr)
        *accounts |= static_cast<MailFetchLink*>(n.fetch_link)->account_mask;
      break;
    }
  }
  return any;
}

bool mark_send(const std::string& mask, const std::vector<ConQueueCopy>& queues) {
  bool any = false;
  for (const ConQueueCopy& q : queues) {
    if ((q.node.flags & (QN_FINISHED | QN_IN_USE)) != 0 || q.node.node == nullptr || q.akas.empty()) continue;
    bool own = false;
    // All addresses are checked before any is matched: a queue holding even one of our own is
    // skipped, although the mask may fit another of its addresses.
    for (const FtnAddr& a : q.akas) own = own || addr_is_own_aka(a) != 0;
    if (own) continue;
    for (const FtnAddr& a : q.akas) {
      if (!matches(a, mask)) continue;
      node_set_flag(q.node.node, NODE_SELECTED_SEND);
      any = true;
      break;
    }
  }
  return any;
}

}  // namespace

bool con_mask_apply(int mode, const std::string& text, uint32_t* accounts) {
  // The reset comes before any matching, so masks that match nothing still discard the earlier run
  // state.
  evt_reset_run_state();
  *accounts = 0;
  std::vector<ConQueueCopy> queues;
  if (mode == CON_MASK_SEND) queues = con_queue_snapshot();
  std::istringstream in(text);
  std::string mask;
  bool any = false;
  while (in >> mask) {
    if (mode == CON_MASK_POLL) {
      // The call stands before "|| any" so that it runs for each mask; the other way round, the
      // masks after the first match would be skipped.
      any = mark_poll(mask, accounts) || any;
      if (any) g_run_flags |= 0x2;
    } else {
      any = mark_send(mask, queues) || any;
      if (any) g_run_flags |= 0x1;
    }
  }
  return any;
}

bool con_mask_prompt(int mode, uint32_t* accounts) {
  if (!g_console_on.load()) return false;
  mode = mode != 0 ? CON_MASK_POLL : CON_MASK_SEND;
  sys_busy_sem_touch();
  bool any = false;
  TuiWindow* w = con_dialog_open(10, 5, 15, 75);
  if (w != nullptr) {
    tui_win_goto(w, 3, 3);
    tui_win_put_text(w, msg(kMsgPrompt, msg(kMsgWhat + uint32_t(mode)).c_str()).c_str(), 66);
    char buf[kBufferSize] = "";
    tui_win_goto(w, 4, 5);
    // The limit of 159 characters leaves room for the terminator; 64 is the visible width.
    TuiEditField f{buf, int(kBufferSize) - 1, 64, "0123456789:/.*? ", 0, w};
    int key = tui_edit_field(&f);
    std::string text = buf;
    // Esc or a blank entry never reaches con_mask_apply, so the existing marks and *accounts stay
    // as they were.
    if (key == 13 && text.find_first_not_of(' ') != std::string::npos) {
      any = con_mask_apply(mode, text, accounts);
      if (!any)
        con_box(msg(kMsgNoMatch + uint32_t(mode)).c_str());
      else
        log_msg(LOG_RAW, kMsgMarked, msg(kMsgMarkedWhat + uint32_t(mode)).c_str(), text.c_str());
    }
    tui_win_close(w);
  }
  sys_busy_sem_remove();
  return any;
}
