#include "common/sqlite_db.h"

namespace kiv {}  // namespace kiv
