// Split netmail from outside: the input, cut at every "\n\n\n", becomes the
// texts of netmails from the gateway in a netmail folder, and the netmail
// reader runs over it with a dispatcher that keeps everything. No message
// may go without a joined one taking its text: a message is either still
// there byte for byte, or it was a part of a set whose joined netmail
// appeared, no longer than the parts' texts together.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "fido/msg.h"
#include "fuzz/fuzz_scratch.h"
#include "mailxport/mdisp.h"
#include "mailxport/mfetch.h"
#include "tests/support/scratch.h"

namespace {

std::string g_dir;
FtnAddr g_own{0, 2, 5020, 1, 0};
const FtnAddr kGate{0, 2, 5020, 10, 0};

int keep(MailIntakeCtx*, FileHandle*, int, int) {
  return MBOX_KEEP;
}

void setup() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/fuzz_netmail_split.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = std::string(tmpl) + "/";
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", g_dir.c_str());
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", g_dir.c_str());
  std::string nm = g_dir + "netmail/";
  mkdir(nm.c_str(), 0700);
  std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", nm.c_str());
  g_cfg.akas = &g_own;
  g_cfg.aka_count = 1;
  g_mbox_fetch_hooks.process = keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  std::string nm = g_cfg.netmail_dir;
  for (const std::string& f : kovtest::dir_names(nm)) unlink((nm + f).c_str());
  g_netmail_highest = 0;

  uint8_t h[MSG_HEADER_SIZE];
  msg_build_stored_header(h, "Gate", "fido", 0, "part", "01 Jan 24  10:00:00", kGate, g_own);
  std::string header(reinterpret_cast<char*>(h), sizeof h);
  std::string in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> before;
  size_t at = 0;
  for (int n = 1; n <= 20 && at <= in.size(); ++n) {
    size_t cut = in.find("\n\n\n", at);
    std::string text = in.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
    std::string name = std::to_string(n) + ".msg";
    before[name] = header + text;
    fuzz_write_file(nm + name, reinterpret_cast<const uint8_t*>(before[name].data()), before[name].size());
    if (cut == std::string::npos) break;
    at = cut + 3;
  }

  MailAccount acc{};
  acc.type = MAT_NETMAIL;
  std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
  acc.fido_gateway = kGate;
  MailIntakeCtx ctx{};
  ctx.account = &acc;
  mbox_read_netmail(&ctx);

  size_t gone_text = 0, new_text = 0, gone = 0, added = 0;
  for (const std::string& f : kovtest::dir_names(nm)) {
    std::string now = kovtest::read_file(nm + f);
    auto it = before.find(f);
    if (it == before.end()) {
      ++added;
      if (now.size() < MSG_HEADER_SIZE) std::abort();
      new_text += now.size() - MSG_HEADER_SIZE;
    } else if (now != it->second) {
      std::abort();
    }
  }
  for (const auto& [name, text] : before)
    if (access((nm + name).c_str(), F_OK) != 0) {
      ++gone;
      gone_text += text.size() - MSG_HEADER_SIZE;
    }
  // Each joined netmail ends its text with one NUL of its own.
  if (gone > 0 && added == 0) std::abort();
  if (added > 0 && (gone == 0 || new_text > gone_text + added)) std::abort();
  if (!kovtest::dir_names(g_dir, ".kvt").empty()) std::abort();
  return 0;
}
