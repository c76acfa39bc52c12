#include "rook/new_alarm.h"

namespace kiv {}  // namespace kiv
