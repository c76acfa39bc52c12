#include "rook/poll.h"

namespace kiv {}  // namespace kiv
