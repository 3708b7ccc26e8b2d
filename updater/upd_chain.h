// The chain of version steps of the configuration updater: which step takes
// the files from the version found to a later one, and the steps.
//
// A step writes work files only (see updater/upd_file.h); the driver
// commits them when the step returns true. A version without a row has no
// converter: the driver refuses it before it changes anything.
#pragma once
#include <cstdint>

constexpr uint32_t UPD_CURRENT = 0x21800;  // 2.24 beta 0 as version × 256 + beta

using UpdStep = bool (*)(uint16_t version, uint8_t beta);

struct UpdChainRow {
  uint16_t from_lo, from_hi;  // version words
  uint8_t beta_lo, beta_hi;
  UpdStep step;
  uint16_t to_version;
  uint8_t to_beta;
  bool announce;  // the step says which versions it converts between
};

// The row for a version, null when there is none.
const UpdChainRow* upd_chain_find(uint16_t version, uint8_t beta);
// Whether the chain leads from this version to the current one.
bool upd_chain_complete(uint16_t version, uint8_t beta);

bool upd_step_stamp(uint16_t version, uint8_t beta);
bool upd_v200_to_v202(uint16_t version, uint8_t beta);
bool upd_v202_to_v219(uint16_t version, uint8_t beta);
bool upd_v219_to_v220(uint16_t version, uint8_t beta);
bool upd_v219b2_to_v220(uint16_t version, uint8_t beta);
bool upd_v220_to_v222(uint16_t version, uint8_t beta);
bool upd_v223_ftpserv(uint16_t version, uint8_t beta);
bool upd_v223_accounts(uint16_t version, uint8_t beta);
