#include "fido/route.h"

// Filled by the route file (route.kov).
void route_set_current_event(char letter) { (void)letter; }
