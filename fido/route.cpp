#include "fido/route.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "core/wild.h"

std::vector<RouteEntry> g_route_table;
uint8_t g_route_hold_mail = 0;
uint8_t g_route_hold_files = 0;
std::atomic<uint8_t> g_route_event{ROUTE_EVENT_NONE};

int (*g_route_gate_own_aka)(const FtnAddr& a) = nullptr;

namespace {

int gate_own_aka(const FtnAddr& a) { return g_route_gate_own_aka != nullptr ? g_route_gate_own_aka(a) : 0; }

// "Mask longer than 49 characters in route.kov, ignored: %s"
constexpr uint32_t kMsgMaskTooLong = 485;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
  while (is_blank(*p)) ++p;
  return p;
}

bool starts_with_nocase(const char* text, const char* word) {
  for (; *word != '\0'; ++word, ++text)
    if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*word)))
      return false;
  return true;
}

bool is_wildcard(const std::string& w) { return w.find_first_of("*?[") != std::string::npos; }

// One mask word made complete; `prev` is the previous complete address
// (empty: none) and is updated as the rules say.
std::string complete_word(std::string w, std::string* prev) {
  bool has_colon = w.find(':') != std::string::npos;
  bool has_slash = w.find('/') != std::string::npos;
  bool completed = false;
  if (!is_wildcard(w) && w.find('.') == std::string::npos) {
    std::string front;
    if (!has_colon && !has_slash) {
      size_t s = prev->rfind('/');
      if (s != std::string::npos) front = prev->substr(0, s + 1);
    } else if (!has_colon) {
      size_t s = prev->rfind(':');
      if (s != std::string::npos) front = prev->substr(0, s + 1);
    }
    // The point goes in front of a domain the word may name, so that
    // "1@fidonet" still means node 1's point 0 in that domain.
    size_t at = w.find('@');
    if (at == std::string::npos)
      w += ".0";
    else
      w.insert(at, ".0");
    w = front + w;
    completed = true;
  }
  if (g_cfg.domain_count != 0 && w.find('@') == std::string::npos) w += "@*";
  if (completed || (has_colon && has_slash))
    *prev = w;
  else
    prev->clear();
  return w;
}

bool masks_match(const char* text, const RouteMaskList& masks) {
  for (const std::string& m : masks)
    if (util_wild_match(text, m.c_str())) return true;
  return false;
}

// An entry applies when one of its masks matches and none of its exceptions.
bool entry_matches(const RouteEntry& e, const char* text) {
  return masks_match(text, e.masks) && !masks_match(text, e.exceptions);
}

size_t common_prefix(const std::string& a, const char* b) {
  size_t n = 0;
  while (n < a.size() && b[n] != '\0' && a[n] == b[n]) ++n;
  return n;
}

