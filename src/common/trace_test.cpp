#include "common/trace.h"

#include <gtest/gtest.h>
