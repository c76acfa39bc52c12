#include "rook/cli.h"

namespace kiv {

int rook_main(int, char**) { return 0; }

}  // namespace kiv
