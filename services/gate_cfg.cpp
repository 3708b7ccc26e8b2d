/*
 * Loads the gateway's configuration file into one shared GateConfig, answers questions from it,
 * and writes changed news article marks back when it is let go. gate_cfg_acquire loads on first
 * use and gate_cfg_release frees, so pointers into the configuration end with the release. Reading
 * runs straight through the header and body, then follows the entry and member chains by file
 * offset, with Reader noting the ranges already taken. Freeing loops by the stored counts, which
 * is why the readers raise a count only together with its list.
 */
#include "services/gate_cfg.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <span>

#include "core/cfg_general.h"
#include "core/cfg_mail.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/sys_state.h"
#include "core/wild.h"
#include "fido/q_store.h"
#include "fido/route.h"
#include "services/gate_inet.h"
#include "services/gate_lists.h"
#include "services/muser.h"

GateConfig* g_gate_cfg = nullptr;

namespace {

constexpr const char kFileName[] = "/gateway.kov";

// The selector bits of the control options (poll, send).
constexpr unsigned kSelectPoll = 0x001;
constexpr unsigned kSelectSend = 0x100;

// Handed out when there is no memory for a configuration. It is not from the heap, so
// gate_cfg_release must leave it alone.
GateConfig g_gate_empty;

// "gateway.kov is damaged at offset %lu: what follows is not used"
constexpr uint32_t kMsgDamaged = 1180;
// "gateway.kov changed since it was loaded: the news article marks are not written back"
constexpr uint32_t kMsgChanged = 1181;
// "Cannot write the news article marks back into %s"
constexpr uint32_t kMsgWriteBack = 1182;

// The file being read, its size, and the byte ranges the entries and list
// members read so far occupy. An entry or member whose range meets one of
// them ends its chain: a chain can point anywhere, backwards too, but it
// can never come round to what it has read already, so it always ends,
// and every record of it costs file bytes of its own, so memory stays
// bounded by the file.
struct Reader {
  FileHandle* f = nullptr;
  uint64_t size = 0;
  std::map<uint64_t, uint64_t> used;  // start -> end
  char buf[CFG_STRING_MAX + 1];

