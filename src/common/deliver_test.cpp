#include "common/deliver.h"

#include <gtest/gtest.h>
