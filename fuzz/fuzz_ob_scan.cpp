// The co-operating mailer's outbound as the scanners find it: names of
// files and directories and the lines of flow files and lists. The first
// byte picks the layout (bits 0-2) and, for a flow file, its flavour
// (bits 3-5):
//   0  one BSO flow file 00320007.?lo: its lines are the rest of the input;
//      each line the scan queued is then marked sent (ob_bso_mark_line)
//   1  a BSO outbound: each line of the first part (up to an empty line)
//      names a file, a point directory (*.pnt) or a zone outbound
//      (".<zone>" behind the outbound's name); flow and list files hold
//      the second part
//   2  "?-*.*" queue files, 3 dotted names, 4 file boxes, 5 "zone*"
//      directories: named the same way
// The queue is not touched: the scanners' calls into it are answered by
// this target, which checks what they pass. A line the scan queued and
// marked sent is never queued again; a mark lands only where a queued line
// begins and changes nothing but its first byte.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fido/ob_bso.h"
#include "fido/q_scan.h"
#include "fuzz/fuzz_fido_env.h"

namespace {

struct Added {
  std::string name;
  uint32_t flags;
};
struct Action {
  uint8_t kind;
  std::string path;
  uint32_t offset;
};

NodeRecord g_node{};
QueueNode g_queue{};
std::vector<Added> g_added;
std::vector<Action> g_actions;

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_ob_scan: %s (%s)\n", what, detail.c_str());
  std::abort();
}

QueueNode* add_files(const void* dest, const char* names, const char* alias, uint32_t flags) {
  (void)alias;
  if (!dest || !names) fail("an item without a name or destination", names ? names : "");
  // An empty name (a list line that translates to nothing) queues nothing,
  // as in the queue.
  if (!*names) return nullptr;
  if ((flags & Q_ADD_QUEUE) && dest != &g_queue) fail("a queue destination that is not the queue", names);
  g_added.push_back({names, flags});
  return &g_queue;
}

void add_action(QueueNode* q, uint8_t kind, const char* path, uint32_t offset, const void* data,
                uint32_t length) {
  if (q != &g_queue) fail("an action for another queue", path ? path : "");
  if (kind == QA_WRITE && (length != 1 || std::memcmp(data, "~", 1) != 0))
    fail("a flow mark other than '~'", path);
  g_actions.push_back({kind, path ? path : "", offset});
}

void close_held(QueueNode*) {}

QueueNode* send_request(const char* request, const FtnAddr* dest) {
  if (!request || !dest) fail("a file request without text or destination", "");
  return &g_queue;
}

void setup() {
  fuzz_fido();
  g_queue.node = &g_node;
  g_ob_queue_ops = g_ob_queue_ops_default;
  g_ob_queue_ops.add_files = add_files;
  g_ob_queue_ops.add_action = add_action;
  g_ob_queue_ops.close_held = close_held;
  g_ob_queue_ops.send_request = send_request;
  g_cfg.foreign_freqs = 1;
}

// Names from the first part of the input: one a line, made usable as a
// single directory entry.
std::vector<std::string> names_of(const std::string& part) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < part.size() && out.size() < 64) {
    size_t end = part.find('\n', start);
    if (end == std::string::npos) end = part.size();
    std::string n = part.substr(start, end - start);
    start = end + 1;
    n.resize(std::strlen(n.c_str()));
    for (char& c : n)
      if (c == '/') c = '_';
    if (n.empty() || n == "." || n == ".." || n.size() > 200) continue;
    out.push_back(n);
  }
  return out;
}