  bool read(void* dst, size_t n) { return fio_read(dst, 1, n, f) == n; }
  // The string belongs to the caller, who frees it with cfg_free_string; buf is just working
  // space. Null is taken as a failed read.
  char* str() { return cfg_read_string(f, std::span<char, CFG_STRING_MAX + 1>(buf)); }
  uint64_t pos() const { return uint64_t(fio_tell(f)); }
  // An offset equal to the size is refused as well, since no byte could be read there.
  bool seek(uint64_t at) { return at < size && fio_seek(f, long(at), SEEK_SET) == 0; }
  // Whether `count` records of at least `each` bytes can still follow.
  bool room(uint64_t count, uint64_t each) const {
    uint64_t p = pos();
    // p <= size is tested first, as the subtraction would otherwise wrap round to a huge number.
    return p <= size && count * each <= size - p;
  }
  // The ranges in used do not overlap, so just two neighbours matter: the first one starting at or
  // after start, and the one before it. With 100 to 200 in use, 150 to 160 is refused because the
  // earlier range ends at 200, and 200 to 250 is free, since ends are exclusive.
  bool is_free(uint64_t start, uint64_t end) const {
    auto next = used.lower_bound(start);
    if (next != used.end() && next->first < end) return false;
    if (next != used.begin() && std::prev(next)->second > start) return false;
    return true;
  }
  // An empty range is refused, so a successful claim always takes up file bytes.
  bool claim(uint64_t start, uint64_t end) {
    if (end <= start || !is_free(start, end)) return false;
    used[start] = end;
    return true;
  }
};

void free_items(GateHeaderItem* items, unsigned n) {
  if (items == nullptr) return;
  for (unsigned i = 0; i < n; ++i) cfg_free_string(items[i].name);
  std::free(items);
}

void free_rule_sets(HdrRuleSet* sets, unsigned n) {
  if (sets == nullptr) return;
  for (unsigned i = 0; i < n; ++i) cfg_gateway_item_free(&sets[i]);
  std::free(sets);
}

// Header-name lists A and B: their items, then one name per item. Both
// lists or neither (counts zeroed then).
bool read_header_lists(Reader& r, uint8_t* na, uint8_t* nb, GateHeaderItem** a, GateHeaderItem** b) {
  *a = *b = nullptr;
  unsigned n[2] = {*na, *nb};
  GateHeaderItem* lists[2] = {nullptr, nullptr};
  // The items of both lists come before the first name, so the room is tested for both together:
  // the fixed part of each item and at least one byte for its name.
  bool ok = r.room(n[0] + n[1], GATE_HEADER_ITEM_SIZE + 1);
  for (int k = 0; k < 2 && ok; ++k) {
    if (n[k] == 0) continue;
    lists[k] = static_cast<GateHeaderItem*>(std::calloc(n[k], sizeof(GateHeaderItem)));
    ok = lists[k] != nullptr;
    for (unsigned i = 0; ok && i < n[k]; ++i) {
      uint8_t raw[GATE_HEADER_ITEM_SIZE];
      ok = r.read(raw, sizeof raw);
      if (ok) rec_decode(g_gate_header_item_table, raw, &lists[k][i]);
    }
  }
  for (int k = 0; k < 2 && ok; ++k)
    for (unsigned i = 0; ok && i < n[k]; ++i) ok = (lists[k][i].name = r.str()) != nullptr;
  if (!ok) {
    // The full length is passed even after a partial read; calloc has left the items not reached
    // as zeros.
    for (int k = 0; k < 2; ++k) free_items(lists[k], n[k]);
    *na = *nb = 0;
    return false;
  }
  *a = lists[0];
  *b = lists[1];
  return true;
}

// `count` rule sets, all or none (count zeroed then).
bool read_rule_sets(Reader& r, uint8_t* count, HdrRuleSet** out) {
  *out = nullptr;
  if (*count == 0) return true;
  bool ok = r.room(*count, HDR_RULESET_HEAD_SIZE);
  HdrRuleSet* sets = ok ? static_cast<HdrRuleSet*>(std::calloc(*count, sizeof(HdrRuleSet))) : nullptr;
  if (sets != nullptr && cfg_read_addr_list(sets, *count, r.f) == 0) {
    *out = sets;
    return true;
  }
  // After a failed read the whole array is freed by its full count; the sets that were not reached
  // are still zero from calloc.
  free_rule_sets(sets, *count);
  *count = 0;
  return false;
}

// Expects a zeroed record and fills it in file order: fixed part, sender, header lists, inbound
// and outbound rule sets, single rules. On false the parts already read stay in place, and
// read_entry frees them through cfg_gateway_entry_free.
bool read_overrides(Reader& r, GateOverrides* o) {
  uint8_t raw[GATE_OVERRIDES_SIZE];
  if (!r.read(raw, sizeof raw)) return false;
  rec_decode(g_gate_overrides_table, raw, o);
  rec_decode(g_gate_settings_table, raw + GATE_OVERRIDES_SETTINGS, &o->settings);
  // Counts stay zero until their lists are read, so a failure leaves a
  // record that frees cleanly.
  uint8_t in = o->inbound_rule_count, out = o->outbound_rule_count, rules = o->settings.rule_count;
  o->inbound_rule_count = o->outbound_rule_count = o->settings.rule_count = 0;
  if ((o->news_sender = r.str()) == nullptr) return false;
  if (!read_header_lists(r, &o->settings.inbound_header_count, &o->settings.outbound_header_count,
                         &o->headers_a, &o->headers_b))
    return false;
  o->inbound_rule_count = in;
  if (!read_rule_sets(r, &o->inbound_rule_count, &o->inbound_rules)) return false;
  o->outbound_rule_count = out;
  if (!read_rule_sets(r, &o->outbound_rule_count, &o->outbound_rules)) return false;
  if (rules == 0) return true;
  if (!r.room(rules, HDR_RULE_SIZE)) return false;
  o->rules = static_cast<HdrRule*>(std::calloc(rules, sizeof(HdrRule)));
  if (o->rules == nullptr) return false;
  o->settings.rule_count = rules;
  for (unsigned i = 0; i < rules; ++i)
    if (cfg_read_pattern(&o->rules[i], r.f) != 0) return false;
  return true;
}

bool read_line(Reader& r, std::string* out) {
  char* s = r.str();
  if (s == nullptr) return false;
  *out = s;
  cfg_free_string(s);
  return true;
}

// A list's fixed part and strings (at the current position).
bool read_list_head(Reader& r, MailListRecord* list) {
  uint8_t raw[MUSER_LIST_FIXED_SIZE];
  uint64_t at = r.pos();
  if (!r.read(raw, sizeof raw)) return false;
  rec_decode(g_mlist_fixed_table, raw, &list->fixed);
  // Members are written back through this offset: one that names another
  // place leaves the list read-only.
  if (list->fixed.own_offset != at) list->fixed.own_offset = 0;
  // The owner strings are in the file only when the flag is set. Reading too many or too few would
  // shift everything that follows.
  unsigned n = MUSER_LIST_STRINGS + ((list->fixed.flags53 & MLIST53_OWNER_LOGIN) ? MUSER_LIST_OWNER_STRINGS : 0);
  for (unsigned i = 0; i < n; ++i)
    if (!read_line(r, &list->strings[i])) return false;
  return true;
}

// The members, following their chain; a member that cannot be read whole,
// or whose place was read already, ends it.
void read_members(Reader& r, MailListRecord* list) {
  uint64_t at = list->fixed.first_member;
  for (unsigned i = 0; i < list->fixed.member_count && at != 0; ++i) {
    // The length of the strings is not known yet, so the fixed part is tested here and the claim
    // below covers the whole member. A member whose next_offset names itself is stopped here on
    // the next turn.
    if (!r.is_free(at, at + MUSER_MEMBER_FIXED_SIZE) || !r.seek(at)) return;
    uint8_t raw[MUSER_MEMBER_FIXED_SIZE];
    if (!r.read(raw, sizeof raw)) return;
    MailListMember m;
    rec_decode(g_mlist_member_table, raw, &m.fixed);
    m.offset = uint32_t(at);
    if (!read_line(r, &m.name) || !read_line(r, &m.address)) return;
    if (!r.claim(at, r.pos())) return;
    at = m.fixed.next_offset;
    list->members.push_back(std::move(m));
  }
}

// The table gives the order in which the strings stand in the file. read_entry reads them in this
// order and cfg_gateway_entry_free frees them through it, so a new string must be put in at its
// place in the file.
char** entry_strings(GateEntry* e, size_t i) {
  char** s[GATE_ENTRY_STRINGS] = {&e->full_name, &e->local_name,    &e->subdomain,  &e->sender_address,
                                  &e->area,      &e->address_masks, &e->cut_marker, &e->origin};
  return s[i];
}

// One entry at `at`. False (the entry freed) when it cannot be read whole
// or meets what was read before.
bool read_entry(Reader& r, uint64_t at, GateEntry* e) {
  std::memset(e, 0, sizeof *e);
  // Both mutexes are made before anything can fail, because the failure path runs
  // cfg_gateway_entry_free, which destroys them.
  os_mutex_init(&e->mutex);
  os_mutex_init(&e->list_mutex);
  uint8_t raw[GATE_ENTRY_SIZE];
  bool ok = r.is_free(at, at + GATE_ENTRY_SIZE) && r.seek(at) && r.read(raw, sizeof raw);
  if (ok) rec_decode(g_gate_entry_table, raw, e);
  for (size_t i = 0; ok && i < GATE_ENTRY_STRINGS; ++i) ok = (*entry_strings(e, i) = r.str()) != nullptr;
  if (ok && (e->flags2 & GE2_OVERRIDES)) {
    e->overrides = static_cast<GateOverrides*>(std::calloc(1, sizeof(GateOverrides)));
    ok = e->overrides != nullptr && read_overrides(r, e->overrides);
  }
  // What follows the strings and overrides depends on the kind of entry: a list head, a news area
  // record, or nothing.
  if (ok && gate_entry_kind(*e) == GATE_KIND_LIST) {
    e->list = new MailListRecord;
    e->list->gateway = true;
    ok = read_list_head(r, e->list);
  }
  if (ok && gate_entry_kind(*e) == GATE_KIND_NEWS) {
    auto* a = static_cast<NewsAreaRecord*>(std::calloc(1, sizeof(NewsAreaRecord)));
    ok = a != nullptr;
    if (ok) {
      // Attached to the entry at once, so that a failure further down frees it along with the
      // entry.
      e->news_area = a;
      os_mutex_init(&a->mutex);
      // Taken before the read moves the position: the changed marks are later written back to this
      // place.
      a->file_offset = uint32_t(r.pos());
      uint8_t area[GATE_NEWS_AREA_SIZE];
      ok = r.read(area, sizeof area);
      if (ok) rec_decode(g_gate_news_area_table, area, a);
      ok = ok && (a->newsgroup = r.str()) != nullptr && (a->second_name = r.str()) != nullptr;
    }
  }
  // The entry's own bytes are claimed before its members are followed, so no member can lie over
  // them. A broken member chain shortens the list but does not fail the entry.
  ok = ok && r.claim(at, r.pos());
  if (ok && e->list != nullptr) read_members(r, e->list);
  if (!ok) cfg_gateway_entry_free(e, nullptr, nullptr);
  return ok;
}

// The default FTN Internet domain: a plain host name, or nothing.
char* read_default_domain(Reader& r, uint32_t at) {
  // Offset zero means that no domain is given. Text that is empty or holds anything but letters,
  // digits, dots and hyphens counts as none too.
  if (at == 0 || !r.seek(at)) return nullptr;
  char* s = r.str();
  if (s == nullptr) return nullptr;
  bool ok = *s != '\0';
  for (const char* p = s; ok && *p != '\0'; ++p) ok = std::isalnum(uint8_t(*p)) || *p == '.' || *p == '-';
  if (!ok) {
    cfg_free_string(s);
    return nullptr;
  }
  return s;
}

void damaged(Reader& r) { log_msg(LOG_ERROR, kMsgDamaged, static_cast<unsigned long>(r.pos())); }

// Steps after the header; each leaves the record consistent when it stops.
void read_body(Reader& r, GateConfig* cfg) {
  // The counts are set aside and zeroed, and return as their arrays are read. cfg_gateway_free
  // loops over the entries and news servers by these counts, so after an early return a count
  // without its array would lead it through a null pointer.
  uint16_t akas = cfg->aka_count;
  uint16_t entries = cfg->entry_count;
  uint8_t in = cfg->inbound_rule_count, out = cfg->outbound_rule_count, servers = cfg->news_server_count;
  cfg->aka_count = cfg->entry_count = 0;
  cfg->inbound_rule_count = cfg->outbound_rule_count = cfg->news_server_count = 0;
  uint8_t na = cfg->settings.inbound_header_count, nb = cfg->settings.outbound_header_count;
  cfg->settings.inbound_header_count = cfg->settings.outbound_header_count = 0;

  if ((cfg->news_sender = r.str()) == nullptr) return damaged(r);
  if (akas > 0) {
    if (!r.room(akas, FTN_ADDR_SIZE)) return damaged(r);
    cfg->akas = static_cast<FtnAddr*>(std::calloc(akas, sizeof(FtnAddr)));
    if (cfg->akas == nullptr) return;
    for (unsigned i = 0; i < akas; ++i) {
      uint8_t raw[FTN_ADDR_SIZE];
      if (!r.read(raw, sizeof raw)) return damaged(r);
      cfg->akas[i] = addr_read_le(raw);
    }
    cfg->aka_count = akas;
  }
  if (!read_header_lists(r, &na, &nb, &cfg->headers_a, &cfg->headers_b)) return damaged(r);
  cfg->settings.inbound_header_count = na;
  cfg->settings.outbound_header_count = nb;
  cfg->inbound_rule_count = in;
  if (!read_rule_sets(r, &cfg->inbound_rule_count, &cfg->inbound_rules)) return damaged(r);
  cfg->outbound_rule_count = out;
  if (!read_rule_sets(r, &cfg->outbound_rule_count, &cfg->outbound_rules)) return damaged(r);
  if (servers > 0) {
    if (!r.room(servers, GATE_NEWS_SERVER_SIZE)) return damaged(r);
    cfg->news_servers = static_cast<NewsServerRecord*>(std::calloc(servers, sizeof(NewsServerRecord)));
    if (cfg->news_servers == nullptr) return;
    for (unsigned i = 0; i < servers; ++i) {
      uint8_t raw[GATE_NEWS_SERVER_SIZE];
      if (!r.read(raw, sizeof raw)) {
        // Only the first i servers have a mutex by now. The array is dropped here because
        // news_server_count is still zero, so cfg_gateway_free would not destroy those mutexes.
        for (unsigned k = 0; k < i; ++k) os_mutex_destroy(&cfg->news_servers[k].mutex);
        std::free(cfg->news_servers);
        cfg->news_servers = nullptr;
        return damaged(r);
      }
      rec_decode(g_gate_news_server_table, raw, &cfg->news_servers[i]);
      os_mutex_init(&cfg->news_servers[i].mutex);
    }
    cfg->news_server_count = servers;
  }
  // Nothing of the chain may fall into what has been read so far.
  uint64_t at = r.pos();
  r.claim(0, at);
  if (entries == 0) return;
  if (!r.room(entries, GATE_ENTRY_SIZE + GATE_ENTRY_STRINGS)) {
    // A count the file cannot hold: read what the chain gives.
    entries = uint16_t(std::min<uint64_t>(entries, r.size / (GATE_ENTRY_SIZE + GATE_ENTRY_STRINGS)));
  }
  if (entries == 0) return damaged(r);
  cfg->entries = static_cast<GateEntry*>(std::calloc(entries, sizeof(GateEntry)));
  if (cfg->entries == nullptr) return;
  // The first entry stands directly behind the news servers; each later one is found through
  // next_offset of the entry before it.
  for (unsigned i = 0; i < entries; ++i) {
    GateEntry* e = &cfg->entries[i];
    // The way to the next entry is stored in the entry itself, so a broken one ends the chain. The
    // entries before it stay in use.
    if (!read_entry(r, at, e)) {
      log_msg(LOG_ERROR, kMsgDamaged, static_cast<unsigned long>(at));
      break;
    }
    ++cfg->entry_count;
    at = e->next_offset;
  }
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    NewsAreaRecord* a = cfg->entries[i].news_area;
    // The index comes from the file, so it is compared with the servers really read; one out of
    // range gets no server. This waits until the servers' array is complete, as the pointers lead
    // into it.
    if (a != nullptr && a->server_index < cfg->news_server_count) a->server = &cfg->news_servers[a->server_index];
  }
}

