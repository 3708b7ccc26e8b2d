#include "fido/mft.h"

void mft_purge() {}
