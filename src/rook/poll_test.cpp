#include "rook/poll.h"

#include <gtest/gtest.h>
