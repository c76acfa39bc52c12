#include "common/markers.h"

#include <gtest/gtest.h>
