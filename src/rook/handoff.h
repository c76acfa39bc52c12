// Handing the perch over to the messenger executable that the host has installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/listener.h"
#include "common/platform.h"
#include "rook/poll.h"

namespace kiv {

// "poll", perch id, "listen", then "--psyche" or "--live" or nothing.
std::vector<std::string> handoff_args(std::string_view perch_id, bool live, bool psyche);

// `env` without ROOK_HANDOFF_CHILD and KIV_TRAMPOLINE_GUARD (any letter case), then both set to
// "1".
EnvPairs handoff_environment(const EnvPairs& env);

// Does nothing and returns nullopt when no other installed messenger exists. Otherwise defers
// to a wrapper (HANDOFF_DEFER, code 2) or runs the installed messenger as a child and returns
// its code (HANDOFF), or 1 when it cannot start (HANDOFF_FAILED). Poll thread only.
std::optional<PollEnding> handoff_check(std::string_view perch_id, bool live, bool psyche,
                                        PerchListener& listener,
                                        const std::filesystem::path& ready_file);

}  // namespace kiv
