// Mail stores of the intake as other programs leave them. The first byte
// picks the store (bits 0-1):
//   0  the netmail folder: the rest is up to four *.MSG files, separated
//      by "MSG!" (netmail from the account's gateway to its user is taken;
//      split netmail is joined first)
//   1  folder.bag: the rest is the index naming message files
//   2  mr2i.ndx: the same with the other index form
//   3  a pickup spool: the rest is the envelope job.wrk of job.txt
// The dispatcher takes every message but each third, and stops at the
// seventh. Nothing may be lost: a message file that was not taken stays,
// and an envelope and its text go together. (The own mail-server boxes are
// read through the local mailbox store, which is not here yet: their
// reader has nothing to read.)
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/addr.h"
#include "fuzz/fuzz_fido_env.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"

namespace {

std::set<std::string> g_taken;  // message files taken, by path

int answer(MailIntakeCtx*, FileHandle* f, int number, int) {
  if (std::getenv("KOV_FUZZ_LOG")) std::printf("message %d\n", number);
  if (number >= 7) return MBOX_STOP;
  if (number % 3 == 0) return MBOX_KEEP;
  char link[64], path[PATH_MAX + 1];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", f->fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0) g_taken.insert(std::string(path, size_t(n)));
  return MBOX_PROCESSED;
}

void fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "fuzz_intake: %s (%s)\n", what, path.c_str());
  std::abort();
}

bool exists(const std::string& p) {
  return access(p.c_str(), F_OK) == 0;
}

const char* const kMessageFiles[] = {"m1", "m2.txt", "MSG00001.TXT", "a.b", "x y"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  g_mbox_fetch_hooks.process = answer;
  g_taken.clear();
  MailAccount& a = e.account;
  std::snprintf(a.dir, sizeof a.dir, "%s", e.out.c_str());
  a.fido_gateway = addr_parse("2:5020/99");
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  MailIntakeCtx ctx{};
  ctx.account = &a;
  switch (data[0] & 3) {
    case 0: {
      a.type = MAT_NETMAIL;
      size_t start = 0;
      for (int i = 1; i <= 4 && start <= rest.size(); ++i) {
        size_t end = rest.find("MSG!", start);
        if (end == std::string::npos) end = rest.size();
        fuzz_write_file(e.netmail + std::to_string(i) + ".msg", rest.substr(start, end - start));
        start = end + 4;
      }
      mbox_read_netmail(&ctx);
      break;
    }
    case 1:
    case 2: {
      bool bag = (data[0] & 3) == 1;
      a.type = bag ? MAT_FOLDER_BAG : MAT_MR2I;
      for (const char* m : kMessageFiles) fuzz_write_file(e.out + m, std::string("From: x@y.test\n\nbody\n"));
      fuzz_write_file(e.out + (bag ? "folder.bag" : "mr2i.ndx"), rest);
      mbox_read_folder_bag(&ctx);
      for (const char* m : kMessageFiles)
        if (!exists(e.out + m) && !g_taken.count(e.out + m)) fail("a message not taken went", e.out + m);
      break;
    }
    case 3: {
      a.type = MAT_WRK;
      fuzz_write_file(e.out + "job.wrk", rest);
      fuzz_write_file(e.out + "job.txt", std::string("From: x@y.test\n\nbody\n"));
      fuzz_write_file(e.out + "lone.wrk", std::string("first\nTo: fido@kov.test\n"));
      mbox_read_wrk(&ctx);
      if (exists(e.out + "job.wrk") != exists(e.out + "job.txt"))
        fail("an envelope and its text parted", "job");
      if (!exists(e.out + "lone.wrk")) fail("an envelope without a text went", "lone.wrk");
      break;
    }
  }
  fuzz_fido_end();
  return 0;
}
