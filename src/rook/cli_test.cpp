#include "rook/cli.h"

#include <gtest/gtest.h>
