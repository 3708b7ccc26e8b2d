// kovupdate: upgrades the .kov configuration files from earlier versions.
// The version converters are not built yet; the program says so and fails,
// so that no script takes an untouched configuration for an upgraded one.
#include <cstdio>

int main() {
  std::fputs("kovupdate: upgrading configuration files is not available in this build\n", stderr);
  return 1;
}
