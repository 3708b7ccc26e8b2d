// The own mail-server boxes as the mail intake reads them: a mailbox
// user's index "1.box" and the stored messages, as a crash, a full disk,
// another program or a hostile local user can leave them. The first byte
// picks the store kind (bits 0-1); the rest, split at each "MSG!", is the
// index, then:
//   kinds 0-2  up to four message files, numbered 1-4 (a message file per
//              number, the UUCP data file of job 1-4, or N.txt; the
//              execute and .wrk files beside them are fixed)
//   kind 3     the user's mbox (everything after the first "MSG!")
// The dispatcher takes every message but each third and stops at the
// seventh. The dispatcher gets each message whole, whatever its entry's
// size says, and never a part of the next one. Nothing that was not taken
// may go: a message that could be opened before and was not taken keeps
// its entry and opens again with the same text. The index, once
// rewritten, holds whole live entries only; no scratch file is left.
//
// With KOV_FUZZ_SEEDS=<dir> the target delivers a few messages with the
// store's own delivery into each kind and writes them as seeds there.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "fuzz/fuzz_scratch.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "mailxport/uucp.h"
#include "services/mbox_intake.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"
#include "services/muser.h"
#include "tools/kovconf/conf.h"

namespace {

// Mail users' files are touched under the system account of their name:
// "root" is there whether the target runs as root or not (unprivileged, no
// account is ever taken).
constexpr const char* kUser = "root";
constexpr int kFiles = 4;

struct Env {
  std::string root, conf, box, users, uucp, txt, mbox, temp, spool;  // dirs with '/'
  std::string index, user_dir, user_mbox;
};

void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_server_box: %s (%s)\n", what, detail.c_str());
  std::abort();
}

std::string no_slash(const std::string& d) { return d.substr(0, d.size() - 1); }

Env& env() {
  static Env* e = [] {
    auto* r = new Env();
    r->root = fuzz_scratch_dir("kovsbox", FUZZ_SCRATCH_DIR_MAX);
    r->conf = fuzz_subdir(r->root, "conf");
    r->box = fuzz_subdir(r->root, "box");
    r->users = fuzz_subdir(r->root, "users");
    r->uucp = fuzz_subdir(r->root, "uucp");
    r->txt = fuzz_subdir(r->root, "txt");
    r->mbox = fuzz_subdir(r->root, "mbox");
    r->temp = fuzz_subdir(r->root, "tmp");
    r->spool = fuzz_subdir(r->root, "spool");
    r->user_dir = fuzz_subdir(no_slash(r->users), kUser);
    r->index = r->box + "1.box";
    r->user_mbox = r->mbox + kUser;
    const std::string desc =
        std::string("[mailuser]\nstamp = 1\n[[mailuser.user]]\nname = \"") + kUser +
        "\"\npassword = \"x\"\nbox_number = 1\n"
        "[mail.common]\nbox_dir = \"" + no_slash(r->box) + "\"\nuser_root = \"" + no_slash(r->users) +
        "\"\nuucp_dir = \"" + no_slash(r->uucp) + "\"\ntxt_dir = \"" + no_slash(r->txt) + "\"\nmbox_dir = \"" +
        no_slash(r->mbox) + "\"\nuucp_style = 1\nuucp_system = \"kovhost\"\n"
        "[mail.smtp]\nspool_dir = \"" + no_slash(r->spool) + "\"\nlocal_domains = [\"kov.test\"]\n";
    std::string err;
    if (conf_build_text(desc, r->conf, &err) != 0) fail("the fixed system does not build", err);
    g_cfg_dir = no_slash(r->conf);
    MailConfigFile m;
    if (!mcfg_read_file((r->conf + "mail.kov").c_str(), true, &m)) fail("mail.kov unread", r->conf);
    g_mail_common = new MailCommonConfig(m.common);
    g_smtpd_cfg = new SmtpdConfig(m.smtp);
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", r->temp.c_str());
    if (std::getenv("KOV_FUZZ_LOG") != nullptr) {
      g_cfg.log_echo = 1;
      g_cfg.log_mask = 0x7F;
    }
    if (muser_load_index(100) != 1) fail("the mail user is not indexed", g_cfg_dir);
    return r;
  }();
  return *e;
}

// The UUCP data and execute file of job seq, as the store names them.
std::pair<std::string, std::string> uucp_files(uint16_t seq) {
  UucpSpool sp{};
  std::snprintf(sp.dir, sizeof sp.dir, "%s", env().uucp.c_str());
  std::snprintf(sp.system, sizeof sp.system, "%s", g_mail_common->uucp_system);
  sp.grade = 'M';
  sp.layout = g_mail_common->uucp_style;
  char *c = nullptr, *d = nullptr, *x = nullptr;
  const char* id = nullptr;
  if (!uucp_job_names_at(&sp, seq, &c, &d, &x, &id)) std::abort();
  std::pair<std::string, std::string> r{env().uucp + d, env().uucp + x};
  std::free(c);
  std::free(d);
  std::free(x);
  return r;
}

