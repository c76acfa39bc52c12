#include <string>
#include <vector>

#include "common/platform.h"
#include "rook/cli.h"

int main(int argc, char** argv) {
  kiv::prepare_standard_streams();
  std::vector<std::string> args = kiv::utf8_arguments(argc, argv);
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return kiv::rook_main(static_cast<int>(args.size()), pointers.data());
}
