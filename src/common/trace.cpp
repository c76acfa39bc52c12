#include "common/trace.h"

namespace kiv {}  // namespace kiv
