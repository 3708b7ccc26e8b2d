#include "fido/ptl.h"

void ptl_age() {}
