/*
 * Decides which conversion applies to a given version and beta, and implements several of those
 * conversions. The walk looks up a row, takes its target version and beta as the next position,
 * and repeats until it reaches UPD_CURRENT. The steps here stamp the new version first and then
 * convert the files whose layout changed, stopping at the first failure. Converted files are left
 * as work files, so a step's success does not yet mean that the real files have changed.
 */
#include "updater/upd_chain.h"

#include <cstring>
#include <iterator>

#include "core/cfg_general.h"
#include "core/cfg_ftpd.h"
#include "updater/upd_file.h"
#include "updater/upd_gateway.h"
#include "updater/upd_general.h"
#include "updater/upd_nodes.h"
#include "updater/upd_route.h"
#include "updater/upd_v1.h"

namespace {

// The major number goes in the high byte: v(2, 24) is 0x218, and with beta 0 appended it equals
// UPD_CURRENT, 0x21800.
constexpr uint16_t v(unsigned major, unsigned minor) { return uint16_t(major << 8 | minor); }

// The 2.23 files go through both of their steps in one job.
bool v223(uint16_t version, uint8_t beta) {
  return upd_v223_ftpserv(version, beta) && upd_v223_accounts(version, beta);
}

// Both ends of the version and beta ranges are inclusive, and the first matching row wins. For
// example, 2.1 beta 0 is converted to 2.2 beta 0, while 2.1 beta 1 is only stamped as 2.2 beta 2.
// Versions 1.2 to 1.7 and 1.13 match no row.
const UpdChainRow kChain[] = {
    {v(1, 0), v(1, 0), 0, 255, upd_step_stamp, v(1, 1), 0, false},
    {v(1, 1), v(1, 1), 0, 255, upd_v101_to_v111, v(1, 11), 0, false},
    {v(1, 8), v(1, 12), 0, 255, upd_step_stamp, v(1, 18), 0, false},
    {v(1, 14), v(1, 17), 0, 255, upd_step_stamp, v(1, 18), 0, false},
    {v(1, 18), v(1, 18), 0, 255, upd_v118_to_v119, v(1, 19), 0, false},
    {v(1, 19), v(1, 19), 0, 255, upd_v119_to_v200, v(2, 0), 0, true},
    {v(2, 0), v(2, 1), 0, 0, upd_v200_to_v202, v(2, 2), 0, false},
    {v(2, 0), v(2, 1), 1, 255, upd_step_stamp, v(2, 2), 2, false},
    {v(2, 2), v(2, 2), 0, 255, upd_v202_to_v219, v(2, 19), 0, false},
    {v(2, 3), v(2, 3), 0, 255, upd_step_stamp, v(2, 19), 0, false},
    {v(2, 19), v(2, 19), 0, 1, upd_v219_to_v220, v(2, 20), 0, true},
    {v(2, 19), v(2, 19), 2, 2, upd_v219b2_to_v220, v(2, 20), 0, false},
    {v(2, 19), v(2, 19), 3, 255, upd_step_stamp, v(2, 20), 0, false},
    {v(2, 20), v(2, 20), 0, 1, upd_v220_to_v222, v(2, 22), 0, false},
    {v(2, 20), v(2, 20), 2, 255, upd_step_stamp, v(2, 22), 0, false},
    {v(2, 21), v(2, 22), 0, 255, upd_step_stamp, v(2, 23), 0, false},
    {v(2, 23), v(2, 23), 0, 255, v223, v(2, 24), 0, false},
};

// The one header record of ftpserv.kov grows by zero bytes at its end.
bool grow_ftpserv(unsigned old_size, unsigned new_size) {
  FILE* in = upd_open_read("ftpserv.kov");
  // An absent ftpserv.kov is a success, as there is nothing to convert.
  if (in == nullptr) return true;
  FILE* out = upd_create("ftpserv.tmp");
  uint8_t rec[FTPD_CONFIG_SIZE] = {};
  // rec starts as zeros, so the bytes between old_size and new_size are written as zeros; going
  // from 1027 to 1031 adds four. Only new_size is checked against the buffer, so old_size must not
  // be larger than it.
  bool ok = out != nullptr && new_size <= sizeof rec && upd_read(in, rec, old_size) &&
            upd_write(out, rec, new_size) && upd_copy_rest(in, out);
  if (!ok) {
    std::fclose(in);
    if (out) std::fclose(out);
    std::remove("ftpserv.tmp");
    return false;
  }
  return upd_replace_file(in, out, "ftpserv.tmp", "ftpserv.kov");
}

// 2.24 gives every account 70 more bytes before its last four: type 0 a
// user and password for SMTP, type 12 those of its second server.
uint32_t account_v223(uint8_t* acc) {
  // The fields move within the same buffer and their ranges overlap, so they are taken from this
  // copy.
  uint8_t old[UPD_ACCOUNT_OLD_SIZE];
  std::memcpy(old, acc, sizeof old);
  std::memset(acc + 332, 0, CFG_ACCOUNT_SIZE - 332);
  // The last four bytes move from 332 to 402, which opens the 70-byte gap. The type is therefore
  // read from the old copy below.
  std::memcpy(acc + 402, old + 332, 4);
  uint8_t type = old[332] & MA_TYPE_MASK;
  if (type == MAT_POP3) {
    // The 152 bytes from 180 to 331 move up by 70 and end at 401, just before the relocated last
    // four. The new space for this type is thus at 180 to 249.
    std::memcpy(acc + 250, old + 180, 332 - 180);
    std::memset(acc + 180, 0, 250 - 180);
  } else if (type == MAT_MBOX) {
    // Here nothing moves: bytes 260 to 329 are cleared where they are.
    std::memset(acc + 260, 0, 330 - 260);
  }
  return CFG_ACCOUNT_SIZE;
}

}  // namespace

