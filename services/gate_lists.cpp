#include "services/gate_lists.h"

#include "services/gate_cfg.h"
#include "services/muser.h"

// Filled by the gateway mailing lists.
void gate_lists_periodic() {}

// A record of its own: the shared one may be released at any time.
bool gate_lists_need_daily() {
  GateConfig cfg;
  if (!cfg_gateway_load(&cfg)) return false;
  bool need = false;
  for (unsigned i = 0; i < cfg.entry_count && !need; ++i) {
    const GateEntry& e = cfg.entries[i];
    need = gate_entry_kind(e) == GATE_KIND_LIST && e.list != nullptr && e.list->fixed.expiry_days != 0;
  }
  cfg_gateway_free(&cfg);
  return need;
}
