/*
 * Maps routes to their stored names and back by scanning one shared table, so both directions
 * agree.
 */
#include "common/route.h"

#include <array>
#include <utility>

namespace kiv {

namespace {

// The size must equal the number of entries: a spare slot would hold an empty name and make
// parse_route("") succeed.
constexpr std::array<std::pair<Route, std::string_view>, 7> NAMES{{
    {Route::direct, "direct"},
    {Route::spool, "spool"},
    {Route::alarm, "alarm"},
    {Route::bridge, "bridge"},
    {Route::file_drop, "file_drop"},
    {Route::scheduled, "scheduled"},
    {Route::scheduled_late, "scheduled_late"},
}};

}  // namespace

std::string_view route_name(Route route) {
  for (const auto& [r, name] : NAMES) {
    if (r == route) return name;
  }
  return "direct";
}

std::optional<Route> parse_route(std::string_view name) {
  for (const auto& [r, n] : NAMES) {
    if (n == name) return r;
  }
  return std::nullopt;
}

}  // namespace kiv
