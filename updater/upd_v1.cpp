/*
 * Moves the 1.x configuration on disk forward, one version step per public function. Each step
 * hands old and new record sizes, plus small callbacks that patch one record in place, to the
 * shared general and node file steps. The 1.19 to 2.00 step also carries state: its record
 * callback saves two addresses and a line width in file-level variables, which are later written
 * as the first own address and into a new gateway file, so the general step has to run first.
 */
#include "updater/upd_v1.h"

#include <cstdio>
#include <cstring>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/rec.h"
#include "updater/upd_file.h"
#include "updater/upd_general.h"
#include "updater/upd_nodes.h"

namespace {

constexpr uint32_t kSize118 = 2215;
constexpr uint32_t kSize119 = 2295;
constexpr unsigned kMainAddrAt = 838;  // 1.19: the main address; 2.00: task limits, umask ...
constexpr unsigned kLineWidthAt = 1359;
constexpr unsigned kMailerNibbleAt = 852;
constexpr uint8_t kDefaultColors[16] = {0x03, 0x00, 0x07, 0x07, 0x07, 0x0E, 0x09, 0x03,
                                        0x0F, 0x01, 0x1F, 0x17, 0x1B, 0x79, 0xB0, 0x5F};

uint32_t off(const char* name) { return rec_find(g_general_table, name)->off; }

// What the 1.19 record step keeps for the files written after it.
uint8_t g_main_addr[FTN_ADDR_SIZE];
uint8_t g_gate_addr[FTN_ADDR_SIZE];
uint8_t g_line_width;

// Edits the record in place, and its buffer must hold CFG_GENERAL_SIZE bytes. The saves come first
// because the old main address is cleared below and its place reused.
void record_v119(uint8_t* rec) {
  std::memcpy(g_main_addr, rec + kMainAddrAt, FTN_ADDR_SIZE);
  std::memcpy(g_gate_addr, rec + off("mail_pkt_dest"), FTN_ADDR_SIZE);
  g_line_width = rec[kLineWidthAt];
  // Counts the extra address that main_addr_first writes.
  rec[off("aka_count")] = uint8_t(rec[off("aka_count")] + 1);
  uint8_t keep = rec[kMainAddrAt + 9];
  std::memset(rec + kMainAddrAt, 0, 9);
  rec[kMainAddrAt + 9] = keep;
  le_put16(rec + off("umask"), 0x17);
  uint8_t nibble = rec[kMailerNibbleAt] & 0x0F;
  rec[kMailerNibbleAt] &= 0xF0;
  // The low four bits move to bits 1 to 4 of the mailer type: 0x53 at the old place leaves 0x50
  // there and ORs in 3 << 1, which is 6.
  rec[off("mailer_type")] = uint8_t(rec[off("mailer_type")] | (nibble << 1));
  rec[off("cycle_flags")] = 0;
  rec[off("outbound_flags")] &= 0x3F;
  std::memcpy(rec + off("colors"), kDefaultColors, sizeof kDefaultColors);
  std::memset(rec + kSize119, 0, CFG_GENERAL_SIZE - kSize119);
}

uint32_t account_v119(uint8_t* acc) {
  acc[UPD_ACCOUNT_OLD_SIZE - 1] = 0;  // the item count: no items before 2.00
  return UPD_ACCOUNT_OLD_SIZE;
}

// The old main address becomes the first of the own addresses.
bool main_addr_first(FILE* out) { return upd_write(out, g_main_addr, sizeof g_main_addr); }

// The mail-to-packet destination of 1.19 becomes the one AKA of a new
// gateway.kov in the 2.00 layout, with the default header-name lists.
bool create_gateway() {
  static const uint8_t kActions[] = {2, 1, 0, 2, 2, 2, 0, 2, 1, 1, 2, 2, 0};
  static const char* const kNames[] = {"To:", "From:", "Subject:", "CC:", "Received:", "Message-ID:", "",
                                       "To:", "From:", "Subject:", "CC:", "Message-ID:", ""};
  uint8_t hdr[55] = {};
  le_put16(hdr, 1);
  hdr[6] = g_line_width;
  hdr[7] = 7;
  hdr[8] = 6;
  hdr[9] = '_';
  std::memcpy(hdr + 14, "UUCP", 4);
  hdr[54] = 15;
  FILE* out = upd_create("gateway.tmp");
  bool ok = out != nullptr && upd_write(out, hdr, sizeof hdr) && upd_write(out, g_gate_addr, sizeof g_gate_addr);
  // One five-byte item per action, 13 in all, matching the 13 names written after them.
  for (uint8_t a : kActions) {
    uint8_t item[5] = {1, 0, 0, 0, a};
    ok = ok && upd_write(out, item, sizeof item);
  }
  // The terminating zero is written too, so "To:" takes four bytes.
  for (const char* n : kNames) ok = ok && upd_write(out, n, std::strlen(n) + 1);
  if (!ok) {
    // Closed before the removal, as some systems refuse to delete an open file.
    if (out) std::fclose(out);
    std::remove("gateway.tmp");
    return false;
  }
  return upd_replace_file(nullptr, out, "gateway.tmp", "gateway.kov");
}

// Shifts bytes 8 and 9 up by one, starting from the top so neither is overwritten before it is
// copied: 5, 7 becomes 0, 5, 7.
void node_v101(uint8_t* rec) {
  rec[10] = rec[9];
  rec[9] = rec[8];
  rec[8] = 0;
  std::memset(rec + 32, 0, 4);
  std::memset(rec + 48, 0, 8);
}

void node_v119(uint8_t* rec) { rec[rec_find(g_node_record_table, "aka_count")->off] = 1; }

}  // namespace

bool upd_v101_to_v111(uint16_t version, uint8_t beta) {
  // If the stamp fails, && leaves the node file untouched.
  return upd_stamp_version(version, beta) &&
         upd_node_file_step(version, beta, UpdNodeStep{UPD_NODES_101, UPD_NODES_111, false, true, node_v101, false});
}

bool upd_v118_to_v119(uint16_t version, uint8_t beta) {
  // The accounts are not changed, but their key stream now continues from
  // a longer record, so the step scrambles them again.
  UpdGeneralStep s{kSize118, kSize119, nullptr, nullptr, UPD_ITEMS_NONE, nullptr};
  return upd_stamp_version(version, beta) && upd_general_step(version, beta, s);
}

bool upd_v119_to_v200(uint16_t version, uint8_t beta) {
  UpdGeneralStep s{kSize119, CFG_GENERAL_SIZE, record_v119, account_v119, UPD_ITEMS_NONE, main_addr_first};
  if (!upd_general_step(version, beta, s)) return false;
  uint8_t zero[FTN_ADDR_SIZE] = {};
  // An all-zero destination means no gateway was set, so no gateway file is made.
  if (std::memcmp(g_gate_addr, zero, sizeof zero) != 0 && !create_gateway()) return false;
  if (!upd_node_file_step(version, beta, UpdNodeStep{UPD_NODES_111, UPD_NODES_200, false, false, node_v119, true}))
    return false;
  std::fputs("Please delete everything in your queue directory.\n", stderr);
  std::fputs("Note: the -queue command line switch for Kovaline is no longer valid.\n"
             "Please remove any reference to it in your batch files or events.\n",
             stderr);
  return true;
}
