// Whole mails from outside through the decoder: the MIME parser, the
// encoded-file intros, the SEAT, ALLFIX and TransX decoders. The first
// byte picks the classification's dialect bits; the rest is the mail. The
// decoded files, partial records and work files go into one scratch
// directory that is emptied after every input, and the queue the receipts
// went into is dropped as at the end of a cycle, so memory and disk stay
// bounded and every input starts from the same state.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "fuzz/fuzz_scratch.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"

namespace {

std::string g_root;
std::string g_dirs[4];
FtnAddr g_own{0, 2, 5020, 1, 0};

bool setup() {
  g_root = fuzz_scratch_dir("fuzz_mime");
  const char* names[4] = {"in", "queue", "tmp", "work"};
  for (int i = 0; i < 4; ++i) g_dirs[i] = fuzz_subdir(g_root, names[i]);
  std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", g_dirs[0].c_str());
  std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", g_dirs[0].c_str());
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", g_dirs[1].c_str());
  std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", g_dirs[2].c_str());
  std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", g_dirs[3].c_str());
  g_cfg.netmail_dir[0] = '\0';
  g_cfg.akas = &g_own;
  g_cfg.aka_count = 1;
  // The request counter (freq.kov) lives in the working directory, which
  // the program keeps at its configuration directory: here the scratch.
  return chdir(g_root.c_str()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 1) return 0;
  std::string path = g_root + "/mail";
  if (!fuzz_write_file(path, data + 1, size - 1)) return 0;
  FileHandle* mail = fio_open(path.c_str(), "rbCs");
  if (mail == nullptr) return 0;
  MailClass cls{};
  cls.dialects = uint8_t(data[0] & ~MC_DIAL_NETMAIL) | ((data[0] & 0x80) && size > 200 ? MC_DIAL_NETMAIL : 0);
  char from[] = "Fuzz";
  char reply[] = "fuzz@example.test";
  char subject[] = "fuzz";
  cls.from = from;
  cls.reply_to = reply;
  cls.subject = subject;
  mdec_decode_message(mail, &cls);
  fio_close(mail);
  q_end_run();
  q_shutdown();
  for (const std::string& d : g_dirs) fuzz_empty_dir(d);
  return 0;
}
