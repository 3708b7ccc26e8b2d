// gateway.kov for the configuration updater: the header, the AKAs, the
// header-name lists, the news servers and the chained entries (with their
// mailing lists and members) copied into the next layout, every chain
// offset rewritten for the new file. A missing gateway.kov is skipped.
#pragma once
#include <cstdint>

// 2.02 (a 55-byte header, no news servers) to 2.19.
bool upd_gateway_v202_to_v219();
// 2.19 (a 59-byte header, 34-byte entries with seven strings) to 2.20.
bool upd_gateway_v219_to_v220();
// 2.19 beta 2, already in the 2.20 layout but for the 5-byte kind-7 records.
bool upd_gateway_v219b2_to_v220();
