// The node file step of the configuration updater: nodes.kov rewritten node
// by node into nodes.tmp, each node's in-line part followed by all of its
// sub-records, with the step's changes to the records and links.
//
// The old file is walked as the mailer's loader walks it (stubs, moved
// records, a stub that ends the list), so a file the mailer loads converts;
// a walk that runs outside the file or loops fails the step, which then
// leaves nodes.kov as it was.
#pragma once
#include <cstdint>

struct UpdNodeStep {
  // The rules of an e-mail fetch link go through upd_convert_rule.
  bool convert_rules;
};

// nodes.kov in the layout of 2.00 and later (six slot offsets behind each
// record); a missing nodes.kov is skipped.
bool upd_node_file_step(uint16_t version, uint8_t beta, const UpdNodeStep& s);
