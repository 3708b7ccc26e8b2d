#include "services/gate_lists.h"

// Filled by the gateway mailing lists.
void gate_lists_periodic() {}

// Filled by the gateway configuration.
bool gate_lists_need_daily() { return false; }
