// The isolated environment of the alarm scenarios: one fresh home per process, one perch id
// per case, and per-perch clean-up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kiv {

// Once per process (any thread; later callers wait for the first): creates
// <temp>/kiv-18.7.1-test-<pid>-<epoch ns> and its "kiv" directory, and sets HOME, USERPROFILE,
// KIV_HOME and KIV_TRAMPOLINE_GUARD. Throws std::runtime_error naming the variable when one
// cannot be set; every later call then throws too.
void setup_environment();

// The scenario base directory made by setup_environment (empty before it ran).
std::filesystem::path scenario_base_dir();

// label + "-" + pid + "-" + epoch nanoseconds (0 before 1970).
std::string make_perch_id(std::string_view label);

// Deletes the perch's alarm file, then its perch directory; deletion errors are ignored.
void reset_perch(std::string_view perch_id);

// pulses_dir() / (perch_id + ".json").
std::filesystem::path alarm_file_path(std::string_view perch_id);

// Decimal text of epoch nanoseconds; "0" for a clock before 1970.
std::string epoch_nanos_text();

}  // namespace kiv