const UpdChainRow* upd_chain_find(uint16_t version, uint8_t beta) {
  for (const UpdChainRow& r : kChain)
    if (version >= r.from_lo && version <= r.from_hi && beta >= r.beta_lo && beta <= r.beta_hi) return &r;
  return nullptr;
}

// A version at or past UPD_CURRENT is complete without any lookup. For example, 2.20 beta 0 goes
// through 2.22 and 2.23 to 2.24.
bool upd_chain_complete(uint16_t version, uint8_t beta) {
  // Every row leads to a later version, so the walk ends.
  while ((uint32_t(version) << 8 | beta) < UPD_CURRENT) {
    const UpdChainRow* r = upd_chain_find(version, beta);
    if (r == nullptr) return false;
    version = r->to_version;
    beta = r->to_beta;
  }
  return true;
}

bool upd_step_stamp(uint16_t version, uint8_t beta) { return upd_stamp_version(version, beta); }

bool upd_v200_to_v202(uint16_t version, uint8_t beta) {
  return upd_stamp_version(version, beta) && upd_route_except_marks();
}

bool upd_v202_to_v219(uint16_t version, uint8_t beta) {
  return upd_stamp_version(version, beta) && upd_gateway_v202_to_v219();
}

bool upd_v219_to_v220(uint16_t version, uint8_t beta) {
  UpdGeneralStep s{CFG_GENERAL_SIZE, CFG_GENERAL_SIZE, nullptr, nullptr, UPD_ITEMS_RULES, nullptr};
  return upd_general_step(version, beta, s) && upd_node_file_step(version, beta, UpdNodeStep{UPD_NODES_200, UPD_NODES_200, true, false, nullptr, false}) &&
         upd_gateway_v219_to_v220();
}

bool upd_v219b2_to_v220(uint16_t version, uint8_t beta) {
  return upd_stamp_version(version, beta) && upd_gateway_v219b2_to_v220();
}

bool upd_v220_to_v222(uint16_t version, uint8_t beta) {
  return upd_stamp_version(version, beta) && grow_ftpserv(1027, 1031);
}

bool upd_v223_ftpserv(uint16_t version, uint8_t beta) {
  return upd_stamp_version(version, beta) && grow_ftpserv(1031, FTPD_CONFIG_SIZE);
}

bool upd_v223_accounts(uint16_t version, uint8_t beta) {
  if (!upd_stamp_version(version, beta)) return false;
  // account_v223 is passed as a callback and returns the size of the account it rewrote.
  UpdGeneralStep s{CFG_GENERAL_SIZE, CFG_GENERAL_SIZE, nullptr, account_v223, UPD_ITEMS_COPY, nullptr};
  return upd_general_step(version, beta, s);
}
