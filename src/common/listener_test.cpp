#include "common/listener.h"

#include <gtest/gtest.h>
