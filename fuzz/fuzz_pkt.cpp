// The packet filter on hostile packets. Input byte 0: bit 0 names the file
// as P2K, the other bits choose which messages the callback takes (message
// i is taken when bit (i % 7) + 1 is set: dropped when i is odd, kept as
// handled when it is even). The rest is the packet. The
// filter must never crash, over-read or loop; a callback that drops
// nothing, or a failure, must leave the packet byte for byte as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "fido/msg.h"
#include "fido/pkt.h"

namespace {

std::string g_dir;

void cleanup() {
  if (!g_dir.empty()) {
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pkt_fuzz: %s\n", what);
    std::abort();
  }
}

std::string read_file(const std::string& p) {
  std::string out;
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

int drop_cb(MessageRecord* rec, const FtnAddr&, void* arg) {
  uint8_t mask = *static_cast<uint8_t*>(arg);
  // Read the text the way the callbacks do, bounded by its length.
  for (uint32_t i = 0; i < rec->text_length && i < 1 << 20; ++i)
    if (fio_getc(rec->file) == EOF) break;
  if (!((mask >> ((rec->number % 7) + 1)) & 1)) return 0;
  // Some of the messages taken are kept as handled instead of dropped.
  return rec->number % 2 == 0 ? PKT_VERDICT_KEEP_HANDLED : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/pkt_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    g_dir = tmpl;
    std::atexit(cleanup);
  }
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string path = g_dir + ((mode & 1) ? "/in.P2k" : "/in.pkt");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);

  if (input.size() >= PKT_HEADER_SIZE) {
    PacketHeader h;
    FtnAddr o, d;
    pkt_header_decode(reinterpret_cast<const uint8_t*>(input.data()), &h);
    pkt_header_addrs(reinterpret_cast<const uint8_t*>(input.data()), &o, &d);
    check(std::strlen(h.password) <= PKT_PASSWORD_SIZE, "password bound");
  }
  if (input.size() >= P2K_HEADER_SIZE) {
    P2kPacketHeader p;
    p2k_header_decode(reinterpret_cast<const uint8_t*>(input.data()), &p);
    check(std::strlen(p.orig_domain) <= P2K_NAME_SIZE && std::strlen(p.password) <= PKT_PASSWORD_SIZE,
          "p2k bounds");
  }

  uint8_t mask = uint8_t(mode & 0xFE);
  int r = pkt_filter(path.c_str(), drop_cb, 0, &mask);
  std::string after = read_file(path);
  if (r == PKT_FILTER_FAILED || mask == 0) check(after == input, "packet changed without a drop");
  if (r == PKT_FILTER_KEPT) check(::access(path.c_str(), F_OK) == 0, "kept packet missing");
  if (r == PKT_FILTER_DELETED) check(::access(path.c_str(), F_OK) != 0, "deleted packet still there");
  check(after.size() <= input.size(), "filtered packet grew");
  ::unlink(path.c_str());
  return 0;
}
