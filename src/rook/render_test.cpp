#include "rook/render.h"

#include <gtest/gtest.h>
