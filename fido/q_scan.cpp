#include "fido/q_scan.h"

uint8_t g_new_outbound = 0;

void q_rescan_outbound() {}