// Device and inode show that another file has taken the path, size and modification time that the
// same file was rewritten. In either case the stored offsets could point into other data.
bool same_file(const GateConfig& cfg) {
  struct stat st;
  if (cfg.file_path == nullptr || ::stat(cfg.file_path, &st) != 0) return false;
  return uint64_t(st.st_dev) == cfg.file_dev && uint64_t(st.st_ino) == cfg.file_ino &&
         int64_t(st.st_size) == cfg.file_size &&
         int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == cfg.file_mtime_ns;
}

void free_news_area(NewsAreaRecord* a) {
  if (a == nullptr) return;
  if (a->node != nullptr) {
    // The area's queues outlive the configuration until the queue store
    // shuts down: they lose the record instead of keeping a freed one.
    q_list_lock();
    // The list stays locked during the walk, and the node is freed only afterwards, when no queue
    // on the list points to it any more.
    for (QueueNode* q = g_queue_list; q != nullptr; q = q->next)
      if (q->node == a->node) q->node = nullptr;
    q_list_unlock();
    cfg_node_free_temp(a->node);
    std::free(a->node);
  }
  cfg_free_string(a->newsgroup);
  cfg_free_string(a->second_name);
  os_mutex_destroy(&a->mutex);
  std::free(a);
}

}  // namespace

