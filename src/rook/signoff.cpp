#include "rook/signoff.h"

namespace kiv {}  // namespace kiv
