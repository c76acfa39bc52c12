#include "rook/signoff.h"

#include <gtest/gtest.h>