// Reads one line of at most ROUTE_LINE_MAX characters into `line`; the rest
// of a longer line is dropped, never read as a line of its own. False at the
// end of the file.
bool read_line(FileHandle* f, std::string* line) {
  line->clear();
  int c = fio_getc(f);
  if (c == EOF) return false;
  bool cut = false;  // a NUL ends the text of the line
  for (; c != EOF && c != '\n'; c = fio_getc(f)) {
    if (c == '\0') cut = true;
    if (!cut && line->size() < ROUTE_LINE_MAX) line->push_back(char(c));
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// What the loader does with one line.
enum LineResult { LINE_GO_ON, LINE_STOP, LINE_SKIP_SECTION };

LineResult load_line(const char* line, int lineno, uint8_t event) {
  const char* p = skip_blanks(line);
  if (starts_with_nocase(p, "route-to")) {
    p = skip_blanks(p + 8);
    const char* end = p;
    while (*end != '\0' && !is_blank(*end)) ++end;
    std::string target_text(p, size_t(end - p));
    RouteEntry e{};
    e.type = ROUTE_TO;
    e.target = addr_parse(target_text.c_str());
    addr_set_domain_from_zone(&e.target);
    // A target that is no address would send the traffic nowhere: the
    // entry goes, as one without masks does.
    bool bad_target = e.target.zone == 0 && e.target.net == 0 && e.target.node == 0;
    if (!bad_target) route_parse_masks(end, &e.masks, target_text.c_str());
    if (e.masks.empty()) {
      log_msg(LOG_ERROR, 486, lineno);
      return LINE_GO_ON;
    }
    g_route_table.push_back(std::move(e));
  } else if (starts_with_nocase(p, "except")) {
    if (!g_route_table.empty()) route_parse_masks(p + 6, &g_route_table.back().exceptions, nullptr);
  } else if (starts_with_nocase(p, "hold-mail")) {
    g_route_hold_mail = 1;
  } else if (starts_with_nocase(p, "hold-files")) {
    g_route_hold_files = 1;
  } else if (starts_with_nocase(p, "hold")) {
    RouteEntry e{};
    e.type = ROUTE_HOLD;
    route_parse_masks(p + 4, &e.masks, nullptr);
    if (e.masks.empty()) {
      log_msg(LOG_ERROR, 487, lineno);
      return LINE_GO_ON;
    }
    g_route_table.push_back(std::move(e));
  } else if (starts_with_nocase(p, "unhold-mail")) {
    g_route_hold_mail = 0;
  } else if (starts_with_nocase(p, "unhold-files")) {
    g_route_hold_files = 0;
  } else if (starts_with_nocase(p, "unhold")) {
    RouteEntry e{};
    e.type = ROUTE_UNHOLD;
    route_parse_masks(p + 6, &e.masks, nullptr);
    if (e.masks.empty()) {
      log_msg(LOG_ERROR, 488, lineno);
      return LINE_GO_ON;
    }
    g_route_table.push_back(std::move(e));
  } else if (starts_with_nocase(p, "event")) {
    const char* l = skip_blanks(p + 5);
    if (*l == '\0') {
      log_msg(LOG_ERROR, 489, lineno);
      return LINE_GO_ON;
    }
    if (event == ROUTE_EVENT_NONE) return LINE_STOP;
    if (std::toupper(static_cast<unsigned char>(*l)) == std::toupper(event)) return LINE_GO_ON;
    return LINE_SKIP_SECTION;
  }
  return LINE_GO_ON;
}

}  // namespace

size_t route_parse_masks(const char* text, RouteMaskList* list, const char* context) {
  if (text == nullptr || list == nullptr) return 0;
  std::string prev = context != nullptr ? context : "";
  size_t added = 0;
  bool dropped = false;
  const char* p = text;
  for (;;) {
    p = skip_blanks(p);
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && !is_blank(*end)) ++end;
    std::string word(p, size_t(end - p));
    p = end;
    if (word.size() > ROUTE_MASK_MAX) {
      // Cut short, a mask would match more than it says (a trailing '*'
      // left where a domain followed): refuse it instead.
      log_msg(LOG_ERROR, kMsgMaskTooLong, word.c_str());
      continue;
    }
    if (list->size() >= ROUTE_MASKS_MAX) {
      dropped = true;
      continue;
    }
    list->push_back(complete_word(std::move(word), &prev));
    ++added;
  }
  if (dropped) log_msg(LOG_ERROR, 484);
  return added;
}

int route_load_file(const char* path) {
  g_route_hold_mail = 0;
  g_route_hold_files = 0;
  FileHandle* f = fio_open(path, "rbCs");
  if (f == nullptr) return 1;
  uint8_t event = g_route_event.load();
  os_mutex_lock(&g_route_lock);
  // A second load without a free in between replaces the rules rather
  // than adding them again.
  std::vector<RouteEntry>().swap(g_route_table);
  std::string line;
  int lineno = 0;
  bool have_line = read_line(f, &line);
  while (have_line) {
    ++lineno;
    LineResult r = load_line(line.c_str(), lineno, event);
    if (r == LINE_STOP) break;
    have_line = read_line(f, &line);
    if (r == LINE_SKIP_SECTION) {
      // Up to the next line that begins with "event" right at its start.
      while (have_line && !starts_with_nocase(line.c_str(), "event")) {
        ++lineno;
        have_line = read_line(f, &line);
      }
    }
  }
  os_mutex_unlock(&g_route_lock);
  fio_close(f);
  return 1;
}

namespace {
// Between route_load and route_free (the outbound scan, under the session
// lock) the node table does not change: this thread may then also keep
// the answer "no node has that address". Each window starts afresh.
thread_local bool t_table_stable = false;
thread_local uint64_t t_window = 0;
}  // namespace

int route_load() {
  t_table_stable = true;
  ++t_window;
  std::string path = g_cfg_dir + "/route.kov";
  return route_load_file(path.c_str());
}

