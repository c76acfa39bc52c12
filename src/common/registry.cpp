#include "common/registry.h"

namespace kiv {}  // namespace kiv
