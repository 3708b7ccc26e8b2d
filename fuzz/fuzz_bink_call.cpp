// A binkp session as the calling side sees it: we call 2:5020/200 with two
// files queued for it, and the input is everything the answering peer
// sends: its M_NUL lines (OPT with CRAM, NR, CRYPT, MB, CRC; VER; SYS),
// M_ADR, M_OK, the M_GET, M_GOT and M_SKIP that answer our files, and its
// own files (M_FILE, data frames, M_EOB) in one or more batches. The first
// byte picks the call's settings:
//   bit 0  offer NR                 bit 3  frames of 256 bytes
//   bit 1  an encryption key        bit 4  password "-" (else "secret")
//   bit 2  ... of the scrambler     bit 5  a poll: no queue selected
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fido/q_sess.h"
#include "fuzz/fuzz_bink_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  const uint8_t opt = data[0];
  NodeRecord* peer = e.bink_peer;
  e.bink_secrets.crypt_key = (opt & 0x02) ? g_fuzz_bink_key : nullptr;
  e.bink_secrets.flags = uint8_t((opt & 0x02) ? 0x01 | ((opt & 0x04) ? 0x02 : 0) : 0);
  BinkLink link{};
  link.timeout = 5;
  link.frame_size = (opt & 0x08) ? 256 : 4096;
  std::snprintf(link.domain, sizeof link.domain, "fidonet");
  if (opt & 0x01) link.flags |= BLINK_OFFER_NR;
  fuzz_bink_queue_files(peer->akas[0]);
  QueueNode* q = nullptr;
  if (!(opt & 0x20) && !q_select_next(QSEL_ADDR, &q, &peer->akas[0])) q = nullptr;
  HistoryRecord h{};
  stats_history_make(&h, 0, peer);
  const char* password = (opt & 0x10) ? "-" : e.password;
  fuzz_bink_run(data + 1, size - 1, [&](int fd) { bink_session(nullptr, fd, &link, password, peer, q, &h); });
  fuzz_fido_end();
  return 0;
}
