// The steps of the configuration updater from the 1.x versions: 1.01 to
// 1.11 (the node layout), 1.18 to 1.19 (a longer record) and 1.19 to 2.00
// (own addresses, route entries and the mail-to-packet gateway leave their
// old places).
#pragma once
#include <cstdint>

bool upd_v101_to_v111(uint16_t version, uint8_t beta);
bool upd_v118_to_v119(uint16_t version, uint8_t beta);
bool upd_v119_to_v200(uint16_t version, uint8_t beta);
