// general.kov and the version stamp for the configuration updater: the
// stamp of both version-carrying files and the general record step that
// every conversion of general.kov goes through.
//
// general.kov is scrambled from byte 0 of the record on, the accounts'
// bytes 40 and up continuing the same key stream, one scrambler call per
// record; a step that changes a record's size therefore scrambles all that
// follows again, with a reading and a writing context of its own.
#pragma once
#include <cstdint>
#include <cstdio>

// The version of the files while the run goes on; every step leaves them at
// the version it produced.
extern uint16_t g_upd_version;
extern uint8_t g_upd_beta;

constexpr uint32_t UPD_ACCOUNT_OLD_SIZE = 336;  // MailAccount up to 2.23

// What follows each account in the file.
enum UpdItems : uint8_t {
  UPD_ITEMS_NONE,   // nothing (before 2.00)
  UPD_ITEMS_COPY,   // its items and gateway strings, copied as stored
  UPD_ITEMS_RULES,  // the same, with every rule through upd_convert_rule
};

struct UpdGeneralStep {
  uint32_t old_size, new_size;  // of the GeneralConfig record
  // Changes to the record: new_size bytes, the old record first, zeros after.
  void (*record)(uint8_t* rec);
  // Changes to one account: the old 336 bytes descrambled, in a buffer of
  // 406; returns the account's new size. Null: unchanged.
  uint32_t (*account)(uint8_t* acc);
  UpdItems items;
  // Written after the accounts, before the rest of the file. May be null.
  bool (*after_accounts)(FILE* out);
};

// The version word and beta of general.kov, descrambled; false when the
// file cannot be read.
bool upd_read_version(const char* name, uint16_t* version, uint8_t* beta, uint16_t* stored);
// Sets the globals and writes the version into general.kov and nodes.kov
// (through their work files; they replace the files when the step commits).
bool upd_stamp_version(uint16_t version, uint8_t beta);
bool upd_general_step(uint16_t version, uint8_t beta, const UpdGeneralStep& s);
// Writes one header rule of the pre-2.20 layout in the present one.
bool upd_convert_rule(FILE* out, const uint8_t* old_rule);
// The same conversion in memory: 51 bytes to 51 bytes.
void upd_rule_bytes(const uint8_t* old_rule, uint8_t* rule);