// ------------------------------------------------------------ load/release

GateConfig* gate_cfg_acquire() {
  if (g_gate_cfg != nullptr) return g_gate_cfg;
  os_mutex_lock(&g_gate_cfg_lock);
  // Tested again under the lock: another thread may have loaded the configuration while this one
  // waited, and a second load would lose the first.
  if (g_gate_cfg == nullptr) {
    auto* cfg = static_cast<GateConfig*>(std::calloc(1, sizeof(GateConfig)));
    if (cfg != nullptr)
      cfg_gateway_load(cfg);  // a file that cannot be read leaves it empty
    else
      cfg = &g_gate_empty;  // out of memory: empty until the next release
    g_gate_cfg = cfg;
  }
  os_mutex_unlock(&g_gate_cfg_lock);
  return g_gate_cfg;
}

// Ends the shared configuration; the next gate_cfg_acquire reads the file again. Pointers taken
// from it earlier, such as entries, must not be used after this.
void gate_cfg_release() {
  // The packets the entries kept open during the cycle go to the tosser
  // before the entries go.
  bool packets_safe = gate_inet_publish_packets();
  os_mutex_lock(&g_gate_cfg_lock);
  GateConfig* cfg = g_gate_cfg;
  g_gate_cfg = nullptr;
  if (cfg != nullptr && cfg != &g_gate_empty) {
    // Articles whose packet could not be synced are fetched again: their
    // areas' marks stay as the file has them.
    if (!packets_safe)
      for (unsigned i = 0; i < cfg->entry_count; ++i)
        if (cfg->entries[i].news_area != nullptr) cfg->entries[i].news_area->changed = false;
    // This also writes the changed marks, and the lock is held meanwhile. A thread that finds no
    // configuration now waits, then loads the file with the marks in it.
    cfg_gateway_free(cfg);
    std::free(cfg);
  }
  os_mutex_unlock(&g_gate_cfg_lock);
}

