// UUCP spool jobs as the mail intake finds them: the input is one execute
// file ("U" line with the sending system, "F" line naming the data file,
// "C rmail" lines with the recipients), in the spool layout of the first
// byte's bits 0-1 (0 DOS, 1 Unix, 2 letter-only names). The data file it
// names is there. Each recipient that is ours is handed to the dispatcher,
// which keeps it ("keep" in the recipient), stops ("stop") or takes it.
//
// Nothing may be lost: while a recipient is left, the data file stays and
// the execute file keeps every line but the recipients taken; when every
// one was taken, both go. No other file of the spool is touched.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_fido_env.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "mailxport/uucp.h"

namespace {

std::map<std::string, int> g_taken;  // recipient entries taken, by text

int answer(MailIntakeCtx* ctx, FileHandle*, int, int) {
  const char* who = static_cast<const char*>(ctx->link);
  if (who == nullptr) std::abort();
  if (std::strstr(who, "stop")) return MBOX_STOP;
  if (std::strstr(who, "keep")) return MBOX_KEEP;
  ++g_taken[who];
  return MBOX_PROCESSED;
}

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_uucp: %s\n", what);
  std::abort();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    end = end == std::string::npos ? s.size() : end + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

bool plain(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  g_mbox_fetch_hooks.process = answer;
  MailAccount& a = e.account;
  a.type = MAT_UUCP;
  std::snprintf(a.dir, sizeof a.dir, "%s", e.out.c_str());
  std::snprintf(a.uucp_system, sizeof a.uucp_system, "fidosystem");
  a.uucp_grade = 'N';
  a.uucp_layout = uint8_t(data[0] & 3) == 3 ? 1 : uint8_t(data[0] & 3);
  static const char* const kExecNames[] = {"0NR0001.xqt", "X.fidosyNr0001", "NRGGGH.xqt"};
  const std::string xpath = e.out + kExecNames[a.uucp_layout];
  const std::string xtext(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!fuzz_write_file(xpath, xtext)) return 0;
  // The data files the execute file may name, and one that is no job's.
  std::vector<std::string> made;
  for (const std::string& l : lines_of(xtext)) {
    if (l.size() < 3 || l[0] != 'F' || (l[1] != ' ' && l[1] != '\t')) continue;
    std::string name = l.substr(2);
    name = name.substr(0, name.find_first_of(" \t\r\n"));
    name.resize(std::strlen(name.c_str()));
    const std::string xname = kExecNames[a.uucp_layout];
    if (plain(name) && name != xname) made.push_back(name);
    if (char* dos = uucp_dos_name(name.c_str(), "fidosystem")) {
      if (plain(dos) && dos != xname) made.push_back(dos);
      std::free(dos);
    }
  }
  made.push_back("D.other");
  std::sort(made.begin(), made.end());
  made.erase(std::unique(made.begin(), made.end()), made.end());
  // Only the names that could be made count (a name may be too long).
  made.erase(std::remove_if(made.begin(), made.end(),
                            [&](const std::string& n) {
                              return !fuzz_write_file(e.out + n, std::string("From: a@b.test\n\nbody\n"));
                            }),
             made.end());
  g_taken.clear();
  MailIntakeCtx ctx{};
  ctx.account = &a;
  mbox_read_uucp(&ctx);

  bool x_there = false;
  const std::string after = fuzz_read_file(xpath, &x_there);
  bool long_lines = false;
  for (const std::string& l : lines_of(xtext)) long_lines |= l.size() >= 4000;
  if (x_there && !long_lines) {
    // The old lines less the recipients taken, in their order.
    std::map<std::string, int> taken = g_taken;
    std::string want;
    for (const std::string& l : lines_of(xtext)) {
      if (l.compare(0, 8, "C rmail ") == 0) {
        std::string entry = l.substr(8);
        while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
        entry.resize(std::strlen(entry.c_str()));  // as the dispatcher sees it
        auto it = taken.find(entry);
        if (it != taken.end() && it->second > 0) {
          --it->second;
          continue;
        }
      }
      want += l;
    }
    if (after != want) fail("the execute file lost a line it still needs");
  }
  size_t gone = 0;
  for (const std::string& n : made) {
    bool there = false;
    fuzz_read_file(e.out + n, &there);
    if (!there) ++gone;
  }
  if (x_there && gone) fail("a data file went while its execute file stays");
  if (gone > 1) fail("more than the job's data file went");
  if (!x_there && g_taken.empty()) fail("an execute file went though nothing was taken");
  fuzz_empty_dir(e.out);
  return 0;
}
