#include <exception>
#include <string>
#include <vector>

#include "common/trace.h"
#include "platform/platform.h"
#include "rook/cli.h"

int main(int argc, char** argv) {
  kiv::prepare_standard_streams();
  std::vector<std::string> args = kiv::utf8_arguments(argc, argv);
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  // The closing null follows the argv convention; args.size() leaves it uncounted.
  pointers.push_back(nullptr);
  // Nothing may leave the program unreported: every failure is one line and exit 1.
  try {
    return kiv::rook_main(static_cast<int>(args.size()), pointers.data());
  } catch (const std::exception& e) {
    // Nothing may leave the program unreported: a failure no command caught is one line, exit 1.
    kiv::write_err_line(std::string("rook: ") + e.what() + "\n");
  } catch (...) {
    kiv::write_err_line("rook: unexpected failure\n");
  }
  return 1;
}