// True as well while the shared empty configuration is in use after a failed allocation.
bool gate_cfg_is_loaded() { return g_gate_cfg != nullptr; }

uint32_t gate_cfg_account_masks() {
  const GateConfig* cfg = gate_cfg_acquire();
  uint32_t mask = 0;
  for (unsigned i = 0; i < cfg->entry_count; ++i) mask |= cfg->entries[i].account_mask;
  return mask;
}

bool cfg_gateway_load(GateConfig* cfg) { return cfg_gateway_load_from((g_cfg_dir + kFileName).c_str(), cfg); }

// False means that the file could not be opened or its identity not stored. A damaged file still
// gives true, with the parts read before the fault. *cfg is overwritten without being freed, so it
// must hold nothing.
bool cfg_gateway_load_from(const char* path, GateConfig* cfg) {
  std::memset(cfg, 0, sizeof *cfg);
  FileHandle* f = fio_open(path, "rbCs");
  if (f == nullptr) return false;
  struct stat st;
  if (::fstat(f->fd, &st) != 0 || (cfg->file_path = ::strdup(path)) == nullptr) {
    fio_close(f);
    return false;
  }
  // The identity is taken from the open handle, so same_file later compares against the file these
  // offsets came from.
  cfg->file_dev = uint64_t(st.st_dev);
  cfg->file_ino = uint64_t(st.st_ino);
  cfg->file_size = int64_t(st.st_size);
  cfg->file_mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  Reader r;
  r.f = f;
  r.size = uint64_t(st.st_size);
  uint8_t head[GATE_HEADER_SIZE];
  if (r.read(head, sizeof head)) {
    rec_decode(g_gate_header_table, head, cfg);
    rec_decode(g_gate_settings_table, head + GATE_SETTINGS_OFFSET, &cfg->settings);
    read_body(r, cfg);
    gate_lists_bind(cfg);
    // This jumps to another offset, so it must come after read_body, which goes on from the
    // position right behind the header.
    cfg->default_domain = read_default_domain(r, cfg->domain_offset);
  } else if (r.size > 0) {
    damaged(r);
  }
  fio_close(f);
  return true;
}

