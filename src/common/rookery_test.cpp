#include "common/rookery.h"

#include <gtest/gtest.h>
