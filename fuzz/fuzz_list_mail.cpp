// Mail to the list robot from outside: the header block, the addresses in
// it, the headers that keep a robot silent, and every command line of the
// body, then the whole robot on the mail with a back-end that knows no
// lists (its replies are made in a scratch spool and removed again).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fio.h"
#include "services/list_msg.h"
#include "services/list_robot.h"
#include "services/mspool.h"

namespace {

int g_mem_fd = -1;
std::string g_in, g_spool;
uint32_t g_number = 1;
size_t g_sink;

uint32_t next_number() { return g_number++; }
void submitted(uint32_t n) {
  ::unlink(mspool_path(g_spool, n, ".dlv").c_str());
  ::unlink(mspool_path(g_spool, n, ".msg").c_str());
}
MailListRecord* no_list(const char*) { return nullptr; }
void no_release(MailListRecord*) {}
const ListBackend kBackend = {next_number, submitted, nullptr, no_list, no_release, nullptr};

bool setup() {
  g_mem_fd = memfd_create("list_fuzz", 0);
  char tmpl[] = "/tmp/kovlistfuzz.XXXXXX";
  if (g_mem_fd < 0 || mkdtemp(tmpl) == nullptr) return false;
  g_in = "/proc/self/fd/" + std::to_string(g_mem_fd);
  g_spool = std::string(tmpl) + "/";
  return true;
}

bool load(const uint8_t* data, size_t size) {
  if (::ftruncate(g_mem_fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(g_mem_fd, data + done, size - done, off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || !load(data, size)) return 0;
  FileHandle* f = fio_open(g_in.c_str(), "rb");
  if (f == nullptr) return 0;
  std::vector<ListMailHeader> head;
  list_read_header(f, &head);
  for (const ListMailHeader& h : head) g_sink += list_bare_address(h.value).size() + h.raw.size();
  g_sink += list_auto_reason(head).size();
  std::string line;
  int lines = 0;
  while (lines++ < 1000 && list_read_body_line(f, &line)) {
    size_t at = 0;
    g_sink += size_t(list_match_command(line, &at)) + at + list_masked_line(line).size();
  }
  fio_close(f);
  ListEnv env;
  env.dir = g_spool;
  env.domain = "kov.test";
  env.robot = "listserv";
  env.be = &kBackend;
  list_robot(nullptr, g_in, env, true);
  asm volatile("" : : "r"(g_sink));
  return 0;
}
