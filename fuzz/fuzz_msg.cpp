// Stored and packed netmail headers and their control lines read from
// hostile bytes: the first byte picks the form and the settings, the rest is
// the message file. Every read must stay inside the record's fields and the
// file; the folder walk then reads the same bytes as a *.msg.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/fio.h"
#include "fido/msg.h"

namespace {

std::string g_dir;
std::string g_file;
std::string g_copy;  // not a *.msg name, so the walk ignores it
FtnAddr g_akas[1] = {{0, 2, 5020, 200, 0}};
DomainEntry g_domains[2] = {{2, "fidonet"}, {21, "fsxnet"}};

void cleanup() {
  if (!g_file.empty()) ::unlink(g_file.c_str());
  if (!g_copy.empty()) ::unlink(g_copy.c_str());
  if (!g_dir.empty()) ::rmdir(g_dir.c_str());
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "msg_fuzz: %s\n", what);
    std::abort();
  }
}

void check_record(const MessageRecord& m) {
  check(std::memchr(m.header.from, 0, sizeof m.header.from) != nullptr, "from not terminated");
  check(std::memchr(m.header.to, 0, sizeof m.header.to) != nullptr, "to not terminated");
  check(std::memchr(m.header.subject, 0, sizeof m.header.subject) != nullptr, "subject not terminated");
  check(std::memchr(m.header.date, 0, sizeof m.header.date) != nullptr, "date not terminated");
  if (m.area) check(std::strlen(m.area) < 255, "area longer than a control line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    // Memory-backed when there is one: every run writes and walks files.
    char shm[] = "/dev/shm/msg_fuzz.XXXXXX";
    char tmp[] = "/tmp/msg_fuzz.XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    if (!made) return 0;
    g_dir = std::string(made) + "/";
    g_file = g_dir + "1.msg";
    g_copy = g_dir + "copy.out";
    std::atexit(cleanup);
    g_cfg.akas = g_akas;
    g_cfg.aka_count = 1;
    g_cfg.domains = g_domains;
    g_cfg.domain_count = 2;
    std::snprintf(g_cfg.netmail_dir, sizeof g_cfg.netmail_dir, "%s", g_dir.c_str());
  }
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  FILE* f = std::fopen(g_file.c_str(), "wb");
  if (!f) return 0;
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  g_cfg.misc_flags2 = mode & 0x01;

  const int form = (mode & 0x02) ? MSG_FORM_PACKED : MSG_FORM_STORED;
  // Buffered and unbuffered handles take different paths for put-back.
  FileHandle* h = fio_open(g_file.c_str(), (mode & 0x04) ? "r" : "rbCss");
  if (!h) return 0;
  MessageRecord m{};
  if (msg_read_header(h, &m, form) == 1) {
    check_record(m);
    long pos = fio_tell(h);
    check(pos >= 0 && size_t(pos) <= size - 1, "position outside the file");
    check(m.body_offset <= size - 1, "body offset outside the file");
    FileHandle* out = fio_open(g_copy.c_str(), "cwbCs");
    if (out) {
      check(msg_copy_text(h, out, MSG_FORM_STORED) == 1, "copy failed");
      fio_close(out);
      struct stat st {};
      check(::stat(g_copy.c_str(), &st) == 0 && size_t(st.st_size) <= size, "copy longer than its source");
    }
  }
  fio_close(h);
  msg_record_free(&m);

  // The folder walk over the same file.
  MsgSearch* s = nullptr;
  while (msg_netmail_iterate(&m, MSG_FORM_STORED, &s)) {
    check_record(m);
    check(m.text_start <= size - 1, "text start outside the file");
    check(m.text_start + m.text_length == size - 1, "text length does not end at the file's end");
  }
  msg_record_free(&m);
  return 0;
}
