#include "common/types.h"

namespace kiv {}  // namespace kiv
