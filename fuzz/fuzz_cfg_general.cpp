// Feeds arbitrary bytes to the general.kov loader. The input is the file as
// it reads after descrambling: the harness scrambles the record and each
// account's scrambled part as the configuration editor does, so that the
// fuzzer works on the fields themselves and gets past the version check.
// The file goes into a scratch configuration directory; the loader runs
// without nodes.kov and never ends the process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cipher.h"

namespace {

// Skips one string as the loader's line reader takes it.
size_t skip_string(const std::vector<uint8_t>& b, size_t p) {
  size_t n = 0;
  while (p < b.size() && n < CFG_STRING_MAX) {
    uint8_t c = b[p++];
    if (c == 0 || c == '\n') break;
    if (c == '\r') {
      if (p < b.size() && b[p] == '\n') ++p;
      break;
    }
    ++n;
  }
  return p;
}

// Scrambles the plain file in place, walking the accounts on their plain
// values as the loader walks them.
void scramble(std::vector<uint8_t>& b) {
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  size_t head = b.size() < CFG_GENERAL_SIZE ? b.size() : CFG_GENERAL_SIZE;
  unsigned accounts = b.size() > 1346 ? b[1346] : 0;
  cipher_encrypt(&c, b.data(), head);
  size_t p = CFG_GENERAL_SIZE;
  for (unsigned i = 0; i < accounts && p + CFG_ACCOUNT_SIZE <= b.size(); ++i) {
    uint8_t type = b[p + 402], flags2 = b[p + 404], items = b[p + 405];
    cipher_encrypt(&c, b.data() + p + CFG_ACCOUNT_PLAIN, CFG_ACCOUNT_SIZE - CFG_ACCOUNT_PLAIN);
    p += CFG_ACCOUNT_SIZE;
    for (unsigned k = 0; k < items && p + 2 <= b.size(); ++k) {
      uint8_t flags = b[p];
      p += 2;
      if ((flags & HDR_ACTION_MASK) == HDR_ACTION_TEXT) p = skip_string(b, p);
      p += size_t(flags >> HDR_COUNT_SHIFT) * HDR_RULE_SIZE;
    }
    if (type & MA_TYPE_GATEWAY) {
      p = skip_string(b, p);
      if (flags2 & MA_FLAGS2_TEXT_B) p = skip_string(b, p);
    }
  }
  cipher_free(&c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  scramble(b);
  // A directory of its own for each input, removed again right after the
  // load, so that no run leaves anything behind however it ends.
  char dir[] = "/tmp/fuzz_cfg_general.XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  std::string file = std::string(dir) + "/general.kov";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
  chmod(file.c_str(), 0600);
  std::string err;
  int r = cfg_load_dir(dir, nullptr, &err, CFG_LOAD_GENERAL_ONLY);
  unlink(file.c_str());
  rmdir(dir);
  if (r == CFG_OK) {
    // What the rest of the system relies on after a load.
    if (g_cfg.akas == nullptr) __builtin_trap();
    if (g_cfg.unpack_cmds == nullptr) __builtin_trap();
    for (unsigned i = 0; i < g_cfg.account_count; ++i)
      if (g_cfg.accounts[i].item_count && g_cfg.accounts[i].items == nullptr) __builtin_trap();
    for (const char* p : {g_cfg.temp_dir, g_cfg.inbound_dir, g_cfg.queue_dir, g_cfg.nodelist_dir})
      if (strnlen(p, CFG_PATH_SIZE) >= CFG_PATH_SIZE) __builtin_trap();
  } else if (err.empty()) {
    __builtin_trap();  // every failure says why
  }
  cfg_general_free();
  return 0;
}