// Frees what the record holds but not the record, which stays the caller's. It is zeroed at the
// end, so a second call finds nothing to free.
void cfg_gateway_area_free(GateOverrides* o) {
  if (o == nullptr) return;
  cfg_free_string(o->news_sender);
  free_items(o->headers_a, o->settings.inbound_header_count);
  free_items(o->headers_b, o->settings.outbound_header_count);
  free_rule_sets(o->inbound_rules, o->inbound_rule_count);
  free_rule_sets(o->outbound_rules, o->outbound_rule_count);
  std::free(o->rules);
  std::memset(o, 0, sizeof *o);
}

void cfg_gateway_entry_free(GateEntry* e, FileHandle** write, const char* path) {
  if (e == nullptr) return;
  NewsAreaRecord* a = e->news_area;
  if (a != nullptr && a->changed && write != nullptr && path != nullptr) {
    // Opened for the first changed area and handed back through *write, so the following entries
    // share the handle; the caller syncs and closes it. With a null write or path the marks are
    // dropped.
    if (*write == nullptr) *write = fio_open(path, "wCs");
    uint8_t raw[GATE_NEWS_AREA_SIZE] = {};
    rec_encode(g_gate_news_area_table, a, raw);
    // Only the fixed-size record is replaced, at the place it was read from, so the offsets of the
    // other records stay valid.
    if (*write == nullptr || fio_pwrite(*write, a->file_offset, raw, sizeof raw) != 0)
      log_msg(LOG_ERROR, kMsgWriteBack, path);
  }
  for (size_t i = 0; i < GATE_ENTRY_STRINGS; ++i) cfg_free_string(*entry_strings(e, i));
  if (e->overrides != nullptr) {
    cfg_gateway_area_free(e->overrides);
    std::free(e->overrides);
  }
  delete e->list;
  free_news_area(a);
  os_mutex_destroy(&e->mutex);
  os_mutex_destroy(&e->list_mutex);
  std::memset(e, 0, sizeof *e);
}

void cfg_gateway_free(GateConfig* cfg) {
  if (cfg == nullptr) return;
  bool changed = false;
  for (unsigned i = 0; i < cfg->entry_count; ++i)
    if (cfg->entries[i].news_area != nullptr && cfg->entries[i].news_area->changed) changed = true;
  const char* path = nullptr;
  if (changed) {
    // The path is passed on only while the file is still the one that was loaded. Otherwise path
    // stays null, and cfg_gateway_entry_free frees the areas without writing.
    if (same_file(*cfg))
      path = cfg->file_path;
    else
      log_msg(LOG_ERROR, kMsgChanged);
  }
  FileHandle* write = nullptr;
  // The entries go while file_path still exists, because path points to it.
  for (unsigned i = 0; i < cfg->entry_count; ++i) cfg_gateway_entry_free(&cfg->entries[i], &write, path);
  if (write != nullptr) {
    if (fio_sync(write) != 0 || fio_close(write) != 0) log_msg(LOG_ERROR, kMsgWriteBack, path);
  }
  std::free(cfg->entries);
  cfg_free_string(cfg->news_sender);
  std::free(cfg->akas);
  free_items(cfg->headers_a, cfg->settings.inbound_header_count);
  free_items(cfg->headers_b, cfg->settings.outbound_header_count);
  free_rule_sets(cfg->inbound_rules, cfg->inbound_rule_count);
  free_rule_sets(cfg->outbound_rules, cfg->outbound_rule_count);
  for (unsigned i = 0; i < cfg->news_server_count; ++i) os_mutex_destroy(&cfg->news_servers[i].mutex);
  std::free(cfg->news_servers);
  cfg_free_string(cfg->default_domain);
  std::free(cfg->file_path);
  std::memset(cfg, 0, sizeof *cfg);
}

