// The signoff scan: the host's commune and signoff documents in <cwd>/.claude, reported to the
// companion perch "<perch>-psyche"; a signoff document stops the perch.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/deliver.h"
#include "common/listener.h"
#include "journal/journal.h"

namespace kiv {

// The documents the scan looks for, commune then signoff: <cwd>/.claude/<perch>-<kind>.md.
std::vector<std::filesystem::path> signoff_document_paths(const std::filesystem::path& cwd,
                                                          std::string_view perch_id);

// (kind, reported path text) for "commune" then "signoff", for each document that exists.
std::vector<std::pair<std::string, std::string>> find_signoff_documents(
    const std::filesystem::path& cwd, std::string_view perch_id);

enum class SignoffOutcome {
  none,        // no document: the loop goes on
  reported,    // a commune document was reported: the loop goes on and reports it again while
               // it stays, once an interval
  signed_off,  // STOP printed; the ready file, listener row and markers are gone
};

// Reports each document to "<perch>-psyche" as a file drop, waiting at most `ack_wait` for its
// listener (a failed delivery never stops the scan), and records in `journal` a report stored for
// later; on a signoff document prints STOP and cleans the perch up. Poll thread only.
SignoffOutcome signoff_scan(const std::filesystem::path& cwd, const PerchId& perch_id,
                            PerchListener& listener, const std::filesystem::path& ready_file,
                            const std::filesystem::path& rookery,
                            const std::filesystem::path& perch_dir, JournalWriter& journal,
                            std::chrono::milliseconds ack_wait = ACK_WAIT);

}  // namespace kiv
