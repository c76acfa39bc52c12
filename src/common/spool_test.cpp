#include "common/spool.h"

#include <gtest/gtest.h>
