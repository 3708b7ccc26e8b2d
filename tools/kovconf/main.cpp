// kovconf: builds the binary configuration files from a readable
// description, and prints the description of the files that are there.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kovconf/conf.h"

namespace {

int usage() {
  std::fputs(
      "usage: kovconf build DESCRIPTION CONFIG_DIR\n"
      "       kovconf dump CONFIG_DIR [FILE]\n"
      "build writes the configuration files that DESCRIPTION describes into CONFIG_DIR;\n"
      "dump prints the description of the files in CONFIG_DIR (or of FILE alone).\n",
      stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string err;
  if (std::strcmp(argv[1], "build") == 0 && argc == 4) {
    int rc = conf_build(argv[2], argv[3], &err);
    if (rc != 0) std::fprintf(stderr, "kovconf: %s\n", err.c_str());
    // The result of conf_build becomes the exit status unchanged.
    return rc;
  }
  if (std::strcmp(argv[1], "dump") == 0 && (argc == 3 || argc == 4)) {
    std::string out;
    // An empty string stands for the FILE argument when it was not given.
    int rc = conf_dump(argv[2], argc == 4 ? argv[3] : "", &out, &err);
    if (rc != 0) {
      std::fprintf(stderr, "kovconf: %s\n", err.c_str());
      return rc;
    }
    // The text is complete in memory before any of it is printed, so a failed dump leaves stdout
    // empty. fwrite may only fill the stdio buffer, so the flush is checked too; a full disk may
    // show up only there.
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "kovconf: cannot write the description\n");
      return 1;
    }
    return 0;
  }
  return usage();
}
