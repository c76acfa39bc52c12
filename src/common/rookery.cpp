#include "common/rookery.h"

namespace kiv {}  // namespace kiv