// The message file of number n of a kind, and the file beside it.
std::pair<std::string, std::string> message_files(int kind, uint32_t n) {
  const Env& e = env();
  char b[32];
  switch (kind) {
    case MSK_DIR:
      std::snprintf(b, sizeof b, "%x.msg", n);
      return {e.user_dir + b, ""};
    case MSK_UUCP:
      return uucp_files(uint16_t(n));
    case MSK_TXT:
      std::snprintf(b, sizeof b, "%u", n);
      return {e.txt + b + ".txt", e.txt + b + ".wrk"};
    default:
      return {e.user_mbox, ""};
  }
}

void set_store_kind(int kind) {
  g_smtpd_cfg->rec.flags =
      uint8_t((g_smtpd_cfg->rec.flags & ~SMTPD_STORE_KIND_MASK) | (kind << SMTPD_STORE_KIND_SHIFT));
}

void empty_all() {
  const Env& e = env();
  for (const std::string* d : {&e.box, &e.uucp, &e.txt, &e.mbox, &e.temp, &e.spool, &e.user_dir})
    fuzz_empty_dir(*d);
}

std::string fd_path(int fd) {
  char link[64], path[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// What an entry shows: its file and, in an mbox, the bytes of its message
// (up to the next message's "From " line: a body line of that form is
// quoted).
struct Shown {
  bool opens = false;
  std::string file, message;
};

// The mail user's record, loaded as the store's callers load it.
struct User {
  MailUserRecord* rec = muser_find(kUser, MUSER_NO_LOCK);
  User() {
    if (rec == nullptr) fail("the mailbox user is not found", kUser);
  }
  ~User() { muser_release_record(rec); }
};

std::vector<MailBoxEntry> read_index() {
  User u;
  std::vector<MailBoxEntry> entries;
  muser_box_read(*u.rec, &entries);
  return entries;
}

Shown show(MailBoxEntry e) {
  Shown s;
  FileHandle* f;
  {
    User u;
    f = muser_box_open_message(*u.rec, &e);
  }
  if (f == nullptr) return s;
  s.opens = true;
  s.file = fd_path(f->fd);
  fio_close(f);
  s.message = fuzz_read_file(s.file);
  if (e.kind() == MSK_MBOX) {
    size_t from = size_t(e.ref);
    size_t end = s.message.find("\nFrom ", from);
    s.message = s.message.substr(from, end == std::string::npos ? std::string::npos : end + 1 - from);
  }
  return s;
}

// What the dispatcher must get of a message: its lines after the "From "
// line, without a CR before their ends; in an mbox unquoted and without
// the empty line that ends the message.
std::string whole_view(uint8_t kind, const std::string& message) {
  std::vector<std::string> lines;
  size_t at = message.find('\n');
  if (at == std::string::npos) return std::string();
  for (++at; at < message.size();) {
    size_t nl = message.find('\n', at);
    std::string line = message.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (kind == MSK_MBOX && !line.empty() && line[0] == '>' && mstore_from_quoted(line.data() + 1, line.size() - 1))
      line.erase(0, 1);
    lines.push_back(line);
    at = nl == std::string::npos ? message.size() : nl + 1;
  }
  if (kind == MSK_MBOX && !lines.empty() && lines.back().empty()) lines.pop_back();
  std::string view;
  for (const std::string& l : lines) view += l + "\n";
  return view;
}

std::set<int> g_taken;
std::map<int, std::string> g_handed;  // what the dispatcher got, by number

int answer(MailIntakeCtx*, FileHandle* f, int number, int) {
  if (number >= 7) return MBOX_STOP;
  std::string& text = g_handed[number];
  char b[4096];
  size_t got;
  while ((got = fio_read(b, 1, sizeof b, f)) > 0) text.append(b, got);
  if (number % 3 == 0) return MBOX_KEEP;
  g_taken.insert(number);
  return MBOX_PROCESSED;
}

using Key = std::tuple<uint8_t, int32_t, int32_t>;  // kind, time, id
Key key_of(const MailBoxEntry& e) { return {e.kind(), e.time, e.id}; }

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

void write_seeds(const char* dir);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  env();
  if (const char* seeds = std::getenv("KOV_FUZZ_SEEDS"); seeds != nullptr) {
    write_seeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Env& e = env();
  const int kind = data[0] & 3;
  set_store_kind(kind);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = kind == MSK_MBOX && !parts.empty() ? std::string::npos : rest.find("MSG!", start);
    parts.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos || int(parts.size()) > kFiles) break;
    start = end + 4;
  }
  fuzz_write_file(e.index, parts[0]);
  std::map<std::string, std::string> written;
  for (size_t i = 1; i < parts.size(); ++i) {
    auto [msg, beside] = message_files(kind, uint32_t(i));
    written[msg] = parts[i];
    fuzz_write_file(msg, parts[i]);
    if (!beside.empty()) fuzz_write_file(beside, "To: root@kov.test\n");
  }

  const std::vector<MailBoxEntry> before = read_index();
  std::vector<Shown> shown;
  for (const MailBoxEntry& b : before) shown.push_back(show(b));
  const std::string index_before = fuzz_read_file(e.index);

  g_taken.clear();
  g_handed.clear();
  g_mbox_fetch_hooks.process = answer;
  MailAccount account{};
  MailIntakeCtx ctx{};
  ctx.account = &account;
  if (mbox_intake_read_box(&ctx, kUser) != 0) fail("the mailbox user is not found", kUser);

  for (const auto& [number, text] : g_handed) {
    const size_t i = size_t(number - 1);
    if (i >= before.size() || !shown[i].opens) fail("a message that does not open was handed on", std::to_string(number));
    if (text != whole_view(before[i].kind(), shown[i].message))
      fail("the dispatcher did not get the whole message", std::to_string(number));
  }
  const std::string index_after = fuzz_read_file(e.index);
  const std::vector<MailBoxEntry> after = read_index();
  if (index_after != index_before) {
    if (index_after.size() % MBOX_ENTRY_SIZE != 0) fail("a rewritten index holds a cut entry", e.index);
    if (after.size() > before.size()) fail("the rewritten index grew", e.index);
    for (const MailBoxEntry& a : after)
      if (a.deleted()) fail("the rewritten index holds a deleted entry", e.index);
  }
  std::multiset<Key> left;
  for (const MailBoxEntry& a : after) left.insert(key_of(a));
  for (size_t i = 0; i < before.size(); ++i) {
    const int number = int(i + 1);
    if (before[i].deleted() || !shown[i].opens || g_taken.count(number) != 0) continue;
    // Not taken: its entry stays (once for each such entry) and its message
    // opens with the same text.
    const std::string what = "entry " + std::to_string(number);
    auto it = left.find(key_of(before[i]));
    if (it == left.end()) fail("a message not taken lost its entry", what);
    left.erase(it);
    if (before[i].kind() != MSK_MBOX) {
      if (!exists(shown[i].file)) fail("a message not taken was removed", shown[i].file);
      auto w = written.find(shown[i].file);
      if (w == written.end() || fuzz_read_file(shown[i].file) != w->second)
        fail("a message not taken changed", shown[i].file);
      continue;
    }
    const MailBoxEntry* now = nullptr;
    for (const MailBoxEntry& a : after)
      if (key_of(a) == key_of(before[i])) now = &a;
    Shown again = show(*now);
    if (!again.opens) fail("a message not taken does not open", what);
    if (again.message != shown[i].message) fail("a message not taken changed in the mbox", what);
  }
  for (const std::string* d : {&e.temp, &e.mbox})
    for (const auto& [path, bytes] : fuzz_snapshot_dir(*d))
      if (path != e.user_mbox) fail("a scratch file was left", path);
  empty_all();
  return 0;
}

