#include "common/deliver.h"

namespace kiv {}  // namespace kiv
