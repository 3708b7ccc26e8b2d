// A binkp session as the answering side sees it: a caller connected to our
// listener, and the input is everything it sends: its M_NUL lines (OPT,
// VER, SYS, ZYZ, LOC), M_ADR with any addresses (ours, unknown ones, our
// node 2:5020/200 with session password "secret"), M_PWD in plain or as a
// CRAM digest, its files (M_FILE, data frames, M_EOB) and the M_GET, M_GOT
// and M_SKIP that answer the files we offer, in one or more batches. The
// first byte picks the listener's settings:
//   bit 0  refuse unlisted systems      bit 3  two files queued for 2:5020/200
//   bit 1  refuse sessions without a    bit 4  an encryption key for 2:5020/200
//          session password             bit 5  the duplicate check on
//   bit 2  frames of 256 bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/cfg_server.h"
#include "fuzz/fuzz_bink_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  const uint8_t opt = data[0];
  BinkServerConfig srv{};
  srv.timeout = 5;
  srv.frame_size = (opt & 0x04) ? 256 : 4096;
  srv.flags = uint8_t(opt & (BSRV_REFUSE_UNLISTED | BSRV_REQUIRE_PASSWORD));
  std::snprintf(srv.domain, sizeof srv.domain, "fidonet");
  e.bink_secrets.crypt_key = (opt & 0x10) ? g_fuzz_bink_key : nullptr;
  e.bink_secrets.flags = (opt & 0x10) ? 0x01 : 0;
  g_cfg.misc_flags2 = (opt & 0x20) ? 0x04 : 0;
  if (opt & 0x08) fuzz_bink_queue_files(e.bink_peer->akas[0]);
  HistoryRecord h{};
  stats_history_make(&h, 0x42, nullptr);
  fuzz_bink_run(data + 1, size - 1,
                [&](int fd) { bink_session(nullptr, fd, &srv, nullptr, nullptr, nullptr, &h); });
  fuzz_fido_end();
  return 0;
}
