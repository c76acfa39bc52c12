#include "rook/render.h"

namespace kiv {}  // namespace kiv
