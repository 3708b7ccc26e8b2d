// What the gateway system tests share: the [gateway] description of a node
// and its entries as TOML text, and gateway.kov written into a node's
// directory by the real kovconf, the way a sysop configures the gateway.
#pragma once
#include <string>

#include "tests/system/harness.h"

namespace gatesys {

// The [gateway] table: the gateway AKA, the default FTN Internet domain of
// Message-IDs, netmail gatewaying on; `more` adds setting lines (such as
// "reversible_ids = true\nsplit_size = 8000\n").
std::string gateway(const std::string& aka, const std::string& default_domain, const std::string& more = "");
// One [[gateway.entry]] of that kind (0 fixed user, 1 by domain, 2 Internet
// list, 3 exact domain, 4 p.f.n.z, 5 list, 6 robot, 7 news area) on
// gateway AKA 0 for the accounts of `account_mask`; `more` adds its lines
// (full_name, local_name, ftn_addr, password, area, address_masks, ...)
// and, after them, its sub-tables ([gateway.entry.overrides],
// [gateway.entry.news_area], ...).
std::string entry(int kind, unsigned account_mask, const std::string& more = "");

// Builds node.dir()/gateway.kov from the description (gateway() followed by
// entry()s and [[gateway.news_server]] tables) with the real kovconf; the
// node's other files stay as they are. "" when built, else kovconf's
// complaint.
std::string write(const sys::Node& node, const std::string& description);
// kovconf's dump of the node's gateway.kov; *err (when given) holds the
// complaint when it fails.
std::string dump(const sys::Node& node, std::string* err = nullptr);

}  // namespace gatesys
