#include "rook/handoff.h"

#include <gtest/gtest.h>
