#include "common/listener.h"

namespace kiv {}  // namespace kiv
