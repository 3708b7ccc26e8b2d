// kovaline: until the start-up sequence is in place the program shows its
// usage text from the language file and ends.
#include <cstdio>
#include <cstdlib>

#include "core/lang.h"

int main() {
  char* blob = nullptr;
  char** table = nullptr;
  uint32_t n = 0;
  lang_load_section(0, &blob, &table, &n);
  if (n > 0) std::fputs(table[0], stdout);
  std::free(table);
  std::free(blob);
  return 0;
}
