#include "common/protocol.h"

#include <gtest/gtest.h>
