#include "rook/new_alarm.h"

#include <gtest/gtest.h>
