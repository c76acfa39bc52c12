#include "common/registry.h"

#include <gtest/gtest.h>