// ------------------------------------------------------------ small helpers

int gate_is_own_aka(const FtnAddr& a) {
  const GateConfig* cfg = gate_cfg_acquire();
  for (unsigned i = 0; i < cfg->aka_count; ++i)
    if (g_addr_cmp(a, cfg->akas[i]) == 0) return 1;
  return 0;
}

// The second test asks addr_is_own_aka, not the gateway's own address list, which gate_is_own_aka
// searches.
int gate_netmail_enabled(const FtnAddr& a) {
  const GateConfig* cfg = gate_cfg_acquire();
  if (!(cfg->settings.flags & GATE_NETMAIL)) return 0;
  if ((cfg->settings.flags & GATE_NETMAIL_OWN_AKA) && !addr_is_own_aka(a)) return 0;
  return 1;
}

// Gives the position of the highest bit set: 0x08 and 0x0C both give 3. Zero gives 0, the same as
// 0x01.
unsigned gate_mask_to_index(uint32_t mask) {
  unsigned i = 0;
  while (mask > 1) {
    mask >>= 1;
    ++i;
  }
  return i;
}

// Reads "p5.f20.n5020.z2.name" into point 5, node 20, net 5020 and zone 2, then looks up "name" as
// the domain. Fields whose label is missing keep the value they had, so the caller can preset
// them.
void gate_parse_pfnz(const char* text, FtnAddr* a) {
  if (text == nullptr) return;
  struct Label {
    char letter;
    uint16_t FtnAddr::*field;
  };
  static const Label kLabels[] = {{'p', &FtnAddr::point}, {'f', &FtnAddr::node}, {'n', &FtnAddr::net},
                                  {'z', &FtnAddr::zone}};
  const char* p = text;
  for (const Label& l : kLabels) {
    if (std::tolower(uint8_t(*p)) != l.letter) continue;  // each label is optional
    const char* q = p + 1;
    unsigned long v = 0;
    bool digits = false;
    while (std::isdigit(uint8_t(*q))) {
      // The value stops growing once it is above 0xFFFF, so a long run of digits cannot overflow
      // and is still refused below.
      if (v <= 0xFFFF) v = v * 10 + unsigned(*q - '0');
      ++q;
      digits = true;
    }
    bool closed = *q == '.' || (l.letter == 'z' && *q == '@');
    // Such text is no label but the start of the domain name: in "fidonet.org" no digit follows
    // the 'f', so p stays there and the lookup gets the whole word.
    if (!digits || v == 0 || v > 0xFFFF || !closed) break;
    a->*l.field = uint16_t(v);
    p = q + 1;
  }
  // The domain name that follows, up to a '>'.
  char name[64];
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '>' && n + 1 < sizeof name) {
    name[n] = p[n];
    ++n;
  }
  if (p[n] != '\0' && p[n] != '>') return;  // longer than any domain name
  name[n] = '\0';
  // The zone just read, or the one the caller had set, takes part in the lookup. When nothing is
  // found the domain stays as it was.
  uint16_t d = addr_find_domain(name, a->zone);
  if (d != 0) a->domain = d;
}

// Header lists and rule sets are handed over by address, so w must not be used after cfg has been
// freed.
void gate_work_init(GateWork* w, const GateConfig& cfg) {
  w->settings = cfg.settings;
  w->news_sender = cfg.news_sender;
  w->headers_a = cfg.headers_a;
  w->headers_b = cfg.headers_b;
  w->inbound_rule_count = cfg.inbound_rule_count;
  w->outbound_rule_count = cfg.outbound_rule_count;
  w->inbound_rules = cfg.inbound_rules;
  w->outbound_rules = cfg.outbound_rules;
}

// Comes after gate_work_init: settings, sender and header lists are replaced outright, but rule
// sets only when their flag is set, so otherwise those of the configuration stay in force.
void gate_apply_overrides(GateWork* w, const GateOverrides& o) {
  w->settings = o.settings;
  w->news_sender = o.news_sender;
  w->headers_a = o.headers_a;
  w->headers_b = o.headers_b;
  if (o.override_flags & GO_INBOUND_RULES) {
    w->inbound_rule_count = o.inbound_rule_count;
    w->inbound_rules = o.inbound_rules;
  }
  if (o.override_flags & GO_OUTBOUND_RULES) {
    w->outbound_rule_count = o.outbound_rule_count;
    w->outbound_rules = o.outbound_rules;
  }
}

// The style sits in bits 1 and 2: a flags2 of 0x06 gives 3.
unsigned gate_addr_style(const MailAccount& account) { return (account.flags2 >> 1) & 3u; }

