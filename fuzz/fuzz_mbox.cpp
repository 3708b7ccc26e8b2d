// Mailbox stores from outside: the input is written as a Unix mailbox, a
// mail.dlu, a SOUP packet and an in.toc/in.mbx pair, and each reader runs
// over it with a dispatcher that keeps, takes or stops by the first byte
// of each message. Whatever was not taken must come out byte for byte:
// the readers rewrite only what they were told to drop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "fuzz/fuzz_scratch.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"

namespace {

std::string g_dir;
size_t g_taken = 0;
size_t g_calls = 0;

int answer(MailIntakeCtx*, FileHandle* fh, int, int) {
  ++g_calls;
  char first[8] = "";
  size_t n = fio_read(first, 1, 6, fh);
  if (n == 6 && std::memcmp(first, "From s", 6) == 0) return MBOX_STOP;
  if (n >= 1 && (uint8_t(first[n - 1]) & 1)) return MBOX_KEEP;
  ++g_taken;
  return MBOX_PROCESSED;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void setup() {
  if (!g_dir.empty()) return;
  g_dir = fuzz_scratch_dir("fuzz_mbox") + "/";
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", g_dir.c_str());
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", g_dir.c_str());
  g_mbox_fetch_hooks.process = answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  MailAccount acc{};
  MailIntakeCtx ctx{};
  ctx.account = &acc;

  std::string mbox = g_dir + "inbox";
  std::snprintf(acc.dir, sizeof acc.dir, "%s", mbox.c_str());
  acc.type = MAT_MBOX;
  put(mbox, data, size);
  g_taken = g_calls = 0;
  mbox_read_unix_mbox(&ctx);
  std::string left = get(mbox);
  if (g_taken == 0 && left != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  if (left.size() > size) std::abort();

  std::snprintf(acc.dir, sizeof acc.dir, "%s", g_dir.c_str());
  acc.type = MAT_MAIL_DLU;
  put(g_dir + "mail.dlu", data, size);
  g_taken = 0;
  mbox_read_dlu(&ctx);
  if (g_taken == 0 && get(g_dir + "mail.dlu") != std::string(reinterpret_cast<const char*>(data), size))
    std::abort();

  acc.type = MAT_SOUP;
  static const char kAreas[] = "0000001\temail\tbn\n0000002\temail\tmn\n";
  put(g_dir + "areas", reinterpret_cast<const uint8_t*>(kAreas), sizeof kAreas - 1);
  put(g_dir + "0000001.msg", data, size);
  put(g_dir + "0000002.msg", data, size);
  mbox_read_soup(&ctx);

  acc.type = MAT_TOC_MBX;
  size_t half = size / 2;
  put(g_dir + "in.toc", data, half);
  put(g_dir + "in.mbx", data + half, size - half);
  mbox_read_toc_mbx(&ctx);
  return 0;
}
