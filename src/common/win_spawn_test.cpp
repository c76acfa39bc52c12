#include "common/win_spawn.h"

#include <gtest/gtest.h>
