#include "rook/handoff.h"

namespace kiv {}  // namespace kiv
