// The signoff scan: the host's commune and signoff documents in <cwd>/.claude, reported to the
// companion perch "<perch>-psyche"; a signoff document stops the perch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/listener.h"
#include "rook/poll.h"

namespace kiv {

// (kind, reported path text) for "commune" then "signoff", for each document that exists.
std::vector<std::pair<std::string, std::string>> find_signoff_documents(
    const std::filesystem::path& cwd, std::string_view perch_id);

// Reports each document to "<perch>-psyche"; on a signoff document prints STOP, cleans up and
// returns the signoff ending (code 0). Returns nullopt otherwise. Poll thread only.
std::optional<PollEnding> signoff_scan(const std::filesystem::path& cwd, std::string_view perch_id,
                                       PerchListener& listener,
                                       const std::filesystem::path& ready_file,
                                       const std::filesystem::path& perch_dir);

}  // namespace kiv
