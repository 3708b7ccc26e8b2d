// The mailbox store's reading side on hostile files: a stored message (or
// an mbox) of any bytes is viewed with an index entry of any size and kind
// as POP3 RETR sends it, the view staying within its file; and the
// spool envelope, POP3 command and finger query readers take any line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fio.h"
#include "fuzz/fuzz_scratch.h"
#include "services/fingerd.h"
#include "services/mbox_store.h"
#include "services/mspool.h"
#include "services/pop3d.h"

namespace {

std::string g_path;

void remove_scratch() {
  if (!g_path.empty()) unlink(g_path.c_str());
}

const std::string& scratch_file() {
  if (g_path.empty()) {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz_mstore.XXXXXX" : "/tmp/fuzz_mstore.XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    close(fd);
    g_path = tmpl;
    std::atexit(remove_scratch);
  }
  return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < MBOX_ENTRY_SIZE || size > 200000) return 0;
  MailBoxEntry e{};
  mbox_entry_decode(data, &e);
  data += MBOX_ENTRY_SIZE;
  size -= MBOX_ENTRY_SIZE;
  if (!fuzz_write_file(scratch_file(), data, size)) return 0;

  FileHandle* f = fio_open(scratch_file().c_str(), "rb4096");
  if (f == nullptr) return 0;
  StoredView v;
  stored_view_begin(&v, f, e);
  const char* d;
  size_t n;
  bool starts, ends;
  uint64_t bytes = 0;
  while (stored_view_next(&v, &d, &n, &starts, &ends)) {
    bytes += n;
    if (bytes > size) std::abort();  // more than the file holds
  }
  fio_close(f);

  std::string text(reinterpret_cast<const char*>(data), size);
  SpoolEnvelope env;
  mspool_parse_envelope(text, &env);
  if (env.rcpts.size() > MSPOOL_MAX_RCPTS) std::abort();
  std::string line = text.substr(0, 600);
  size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  char* arg = nullptr;
  std::string copy = line;
  pop3d_find_command(copy.data(), &arg);
  pop3d_number(line.c_str());
  pop3d_log_line(line.c_str());
  std::string user;
  finger_parse_query(line.c_str(), &user);
  return 0;
}
