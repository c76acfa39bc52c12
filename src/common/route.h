// How a message came to its perch. The route is set where the message enters this home and
// travels with it (in a local frame, in its spool row) to the renderer and the journal; no one
// reads it from a message's text.
#pragma once

#include <optional>
#include <string_view>

namespace kiv {

enum class Route {
  direct,          // a frame a sender of this machine wrote to the perch's listener
  spool,           // a message a sender stored in the perch's spool, as no listener took it
  alarm,           // an alarm of the perch, fired by its own loop
  bridge,          // a message from another machine, handed over by this home's bridge
  file_drop,       // a host document that the signoff scan of its companion perch reports
  scheduled,       // a message sent later, stored by the perch's own loop at its time
  scheduled_late,  // the same, stored after its time: the perch's loop was not running then
};

// "direct", "spool", "alarm", "bridge", "file_drop", "scheduled" or "scheduled_late": the
// journal's `via` and the spool's `route` column.
std::string_view route_name(Route route);

// The route of such a name; nullopt for any other text.
std::optional<Route> parse_route(std::string_view name);

}  // namespace kiv