void route_entry_free(RouteEntry* e) {
  if (e == nullptr) return;
  RouteMaskList().swap(e->masks);
  RouteMaskList().swap(e->exceptions);
}

void route_free() {
  t_table_stable = false;
  ++t_window;
  os_mutex_lock(&g_route_lock);
  for (RouteEntry& e : g_route_table) route_entry_free(&e);
  std::vector<RouteEntry>().swap(g_route_table);
  os_mutex_unlock(&g_route_lock);
}

void route_set_current_event(char letter) { g_route_event = uint8_t(letter); }

std::string route_addr_text(const FtnAddr& a) {
  char buf[24 + 28 + 2];
  addr_format_domain(buf, a);
  std::string t = buf;
  if (g_cfg.domain_count != 0 && t.find('@') == std::string::npos) t += '@';
  return t;
}

int route_is_held(const FtnAddr& addr) {
  if (g_route_event.load() == ROUTE_EVENT_FORCED || gate_own_aka(addr)) return 0;
  std::string text = route_addr_text(addr);
  int held = 0;
  os_mutex_lock(&g_route_lock);
  for (const RouteEntry& e : g_route_table) {
    if (e.type == ROUTE_TO || !entry_matches(e, text.c_str())) continue;
    held = e.type == ROUTE_HOLD ? 1 : 0;
  }
  os_mutex_unlock(&g_route_lock);
  return held;
}

int route_lookup(const FtnAddr& addr, FtnAddr* target) {
  if (gate_own_aka(addr)) return 0;
  std::string text = route_addr_text(addr);
  int found = 0;
  long best = -1;
  os_mutex_lock(&g_route_lock);
  for (const RouteEntry& e : g_route_table) {
    if (e.type != ROUTE_TO || masks_match(text.c_str(), e.exceptions)) continue;
    // Only the masks that match say how closely the entry fits: a mask of
    // the same net that does not match must not beat a matching one.
    long count = -1;
    for (const std::string& m : e.masks)
      if (util_wild_match(text.c_str(), m.c_str())) count = std::max(count, long(common_prefix(m, text.c_str())));
    if (count > best) {
      best = count;
      if (target != nullptr) *target = e.target;
      found = 1;
    }
  }
  os_mutex_unlock(&g_route_lock);
  return found;
}

int route_node_index_by_addr(const FtnAddr& addr) {
  if (g_cfg.nodes == nullptr) return -1;
  AddrCmpFn cmp = g_addr_cmp != nullptr ? g_addr_cmp : addr_cmp;
  // The last answer of this thread: an outbound scan asks for the same
  // node for every line of its flow files, and the walk of a large node
  // table for each would make the scan quadratic. Valid for the same
  // table and comparison.
  // table and comparison: a found node is checked again, "none" is kept
  // only within a window in which the table cannot change.
  thread_local struct {
    const NodeRecord* table = nullptr;
    unsigned count = 0;
    AddrCmpFn cmp = nullptr;
    FtnAddr key{};
    int index = -1;
    uint64_t window = 0;
  } last;
  if (last.table == g_cfg.nodes && last.count == g_cfg.node_count && last.cmp == cmp && cmp(last.key, addr) == 0) {
    if (last.index < 0) {
      if (t_table_stable && last.window == t_window) return -1;
    } else if (unsigned(last.index) < g_cfg.node_count) {
      const NodeRecord& n = g_cfg.nodes[last.index];
      for (unsigned k = 0; n.akas != nullptr && k < n.aka_count; ++k)
        if (cmp(n.akas[k], addr) == 0) return last.index;
    }
  }
  int found = -1;
  for (unsigned i = 0; i < g_cfg.node_count && found < 0; ++i) {
    const NodeRecord& n = g_cfg.nodes[i];
    if (n.akas == nullptr) continue;
    for (unsigned k = 0; k < n.aka_count; ++k)
      if (cmp(n.akas[k], addr) == 0) {
        found = int(i);
        break;
      }
  }
  last.table = g_cfg.nodes;
  last.count = g_cfg.node_count;
  last.cmp = cmp;
  last.key = addr;
  last.index = found;
  last.window = t_window;
  return found;
}

NodeRecord* route_node_by_addr(const FtnAddr& addr) {
  int i = route_node_index_by_addr(addr);
  return i < 0 ? nullptr : &g_cfg.nodes[i];
}
