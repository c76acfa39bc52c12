#include "common/spool.h"

namespace kiv {}  // namespace kiv
