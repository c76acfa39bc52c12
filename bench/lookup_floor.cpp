// A process that only looks one perch up in the registry, the first thing `rook send` does:
// the floor that starting a program and opening the registry's SQLite file put under every
// sender. Usage: bench_lookup_floor <perch id> <rookery directory>; exit 0 when registered.
#include "common/registry.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::optional<kiv::PerchId> id = kiv::PerchId::parse(argv[1]);
  if (!id) return 2;
  return kiv::lookup_agent(*id, argv[2]) ? 0 : 1;
}
