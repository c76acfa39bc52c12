#include "scenario_env.h"

namespace kiv {}  // namespace kiv
