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

// Where a layout keeps a node's sub-record offsets.
enum UpdNodeLayout : uint8_t {
  UPD_NODES_101,  // inside the record; one address
  UPD_NODES_111,  // seven offsets behind the record (route entries second); one address
  UPD_NODES_200,  // six offsets behind the record, NodeRecord.aka_count addresses
};

struct UpdNodeStep {
  UpdNodeLayout from, to;
  // The rules of an e-mail fetch link go through upd_convert_rule.
  bool convert_rules;
  // The rules of an e-mail fetch link lose bits 6 and 7 of byte 0.
  bool clear_rule_bits;
  // Changes to the 56-byte record (after the offsets are taken from it).
  void (*record)(uint8_t* rec);
  // The route entries become paragraphs of route.kov instead of moving.
  bool routes_to_file;
};

// A missing nodes.kov is skipped.
bool upd_node_file_step(uint16_t version, uint8_t beta, const UpdNodeStep& s);
