#include "common/protocol.h"

namespace kiv {}  // namespace kiv
