#include "fido/ob_bso.h"
#include "fido/arc.h"

#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/fio.h"
#include "core/log.h"
#include "core/os_find.h"
#include "core/os_time.h"
#include "core/wild.h"
#include "fido/msg.h"
#include "fido/q_add.h"
#include "fido/q_scan.h"
#include "fido/q_store.h"

namespace {

// Log texts of the scanners (main table).
constexpr uint32_t kMsgBadZoneDir = 671;   // %s: directory not taken as a zone outbound
constexpr uint32_t kMsgBadName = 672;      // %s: name gives no address
constexpr uint32_t kMsgBadLine = 673;      // %s, %li: line too long or holding NUL, left alone

// ------------------------------------------------------------ numbers

int digit_value(char c, unsigned radix) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'z')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    v = c - 'A' + 10;
  else
    return -1;
  return v < int(radix) ? v : -1;
}

// Reads the leading digits of s (at most `max` characters) in `radix`:
// the number of digits read. The value saturates above 32 bits.
size_t read_number(const char* s, size_t max, unsigned radix, uint64_t* out) {
  uint64_t v = 0;
  size_t n = 0;
  for (; n < max && s[n]; ++n) {
    int d = digit_value(s[n], radix);
    if (d < 0) break;
    v = v * radix + unsigned(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;
  }
  *out = v;
  return n;
}

// A whole text in `radix` that fits 16 bits.
bool parse_u16(const char* s, size_t len, unsigned radix, uint16_t* out) {
  if (len == 0) return false;
  uint64_t v;
  if (read_number(s, len, radix, &v) != len || v > 0xFFFF) return false;
  *out = uint16_t(v);
  return true;
}

// ------------------------------------------------------------ queueing

uint32_t dest_flag(QueueNode* q) { return q ? Q_ADD_QUEUE : Q_ADD_ADDR; }
const void* dest_of(QueueNode* q, const FtnAddr* a) { return q ? static_cast<const void*>(q) : a; }

void remember_flow(QueueNode* q, const std::string& path, long size) {
  if (g_cfg.debug_flags & 0x04) return;
  if (!q || !q->node) return;
  auto* item = new ObFlowItem{path, size, static_cast<ObFlowItem*>(q->node->outbound_items)};
  q->node->outbound_items = item;
}

const char kSentMark[1] = {'~'};

// Reads a flow list and queues its live lines. `dotted`: the dotted
// layout's prefixes ('~' truncate) and one delete of the whole list after
// sending instead of the per-line marks.
void scan_flow(const std::string& path, const FtnAddr& addr, uint32_t flavour, bool dotted) {
  FileHandle* f = fio_open(path.c_str(), "rbCssw");
  if (!f) return;
  char line[OB_LINE_MAX + 1];
  long start = 0;
  bool live = false;
  QueueNode* q = nullptr;
  int r;
  while ((r = ob_read_line(f, line, sizeof line, &start)) != OB_READ_EOF) {
    if (r != OB_READ_LINE) {
      // Not an item we can name; it stays as it is, so the list stays too.
      log_msg(LOG_ERROR, kMsgBadLine, path.c_str(), start);
      live = true;
      continue;
    }
    uint32_t action = 0;
    const char* name = line;
    if (dotted) {
      if (!line[0]) continue;
      if (line[0] == '~') {
        action = Q_ADD_TRUNCATE;
        ++name;
      } else if (line[0] == '^') {
        action = Q_ADD_DELETE;
        ++name;
      }
      if (!*name) continue;
      if (!cfg_translate_path(line + (name - line), sizeof line - size_t(name - line))) {
        log_msg(LOG_ERROR, kMsgBadLine, path.c_str(), start);
        continue;
      }
    } else {
      ObFlowLine fl;
      ob_flow_parse_line(line, &fl);
      if (fl.kind == OB_LINE_DONE) continue;
      action = fl.action;
      name = fl.name;
    }
    live = true;
    QueueNode* got = g_ob_queue_ops.add_files(dest_of(q, &addr), name, nullptr,
                                              action | flavour | Q_ADD_KEEP_OPEN | dest_flag(q));
    if (!got) continue;  // left unmarked: tried again at the next scan
    q = got;
    if (!dotted) g_ob_queue_ops.add_action(q, QA_WRITE, path.c_str(), uint32_t(start), kSentMark, 1);
  }
  long size = fio_tell(f);
  fio_close(f);
  if (!dotted && !live) {
    fio_delete_name(path.c_str());
    return;
  }
  if (!q) return;
  if (dotted) {
    g_ob_queue_ops.add_action(q, QA_DELETE | QA_CLOSE_HELD, path.c_str(), 0, nullptr, 0);
  } else {
    g_ob_queue_ops.close_held(q);
    remember_flow(q, path, size);
  }
}

// A request list (NNNNnnnn.req) is a WaZOO request file: it goes to the
// node as it is, under its own name, and is deleted once sent. Every
// mailer that answers file requests over binkp or EMSI (binkd's freq
// hook, this system's own *.REQ answer) takes it so; a request turned into
// netmail would reach only those that scan packets for requests.
void scan_request_list(const std::string& path, const FtnAddr& addr) {
  if (!g_cfg.foreign_freqs) return;
  g_ob_queue_ops.add_files(&addr, path.c_str(), nullptr, Q_ADD_ADDR | Q_ADD_DELETE);
}

// ------------------------------------------------------------ BSO

struct ScanCtx {
  bool out_is_flow = false;  // type 10: *.?ut are flow lists too
  std::set<std::pair<dev_t, ino_t>> seen;  // each directory once per scan
};

bool first_visit(ScanCtx& ctx, const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  return ctx.seen.insert({st.st_dev, st.st_ino}).second;
}

const char* extension_of(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : "";
}

// The address part of a BSO name: exactly 8 hexadecimal digits (either
// case) before the extension. Fewer digits would give another node's
// address, so such a name is no address at all.
bool bso_name_value(const char* name, uint32_t* v) {
  uint64_t x;
  if (read_number(name, 8, 16, &x) != 8 || name[8] != '.') return false;
  *v = uint32_t(x);
  return true;
}

void scan_dir(ScanCtx& ctx, const std::string& dir, const FtnAddr& work, bool point_mode) {
  if (!first_visit(ctx, dir)) return;
  FindData fd{};
  std::string pattern = dir + "/*";
  for (int r = os_find_first(pattern.c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd)) {
    const char* name = fd.name;
    bool is_dir = (fd.attr & ATTR_DIR) != 0;
    bool out = util_wild_match(name, "*.[ochidn]ut");
    bool flo = util_wild_match(name, "*.[fchidn]lo");
    bool pnt = util_wild_match(name, "*.pnt");
    bool req = util_wild_match(name, "*.req");
    if (!out && !flo && !pnt && !req) continue;
    if (pnt != is_dir) continue;  // point directories are directories, the rest files
    os_sleep_ms(1, 2);
    uint32_t v;
    std::string path = dir + "/" + name;
    if (!bso_name_value(name, &v)) {
      log_msg(LOG_DETAIL, kMsgBadName, path.c_str());
      continue;
    }
    FtnAddr a = work;
    if (!point_mode) {
      a.net = uint16_t(v >> 16);
      a.node = uint16_t(v & 0xFFFF);
      a.point = 0;
      if (pnt) {
        scan_dir(ctx, path, a, true);
        continue;
      }
    } else {
      if (pnt) continue;  // no points of points
      a.point = uint16_t(v & 0xFFFF);
    }
    uint32_t flavour = ob_flavour_flags(extension_of(name)[0], false);
    if (flo || (out && ctx.out_is_flow)) {
      scan_flow(path, a, flavour, false);
    } else if (out) {
      g_ob_queue_ops.add_files(&a, path.c_str(), nullptr, flavour | Q_ADD_PACKET | Q_ADD_ADDR | Q_ADD_DELETE);
    } else if (req) {
      scan_request_list(path, a);
    }
  }
  os_find_close(&fd);
}

// The zone of a zone outbound: the text after the last '.', all
// hexadecimal, not 0.
bool zone_from_ext(const char* name, uint16_t* zone) {
  const char* ext = extension_of(name);
  return parse_u16(ext, std::strlen(ext), 16, zone) && *zone != 0;
}

// Every directory matching `pattern` (a path whose name part holds the
// wildcard) scanned as a zone outbound of `domain`.
void scan_zone_dirs(ScanCtx& ctx, const std::string& pattern, uint16_t domain) {
  std::string prefix = pattern.substr(0, pattern.rfind('/') + 1);
  std::vector<std::string> names;
  FindData fd{};
  for (int r = os_find_first(pattern.c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd))
    if (fd.attr & ATTR_DIR) names.emplace_back(fd.name);
  os_find_close(&fd);
  for (const std::string& n : names) {
    FtnAddr a{};
    std::string path = prefix + n;
    if (!zone_from_ext(n.c_str(), &a.zone)) {
      log_msg(LOG_DETAIL, kMsgBadZoneDir, path.c_str());
      continue;
    }
    a.domain = domain;
    scan_dir(ctx, path, a, false);
  }
}

std::string strip_slashes(const char* dir) {
  std::string s = dir;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

uint16_t main_zone() { return g_cfg.akas ? g_cfg.akas[0].zone : 0; }

// ------------------------------------------------------------ lists

// A queue-file list line: "F T file [name [K|T]]" or "F F mask [!pw]".
void scan_qfile_list(const std::string& path, const FtnAddr& addr) {
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return;
  char line[OB_LINE_MAX + 1];
  long start;
  QueueNode* q = nullptr;
  int r;
  while ((r = ob_read_line(f, line, sizeof line, &start)) != OB_READ_EOF) {
    if (r != OB_READ_LINE) {
      log_msg(LOG_ERROR, kMsgBadLine, path.c_str(), start);
      continue;
    }
    size_t len = std::strlen(line);
    if (len <= 4) continue;
    bool known;
    uint32_t flavour = ob_flavour_flags(line[0], false, &known);
    char mode = char(std::toupper(static_cast<unsigned char>(line[2])));
    if (!known || line[1] != ' ' || line[3] != ' ' || (mode != 'T' && mode != 'F')) continue;
    std::vector<std::string> words;
    for (const char* p = line + 4; *p;) {
      while (*p == ' ' || *p == '\t') ++p;
      const char* b = p;
      while (*p && *p != ' ' && *p != '\t') ++p;
      if (p > b) words.emplace_back(b, size_t(p - b));
    }
    if (words.empty()) continue;
    QueueNode* got = nullptr;
    if (mode == 'T') {
      char file[OB_LINE_MAX + 1];
      std::snprintf(file, sizeof file, "%s", words[0].c_str());
      if (!cfg_translate_path(file, sizeof file)) continue;
      uint32_t action = 0;
      if (words.size() > 2) {
        char k = char(std::toupper(static_cast<unsigned char>(words[2][0])));
        action = k == 'K' ? Q_ADD_DELETE : k == 'T' ? Q_ADD_TRUNCATE : 0;
      }
      const char* alias = words.size() > 1 ? words[1].c_str() : nullptr;
      got = g_ob_queue_ops.add_files(dest_of(q, &addr), file, alias,
                                     action | flavour | Q_ADD_KEEP_OPEN | dest_flag(q));
      if (got) q = got;
    } else {
      std::string request = words[0];
      if (words.size() > 1 && words[1][0] == '!') request += " " + words[1];
      got = g_ob_queue_ops.send_request(request.c_str(), &addr);
    }
    if (got) {
      std::string blanks(len, ' ');
      g_ob_queue_ops.add_action(got, QA_WRITE | QA_CLOSE_HELD, path.c_str(), uint32_t(start), blanks.data(),
                                uint32_t(len));
    }
  }
  fio_close(f);
}

// The address of a "?-*.*" name; false when the name has neither form.
bool qfile_addr(const char* name, FtnAddr* a) {
  const char* dot = std::strchr(name, '.');
  if (!dot || std::strlen(name) < 3 || name[1] != '-') return false;
  const char* ext = dot + 1;
  size_t base = size_t(dot - name);
  *a = FtnAddr{};
  if (base == 7 && strncasecmp(name + 2, "POINT", 5) == 0) {
    if (!g_cfg.akas) return false;
    *a = g_cfg.akas[0];
    return parse_u16(ext, std::strlen(ext), 36, &a->point);
  }
  if (!std::isalpha(static_cast<unsigned char>(name[0])) || base != 8) return false;
  if (!parse_u16(name + 2, 3, 36, &a->zone) || !parse_u16(name + 5, 3, 36, &a->net) ||
      !parse_u16(ext, std::strlen(ext), 36, &a->node))
    return false;
  addr_set_domain_from_zone(a);
  return true;
}

// ------------------------------------------------------------ dotted names

struct DottedName {
  char letter;  // upper case
  uint16_t zone, net, node, point;
  uint16_t domain;  // index, 0 for none or an unknown name
  std::string name;
};

bool dotted_parse(const char* name, DottedName* d) {
  std::vector<std::string> parts;
  const char* b = name;
  for (const char* p = name;; ++p) {
    if (*p == '.' || *p == 0) {
      parts.emplace_back(b, size_t(p - b));
      if (*p == 0) break;
      b = p + 1;
    }
  }
  if (parts.size() != 5 && parts.size() != 6) return false;
  if (parts[0].size() != 1 || !std::isalpha(static_cast<unsigned char>(parts[0][0]))) return false;
  uint16_t* fields[4] = {&d->zone, &d->net, &d->node, &d->point};
  for (int i = 0; i < 4; ++i)
    if (!parse_u16(parts[size_t(i) + 1].c_str(), parts[size_t(i) + 1].size(), 10, fields[i])) return false;
  d->letter = char(std::toupper(static_cast<unsigned char>(parts[0][0])));
  d->domain = parts.size() == 6 && !parts[5].empty() ? addr_find_domain(parts[5].c_str(), d->zone) : 0;
  d->name = name;
  return true;
}

void dotted_one(const std::string& path, const DottedName& d) {
  FtnAddr a{d.domain, d.zone, d.net, d.node, d.point};
  switch (d.letter) {
    case 'A':
    case 'B': g_ob_queue_ops.add_files(&a, path.c_str(), nullptr, Q_ADD_ARCMAIL | Q_ADD_DELETE | Q_ADD_ADDR); break;
    case 'C':
    case 'D':
    case 'H':
    case 'M':
    case 'N': scan_flow(path, a, ob_flavour_flags(d.letter, true), true); break;
    case 'P': g_ob_queue_ops.add_files(&a, path.c_str(), nullptr, Q_ADD_PACKET | Q_ADD_DELETE | Q_ADD_ADDR); break;
    case 'R': scan_request_list(path, a); break;
    default: break;
  }
}

// ------------------------------------------------------------ file boxes

std::vector<std::string> split_dots(const char* name) {
  std::vector<std::string> parts;
  const char* b = name;
  for (const char* p = name;; ++p) {
    if (*p == '.' || *p == 0) {
      parts.emplace_back(b, size_t(p - b));
      if (*p == 0) break;
      b = p + 1;
    }
  }
  return parts;
}

bool is_word(const std::string& s, const char* w) { return strcasecmp(s.c_str(), w) == 0; }

// zone, net, node, point in decimal, each part whole and within 16 bits.
bool decimal_addr(const std::vector<std::string>& parts, size_t first, FtnAddr* a) {
  uint16_t* fields[4] = {&a->zone, &a->net, &a->node, &a->point};
  for (size_t i = 0; i < 4; ++i)
    if (!parse_u16(parts[first + i].c_str(), parts[first + i].size(), 10, fields[i])) return false;
  return true;
}

// The address of a box directory name:
//   ZZNNNOOO.PP[H]              zone 2, net 3, node 3, point 2 base-32 digits
//   zone.net.node.point[.h]     decimal
//   X.zone.net.node.point[h]    decimal, the leading part not read
//   domain.zone.net.node.point.flavour   (normal, hold, crash, direct, immediate)
// Digits are read in either case; every part must be whole, so that a name
// never resolves to some other node.
bool filebox_addr(const char* name, FtnAddr* a, bool* held) {
  *a = FtnAddr{};
  *held = false;
  std::vector<std::string> parts = split_dots(name);
  switch (parts.size()) {
    case 2: {
      const std::string& base = parts[0];
      std::string ext = parts[1];
      if (base.size() != 8) return false;
      if (ext.size() == 3) {
        if (ext[2] != 'h' && ext[2] != 'H') return false;
        *held = true;
        ext.resize(2);
      }
      if (ext.size() != 2) return false;
      if (!parse_u16(base.c_str(), 2, 32, &a->zone) || !parse_u16(base.c_str() + 2, 3, 32, &a->net) ||
          !parse_u16(base.c_str() + 5, 3, 32, &a->node) || !parse_u16(ext.c_str(), 2, 32, &a->point))
        return false;
      break;
    }
    case 4:
      if (!decimal_addr(parts, 0, a)) return false;
      break;
    case 5:
      if (is_word(parts[4], "h")) {
        *held = true;
        if (!decimal_addr(parts, 0, a)) return false;
        break;
      }
      {
        std::string& last = parts[4];
        if (!last.empty() && (last.back() == 'h' || last.back() == 'H')) {
          *held = true;
          last.pop_back();
        }
        if (!decimal_addr(parts, 1, a)) return false;
      }
      break;
    case 6: {
      const std::string& fl = parts[5];
      if (is_word(fl, "hold"))
        *held = true;
      else if (!is_word(fl, "normal") && !is_word(fl, "crash") && !is_word(fl, "direct") && !is_word(fl, "immediate"))
        return false;
      if (parts[0].empty() || !decimal_addr(parts, 1, a)) return false;
      a->domain = addr_find_domain(parts[0].c_str(), a->zone);
      if (a->domain) return true;
      break;
    }
    default:
      return false;
  }
  addr_set_domain_from_zone(a);
  return true;
}

bool path_fits(const std::string& p) { return p.size() < 1024; }

}  // namespace

const ObQueueOps g_ob_queue_ops_default = {q_add_files, q_add_action, q_close_held, msg_send_file_request,
                                           arc_detect_path};
ObQueueOps g_ob_queue_ops = g_ob_queue_ops_default;

uint32_t ob_flavour_flags(char letter, bool dotted, bool* known) {
  char c = char(std::tolower(static_cast<unsigned char>(letter)));
  uint32_t crash = !g_cfg.send_crash ? Q_ADD_HOLD : g_cfg.crash_now ? Q_ADD_CRASH : 0;
  bool k = true;
  uint32_t f = 0;
  switch (c) {
    case 'c': f = crash; break;
    case 'i':
      if (dotted)
        k = false;
      else
        f = crash;
      break;
    case 'h': f = g_cfg.send_hold ? 0 : Q_ADD_HOLD; break;
    case 'd': f = Q_ADD_NO_ROUTE; break;
    case 'n': break;
    case 'o':
    case 'f': k = !dotted; break;
    case 'm': k = dotted; break;
    default: k = false; break;
  }
  if (known) *known = k;
  return k ? f : 0;
}

void ob_flow_parse_line(char* line, ObFlowLine* out) {
  out->kind = OB_LINE_SEND;
  out->action = 0;
  out->name = line;
  switch (line[0]) {
    case '\0':
    case '~': out->kind = OB_LINE_DONE; return;
    case '#': out->action = Q_ADD_TRUNCATE; out->name = line + 1; break;
    case '^':
    case '-': out->action = Q_ADD_DELETE; out->name = line + 1; break;
    case '@': out->name = line + 1; break;
    default: break;
  }
  // A prefix without a name names nothing that could be sent.
  if (!out->name[0]) out->kind = OB_LINE_DONE;
}

int ob_read_line(FileHandle* f, char* buf, size_t size, long* start) {
  *start = fio_tell(f);
  size_t n = 0;
  bool any = false, too_long = false, nul = false, cr_left = false;
  int c;
  while ((c = fio_getc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (c == 0) nul = true;
    // A CR that did not fit only counts when more than the line end follows.
    if (cr_left) too_long = true;
    cr_left = false;
    if (n + 1 < size)
      buf[n++] = char(c);
    else if (c == '\r' && !too_long)
      cr_left = true;
    else
      too_long = true;
  }
  if (size) buf[n] = '\0';
  if (!any) return OB_READ_EOF;
  while (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
  if (nul) return OB_READ_BAD;
  if (too_long) return OB_READ_TOO_LONG;
  return OB_READ_LINE;
}

void ob_bso_scan_dir(const char* dir, FtnAddr* addr) {
  if (!dir || !addr) return;
  ScanCtx ctx;
  ctx.out_is_flow = q_mailer_type() == MAILER_ZONEDIR;
  scan_dir(ctx, strip_slashes(dir), *addr, addr->net != 0);
}

namespace {

struct ReadAhead {
  std::thread thread;
  std::atomic<bool> stop{false};
} g_read_ahead;

void read_ahead_main(std::string dir) {
  FindData fd{};
  std::string pattern = dir + "/*";
  char line[OB_LINE_MAX + 1];
  for (int r = os_find_first(pattern.c_str(), 0, &fd); r == 0 && !g_read_ahead.stop.load(); r = os_find_next(&fd)) {
    if (!util_wild_match(fd.name, "*.[fchidn]lo")) continue;
    FileHandle* f = fio_open((dir + "/" + fd.name).c_str(), "rbCs");
    if (!f) continue;
    long start = 0;
    int got;
    while (!g_read_ahead.stop.load() && (got = ob_read_line(f, line, sizeof line, &start)) != OB_READ_EOF) {
      if (got != OB_READ_LINE) continue;
      ObFlowLine fl;
      ob_flow_parse_line(line, &fl);
      if (fl.kind != OB_LINE_DONE) q_add_scan_look(fl.name);
    }
    fio_close(f);
  }
  os_find_close(&fd);
}

}  // namespace

void ob_bso_read_ahead_begin() {
  ob_bso_read_ahead_end();
  if (!g_cfg.mailer_dir[0]) return;
  g_read_ahead.stop = false;
  g_read_ahead.thread = std::thread(read_ahead_main, strip_slashes(g_cfg.mailer_dir));
}

void ob_bso_read_ahead_end() {
  g_read_ahead.stop = true;
  if (g_read_ahead.thread.joinable()) g_read_ahead.thread.join();
}

void ob_bso_scan() {
  MailerType type = q_mailer_type();
  const char* base = type == MAILER_FILEBOX ? g_cfg.mailer_dir2 : g_cfg.mailer_dir;
  if (!base[0]) return;
  std::string out = strip_slashes(base);
  std::string parent = out.substr(0, out.rfind('/') + 1);
  ScanCtx ctx;
  FtnAddr work{0, main_zone(), 0, 0, 0};
  scan_dir(ctx, out, work, false);
  scan_zone_dirs(ctx, out + ".*", 0);
  if (type == MAILER_BSO_NODOMAIN) return;
  for (unsigned k = 0; g_cfg.domains && k < g_cfg.domain_count; ++k) {
    const char* name = g_cfg.domains[k].name;
    if (!name[0]) continue;
    if (k > 0 && strcasecmp(name, g_cfg.domains[k - 1].name) == 0) continue;
    scan_zone_dirs(ctx, parent + name + ".*", uint16_t(k + 1));
  }
}

void ob_zonedir_scan() {
  if (!g_cfg.mailer_dir[0]) return;
  std::string base = strip_slashes(g_cfg.mailer_dir) + "/";
  std::vector<std::string> names;
  FindData fd{};
  for (int r = os_find_first((base + "zone*").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd))
    if (fd.attr & ATTR_DIR) names.emplace_back(fd.name);
  os_find_close(&fd);
  ScanCtx ctx;
  ctx.out_is_flow = true;
  for (const std::string& n : names) {
    FtnAddr a{};
    uint64_t z;
    std::string path = base + n;
    size_t digits = read_number(n.c_str() + 4, 6, 10, &z);
    if (digits == 0 || z == 0 || z > 0xFFFF) {
      log_msg(LOG_DETAIL, kMsgBadZoneDir, path.c_str());
      continue;
    }
    a.zone = uint16_t(z);
    addr_set_domain_from_zone(&a);
    scan_dir(ctx, path, a, false);
  }
}

void ob_qfile_scan() {
  if (!g_cfg.mailer_dir[0]) return;
  std::string base = strip_slashes(g_cfg.mailer_dir) + "/";
  FindData fd{};
  for (int r = os_find_first((base + "?-*.*").c_str(), 0, &fd); r == 0; r = os_find_next(&fd)) {
    if (fd.attr & ATTR_DIR) continue;
    os_sleep_ms(1, 2);
    std::string path = base + fd.name;
    FtnAddr a;
    if (!qfile_addr(fd.name, &a)) {
      log_msg(LOG_DETAIL, kMsgBadName, path.c_str());
      continue;
    }
    char first = char(std::tolower(static_cast<unsigned char>(fd.name[0])));
    if (first == 'q') {
      scan_qfile_list(path, a);
      continue;
    }
    uint32_t kind = g_ob_queue_ops.arc_detect(path.c_str()) ? Q_ADD_ARCMAIL : Q_ADD_PACKET;
    g_ob_queue_ops.add_files(&a, path.c_str(), nullptr, ob_flavour_flags(first, false) | Q_ADD_ADDR | Q_ADD_DELETE | kind);
  }
  os_find_close(&fd);
}

void ob_dotted_scan() {
  if (!g_cfg.mailer_dir[0]) return;
  std::string base = strip_slashes(g_cfg.mailer_dir) + "/";
  // One pass over the directory, grouped by exact address: the files of one
  // address are queued together, each file once, and a name is never taken
  // for a neighbour whose numbers only begin like its own.
  using Key = std::tuple<uint16_t, uint16_t, uint16_t, uint16_t, uint16_t>;
  std::map<Key, size_t> index;
  std::vector<std::vector<DottedName>> groups;
  FindData fd{};
  for (int r = os_find_first((base + "*.*").c_str(), 0, &fd); r == 0; r = os_find_next(&fd)) {
    if (fd.attr & ATTR_DIR) continue;
    DottedName d;
    if (!dotted_parse(fd.name, &d)) continue;
    Key k{d.zone, d.net, d.node, d.point, d.domain};
    auto it = index.find(k);
    if (it == index.end()) {
      it = index.emplace(k, groups.size()).first;
      groups.emplace_back();
    }
    groups[it->second].push_back(std::move(d));
  }
  os_find_close(&fd);
  for (const auto& g : groups) {
    for (const DottedName& d : g) {
      os_sleep_ms(1, 2);
      dotted_one(base + d.name, d);
    }
  }
}

void ob_filebox_scan() {
  if (!g_cfg.mailer_dir[0]) return;
  std::string base = strip_slashes(g_cfg.mailer_dir) + "/";
  std::vector<std::string> names;
  FindData fd{};
  for (int r = os_find_first((base + "*").c_str(), ATTR_DIR, &fd); r == 0; r = os_find_next(&fd))
    if ((fd.attr & ATTR_DIR) && fd.name[0] != '.') names.emplace_back(fd.name);
  os_find_close(&fd);
  for (const std::string& n : names) {
    FtnAddr a;
    bool held;
    if (!filebox_addr(n.c_str(), &a, &held)) continue;
    uint32_t flags = Q_ADD_ADDR | Q_ADD_DELETE;
    if (held)
      flags |= g_cfg.send_hold ? 0 : Q_ADD_HOLD;
    else
      flags |= Q_ADD_NO_ROUTE;
    std::string pattern = base + n + "/*";
    if (path_fits(pattern)) g_ob_queue_ops.add_files(&a, pattern.c_str(), nullptr, flags);
  }
}

std::string ob_bso_flow_path(const FtnAddr& dest) {
  if (!g_cfg.mailer_dir[0]) return {};
  std::string p = strip_slashes(g_cfg.mailer_dir);
  char buf[64];
  if (q_mailer_type() == MAILER_ZONEDIR) {
    std::snprintf(buf, sizeof buf, "/zone%u/", unsigned(dest.zone));
    p += buf;
  } else if (dest.zone == main_zone()) {
    // The main zone lives in the outbound itself (FTS-5005): the other
    // mailer looks for it nowhere else.
    p += "/";
  } else {
    const DomainEntry* dom = nullptr;
    for (unsigned k = 0; g_cfg.domains && k < g_cfg.domain_count; ++k)
      if (g_cfg.domains[k].zone == dest.zone) {
        dom = &g_cfg.domains[k];
        break;
      }
    std::snprintf(buf, sizeof buf, ".%03x/", unsigned(dest.zone));
    if (dom) p = p.substr(0, p.rfind('/') + 1) + dom->name;
    p += buf;
  }
  std::snprintf(buf, sizeof buf, "%08lx", (unsigned long)((uint32_t(dest.net) << 16) | dest.node));
  p += buf;
  if (dest.point) {
    std::snprintf(buf, sizeof buf, ".pnt/%08lx", (unsigned long)dest.point);
    p += buf;
  }
  return p + ".flo";
}

namespace {

// Creates the directories of `file` below `base` that are missing.
void make_dirs_for(const std::string& file, size_t base_len) {
  for (size_t i = file.find('/', base_len); i != std::string::npos; i = file.find('/', i + 1)) {
    std::string d = file.substr(0, i);
    if (!d.empty()) mkdir(d.c_str(), 0777);
  }
}

// Appends "^path\n" to a list, first ending a last line that has no line
// end, so that the new line never runs into the old one.
int append_attach_line(const std::string& list, const char* path) {
  FileHandle* f = fio_open(list.c_str(), "+ebCs");
  if (!f) return 0;
  bool need_lf = false;
  if (fio_seek(f, 0, SEEK_END) == 0 && fio_tell(f) > 0 && fio_seek(f, -1, SEEK_END) == 0)
    need_lf = fio_getc(f) != '\n';
  int ok = fio_seek(f, 0, SEEK_END) == 0 && fio_printf(f, "%s^%s\n", need_lf ? "\n" : "", path) > 0;
  if (fio_close(f) != 0) ok = 0;
  return ok ? 1 : 0;
}

}  // namespace

int ob_bso_attach(const char* path, const FtnAddr& dest) {
  if (!path) return 0;
  std::string flow = ob_bso_flow_path(dest);
  if (flow.empty()) return 0;
  // The zone and point directories may be new; the outbound itself (and for
  // zone outbounds its parent) must be there already.
  std::string out = strip_slashes(g_cfg.mailer_dir);
  size_t base_len = q_mailer_type() == MAILER_ZONEDIR ? out.size() + 1 : out.rfind('/') + 1;
  make_dirs_for(flow, base_len);
  return append_attach_line(flow, path);
}

int ob_dotted_attach(const char* path, const FtnAddr& dest) {
  if (!path || !g_cfg.mailer_dir[0]) return 0;
  const char* dom = "";
  if (dest.domain && g_cfg.domains && dest.domain <= g_cfg.domain_count) dom = g_cfg.domains[dest.domain - 1].name;
  char name[160];
  std::snprintf(name, sizeof name, "N.%i.%i.%i.%i.%s", int(dest.zone), int(dest.net), int(dest.node),
                int(dest.point), dom);
  return append_attach_line(strip_slashes(g_cfg.mailer_dir) + "/" + name, path);
}

int ob_qfile_attach(const char* path, const FtnAddr& dest) {
  (void)path;
  (void)dest;
  return 1;
}

namespace {

bool has_wildcard(const char* s) { return std::strpbrk(s, "*?[") != nullptr; }

// Whether the flow line's name is what the queue made of it: the name as
// the queue resolves a name (attach directory for a bare name, path
// translation), or a wildcard name that covers the path.
bool line_names(const char* name, const char* expected) {
  std::string full = name;
  if (!std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strchr(name, ':') && g_attach_dir &&
      *g_attach_dir) {
    full = g_attach_dir;
    if (full.back() != '/') full += '/';
    full += name;
  }
  // A name the queue took as written (a backslash inside a name).
  if (full == expected) return true;
  char buf[1024];
  if (full.size() >= sizeof buf) return false;
  std::memcpy(buf, full.c_str(), full.size() + 1);
  if (!cfg_translate_path(buf, sizeof buf)) return false;
  if (std::strcmp(buf, expected) == 0) return true;
  return has_wildcard(buf) && util_wild_match(expected, buf);
}

}  // namespace

bool ob_bso_mark_line(const char* flow_path, uint32_t offset, const char* expected_path, int* io_error) {
  int error_dummy;
  int& err = io_error != nullptr ? *io_error : error_dummy;
  err = 0;
  if (!flow_path || !expected_path || !*expected_path) return false;
  FileHandle* f = fio_open(flow_path, "+bCs");
  if (!f) {
    // A flow file its owner removed since the scan is a change like any
    // other; one that is there but cannot be opened is not.
    if (errno != ENOENT) err = errno != 0 ? errno : EIO;
    return false;
  }
  bool ok = true;
  // The offset must still be where a line begins.
  if (offset > 0) ok = fio_seek(f, long(offset) - 1, SEEK_SET) == 0 && fio_getc(f) == '\n';
  char line[OB_LINE_MAX + 1];
  long start = 0;
  if (ok) ok = fio_seek(f, long(offset), SEEK_SET) == 0 && ob_read_line(f, line, sizeof line, &start) == OB_READ_LINE;
  if (ok) {
    ObFlowLine fl;
    ob_flow_parse_line(line, &fl);
    ok = fl.kind == OB_LINE_SEND && line_names(fl.name, expected_path);
  }
  if (ok) {
    errno = 0;
    ok = fio_seek(f, long(offset), SEEK_SET) == 0 && fio_write(kSentMark, 1, 1, f) == 1 && fio_sync(f) == 0;
    if (!ok) err = errno != 0 ? errno : EIO;
  }
  if (fio_close(f) != 0 && ok) {
    ok = false;
    err = errno != 0 ? errno : EIO;
  }
  return ok;
}

namespace {

// Every line of the flow file empty or marked sent.
bool flow_all_sent(const std::string& path) {
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return false;
  char line[OB_LINE_MAX + 1];
  long start;
  bool all = true;
  int r;
  while (all && (r = ob_read_line(f, line, sizeof line, &start)) != OB_READ_EOF) {
    if (r != OB_READ_LINE) {
      all = false;
      break;
    }
    ObFlowLine fl;
    ob_flow_parse_line(line, &fl);
    if (fl.kind != OB_LINE_DONE) all = false;
  }
  fio_close(f);
  return all;
}

bool size_is(const std::string& path, long size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

void ob_bso_purge_sent_flo(NodeRecord* node) {
  if (!node) return;
  auto* item = static_cast<ObFlowItem*>(node->outbound_items);
  node->outbound_items = nullptr;
  while (item) {
    ObFlowItem* next = item->next;
    // A size that changed means someone appended lines we never took.
    if (size_is(item->path, item->size) && flow_all_sent(item->path) && size_is(item->path, item->size))
      fio_delete_name(item->path.c_str());
    delete item;
    item = next;
  }
}

void ob_bso_free_flo_list(NodeRecord* node) {
  if (!node) return;
  auto* item = static_cast<ObFlowItem*>(node->outbound_items);
  node->outbound_items = nullptr;
  while (item) {
    ObFlowItem* next = item->next;
    delete item;
    item = next;
  }
}
