// The route file (route.kov): where files for other nodes go, by event.
#pragma once

// Seam: the letter of the event whose routes apply from now on (0: none).
// Filled by the route file; until then there are no routes.
void route_set_current_event(char letter);
