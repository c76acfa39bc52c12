#include "common/sqlite_db.h"

#include <gtest/gtest.h>
