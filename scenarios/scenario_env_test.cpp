#include "scenario_env.h"

#include <gtest/gtest.h>