// A flow file's lines: marked as sent, every queued one stays unqueued.
void flow_file(const FuzzFido& e, uint8_t opt, const std::string& text) {
  static const char kFlavours[] = "fchidnox";
  const std::string dir = e.out.substr(0, e.out.size() - 1);
  const std::string path = e.out + "00320007." + kFlavours[(opt >> 3) & 7] + "lo";
  if (!fuzz_write_file(path, text)) return;
  FtnAddr work{0, 2, 0, 0, 0};
  ob_bso_scan_dir(dir.c_str(), &work);
  const std::vector<Added> first = g_added;
  const std::vector<Action> marks = g_actions;
  if (marks.size() != first.size()) fail("queued lines and marks differ", path);
  for (size_t i = 0; i < marks.size(); ++i) {
    const Action& m = marks[i];
    if (m.kind != QA_WRITE || m.path != path) fail("a mark for another file", m.path);
    std::string before = fuzz_read_file(path);
    if (m.offset >= before.size()) fail("a mark beyond the file", path);
    // Not at the start of the line: the line is left alone.
    if (m.offset + 1 < before.size() && ob_bso_mark_line(path.c_str(), m.offset + 1, first[i].name.c_str()) &&
        before[m.offset] != '\n')
      fail("a mark inside a line", path);
    before = fuzz_read_file(path);
    bool marked = ob_bso_mark_line(path.c_str(), m.offset, first[i].name.c_str());
    std::string after = fuzz_read_file(path);
    if (after.size() != before.size()) fail("a mark changed the size", path);
    for (size_t k = 0; k < after.size(); ++k)
      if (after[k] != before[k] && !(marked && k == m.offset && after[k] == '~'))
        fail("a mark changed a byte", path);
  }
  // A second scan queues only what was not marked.
  g_added.clear();
  g_actions.clear();
  ob_bso_scan_dir(dir.c_str(), &work);
  for (const Action& m : g_actions) {
    std::string now = fuzz_read_file(path);
    if (m.offset < now.size() && now[m.offset] == '~') fail("a line marked sent was queued again", path);
  }
}

// Entries of an outbound directory: files holding `content`, directories
// for the names that are directories in the layout.
void make_entries(const std::string& dir, const std::vector<std::string>& names, const std::string& content,
                  bool dirs) {
  for (const std::string& n : names) {
    std::string path = dir + n;
    bool is_dir = dirs || (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".pnt") == 0);
    if (is_dir) {
      mkdir(path.c_str(), 0700);
      fuzz_write_file(path + "/0000000a.flo", content);
      fuzz_write_file(path + "/00000001.out", std::string("packet"));
    } else {
      fuzz_write_file(path, content);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setup(), true);
  (void)ready;
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  const uint8_t opt = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  g_added.clear();
  g_actions.clear();
  g_node.outbound_items = nullptr;
  const int layout = opt & 7;
  static const uint8_t kKinds[] = {MAILER_BSO,    MAILER_BSO,     MAILER_QFILE,
                                   MAILER_DOTTED, MAILER_FILEBOX, MAILER_ZONEDIR};
  g_cfg.mailer_kind = layout < 6 ? kKinds[layout] : MAILER_BSO;
  if (layout == 0 || layout > 5) {
    flow_file(e, opt, rest);
  } else {
    size_t cut = rest.find("\n\n");
    std::string names = rest.substr(0, cut);
    std::string content = cut == std::string::npos ? std::string("/dev/null\n") : rest.substr(cut + 2);
    switch (layout) {
      case 1: {
        make_entries(e.out, names_of(names), content, false);
        // Zone outbounds beside the outbound: names starting with '.'.
        for (const std::string& n : names_of(names))
          if (n[0] == '.') make_entries(e.root + "/out", {n}, content, true);
        ob_bso_scan();
        break;
      }
      case 2:
        make_entries(e.out, names_of(names), content, false);
        ob_qfile_scan();
        break;
      case 3:
        make_entries(e.out, names_of(names), content, false);
        ob_dotted_scan();
        break;
      case 4:
        make_entries(e.out, names_of(names), content, true);
        ob_filebox_scan();
        break;
      case 5:
        make_entries(e.out, names_of(names), content, true);
        ob_zonedir_scan();
        break;
    }
  }
  ob_bso_free_flo_list(&g_node);
  std::error_code ec;
  for (const auto& ent : std::filesystem::directory_iterator(e.root, ec))
    if (ent.path().filename().string().rfind("out.", 0) == 0) std::filesystem::remove_all(ent.path(), ec);
  fuzz_empty_dir(e.out);
  return 0;
}
