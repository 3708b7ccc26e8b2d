#include "fido/freq.h"

void freq_db_purge() {}
