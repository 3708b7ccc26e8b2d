#include "fido/dupe.h"

void dupe_purge() {}
