// Presence: which perches of each machine are live, as each machine's bridge publishes them to
// the presence bucket, one key per machine. The values are written here and read back by
// `rook list --all` on any machine; anyone who may write the bucket may have written them, so
// what is read is checked before it is shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv {

// The presence value of this home: {"bridge": identity, "perches": [live perch ids]}, the
// perches read from the home's registry, as many as fit PRESENCE_MAX_BYTES. Any thread.
std::string presence_value(const std::string& identity);

// The bridge identity that a presence value names; empty when it names none.
std::string presence_owner(std::string_view value);

// The perch ids of a presence value (or of its older form, a bare array) that are perch ids.
std::vector<std::string> presence_perches(std::string_view value);

// The live perches of one machine, as its bridge last published them.
struct MachinePerches {
  std::string machine;
  std::vector<std::string> perches;
};

// Every machine's perches from the presence bucket, in machine order, through a connection of
// its own with client_settings(). Keys that are no machine names and ids that are no perch ids
// are left out. An Error when the settings are refused or the server cannot be asked.
Result<std::vector<MachinePerches>> all_machine_perches();

}  // namespace kiv