void gate_unhack_address(char* address, const MailAccount& account) {
  if (address == nullptr) return;
  unsigned style = gate_addr_style(account);
  char mark = style == 2 ? '%' : style == 3 ? '!' : '\0';
  if (mark == '\0') return;
  char* m = std::strrchr(address, mark);
  if (m == nullptr) return;
  char* at = std::strchr(m + 1, '@');
  if (at == nullptr) return;
  *at = '.';
  *m = '@';
}

// n counts from 1; zero and numbers past the last entry give 0.
int gate_entry_intake_mode(unsigned n) {
  const GateConfig* cfg = gate_cfg_acquire();
  if (n == 0 || n > cfg->entry_count) return 0;
  return (cfg->entries[n - 1].flags2 & GE2_INTAKE_MASK) >> GE2_INTAKE_SHIFT;
}

// The highest bit of the mask picks the account. Null when that account is not configured, so
// callers must test the result.
MailAccount* gate_entry_account(const GateEntry& e) {
  unsigned i = gate_mask_to_index(e.account_mask);
  if (g_cfg.accounts == nullptr || i >= g_cfg.account_count) return nullptr;
  return &g_cfg.accounts[i];
}

// The dot is added only when an account domain follows: "news" with "host.tld" gives
// "news.host.tld", and without an account just "news". Both parts missing gives empty text.
std::string gate_entry_domain(const GateEntry& e) {
  const MailAccount* a = gate_entry_account(e);
  std::string d;
  if (e.subdomain != nullptr && e.subdomain[0] != '\0') {
    d = e.subdomain;
    if (a != nullptr) d += '.';
  }
  if (a != nullptr) d += a->mail_domain;
  return d;
}

// ------------------------------------------------------------ news areas

int gate_news_find_server(const char* name) {
  // The index returned matches server_index of the news areas and can be passed to
  // gate_news_mark_areas, but -1 there means every server, so the caller must test for it first.
  if (name == nullptr) return -1;
  const GateConfig* cfg = gate_cfg_acquire();
  for (unsigned i = 0; i < cfg->news_server_count; ++i)
    if (strcasecmp(cfg->news_servers[i].name, name) == 0) return int(i);
  return -1;
}

// A null pattern or a negative server leaves out that test. The result counts the areas that
// match, including those where nothing could be marked.
int gate_news_mark_areas(const char* pattern, int server, unsigned which, int set) {
  GateConfig* cfg = gate_cfg_acquire();
  int visited = 0;
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    GateEntry& e = cfg->entries[i];
    NewsAreaRecord* a = e.news_area;
    if (a == nullptr) continue;
    if (pattern != nullptr && !util_wild_match(a->newsgroup, pattern)) continue;
    if (server >= 0 && a->server_index != unsigned(server)) continue;
    ++visited;
    // The marks live in a temporary node that is made on first need and freed with the area.
    // Without one the area is counted but not marked.
    if (a->node == nullptr && (a->node = cfg_node_new_temp(&e, a->newsgroup, a->server)) == nullptr) continue;
    uint8_t bits = 0;
    // A which of 0x101 asks for both directions, but an entry with GE_SKIP_INET is left out of
    // polling and one with GE_SKIP_FTN out of sending.
    if ((which & kSelectPoll) && !(e.flags & GE_SKIP_INET)) bits |= NODE_SELECTED_POLL;
    if ((which & kSelectSend) && !(e.flags & GE_SKIP_FTN)) bits |= NODE_SELECTED_SEND;
    if (set)
      a->node->flags |= bits;
    else
      a->node->flags = uint8_t(a->node->flags & ~bits);
  }
  return visited;
}

// Sums up the marks set by gate_news_mark_areas: 0x08 when an area is to send, 0x04 when one is to
// poll, 0x0C for both. It does not load the configuration, because marks exist only in one that is
// loaded.
uint8_t gate_news_run_switches() {
  const GateConfig* cfg = g_gate_cfg;
  if (cfg == nullptr) return 0;
  uint8_t sw = 0;
  for (unsigned i = 0; i < cfg->entry_count; ++i) {
    const NewsAreaRecord* a = cfg->entries[i].news_area;
    if (a == nullptr || a->node == nullptr) continue;
    if (a->node->flags & NODE_SELECTED_SEND) sw |= 0x08;
    if (a->node->flags & NODE_SELECTED_POLL) sw |= 0x04;
  }
  return sw;
}

// Calls through this pointer reach gate_is_own_aka, which loads the configuration on demand, so it
// can be installed before any load.
void gate_cfg_install() { g_route_gate_own_aka = gate_is_own_aka; }