namespace {

// The seeds: two or three messages delivered into each kind, one of them
// with a body line that an mbox quotes, one with a header line longer than
// the blocks an mbox header is read in.
void write_seeds(const char* dir) {
  const Env& e = env();
  const std::string texts[] = {
      "From: a@x.test\r\nTo: root@kov.test\r\nSubject: one\r\n\r\nfirst body\r\n..dot line\r\n",
      "From: b@y.test\r\nSubject: two\r\n\r\nFrom here on\r\n>From there\r\nend\r\n",
      "From: c@z.test\r\nReferences: " + std::string(5000, 'r') + "\r\nSubject: three\r\n\r\n",
  };
  for (int kind = 0; kind < MSK_COUNT; ++kind) {
    empty_all();
    set_store_kind(kind);
    int count = kind == MSK_TXT ? 2 : 3;
    for (int i = 0; i < count; ++i) {
      uint32_t number = uint32_t(i + 1);
      fuzz_write_file(e.spool + std::to_string(number) + ".msg", texts[i]);
      if (mta_deliver_local("a@x.test", kUser, number, "root@kov.test") != 1) fail("a seed was not stored", kUser);
    }
    std::string seed(1, char(kind));
    seed += fuzz_read_file(e.index);
    if (kind == MSK_MBOX) {
      seed += "MSG!" + fuzz_read_file(e.user_mbox);
    } else {
      for (uint32_t n = 1; n <= uint32_t(kFiles); ++n) {
        bool there = false;
        std::string bytes = fuzz_read_file(message_files(kind, n).first, &there);
        if (!there) break;
        seed += "MSG!" + bytes;
      }
    }
    fuzz_write_file(std::string(dir) + "/store" + std::to_string(kind), seed);
  }
  empty_all();
}

}  // namespace
