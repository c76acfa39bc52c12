#include "common/route.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// The names are what the spool and the journal store: each route reads back as itself, and
// nothing else reads as a route.
TEST(Route, EachNameReadsBackAsItsRouteAndNoOtherTextDoes) {
  for (Route r : {Route::direct, Route::spool, Route::alarm, Route::bridge, Route::file_drop,
                  Route::scheduled, Route::scheduled_late}) {
    EXPECT_EQ(parse_route(route_name(r)), r) << route_name(r);
  }
  EXPECT_EQ(route_name(Route::file_drop), "file_drop");
  for (const char* other : {"", "Direct", "listener", "file-drop", "alarm "}) {
    EXPECT_EQ(parse_route(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace kiv
