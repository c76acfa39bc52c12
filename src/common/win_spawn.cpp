#include "common/win_spawn.h"

namespace kiv {}  // namespace kiv
