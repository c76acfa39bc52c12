#include "common/markers.h"

namespace kiv {}  // namespace kiv
