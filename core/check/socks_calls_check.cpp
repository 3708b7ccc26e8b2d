// Compiled only to compare our prototypes of the SOCKS library's calls with
// the library's own header: a difference in any parameter or result type is
// a conflicting declaration and stops the build.
#include "core/socks_calls.h"

extern "C" {
#include <socks.h>
}
