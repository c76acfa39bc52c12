#include "common/types.h"

#include <gtest/gtest.h>
