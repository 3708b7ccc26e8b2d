/*
 * Builds TOML text for a gateway and its entries, and has kovconf turn it into gateway.kov or dump
 * it back. The text parts are plain concatenation, so gateway() has to come first and entries
 * after it.
 */
#include "tests/system/gate_support.h"

namespace gatesys {

std::string gateway(const std::string& aka, const std::string& default_domain, const std::string& more) {
  return "[gateway]\nakas = [\"" + aka + "\"]\ndefault_domain = \"" + default_domain + "\"\nnetmail = true\n" + more +
         "\n";
}

std::string entry(int kind, unsigned account_mask, const std::string& more) {
  return "[[gateway.entry]]\nkind = " + std::to_string(kind) + "\naccount_mask = " + std::to_string(account_mask) +
         "\n" + more + "\n";
}

std::string write(const sys::Node& node, const std::string& description) {
  std::string desc = node.path("gateway.toml");
  sys::write(desc, description);
  std::string out;
  int rc = sys::run({sys::program("kovconf"), "build", desc, node.dir()}, node.dir(), 30000, &out);
  return rc == 0 ? std::string() : "kovconf build " + desc + ": " + out;
}

// *err is left untouched on success, so a caller that compares it with "" must start with an empty
// string.
std::string dump(const sys::Node& node, std::string* err) {
  std::string out;
  int rc = sys::run({sys::program("kovconf"), "dump", node.dir(), "gateway.kov"}, node.dir(), 30000, &out);
  if (rc == 0) return out;
  if (err != nullptr) *err = out;
  return std::string();
}

}  // namespace gatesys
