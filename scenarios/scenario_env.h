// The isolated environment of the alarm scenarios: one fresh home per process, one perch id
// per case, per-perch clean-up, and the watcher that looks for proof of a fired alarm.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/perch_id.h"

namespace kiv {

// Once per process (any thread; later callers wait for the first): creates
// <temp>/kiv-18.7.1-test-<pid>-<epoch ns> and its "kiv" directory (creation failures ignored),
// and sets HOME, USERPROFILE, KIV_HOME and KIV_TRAMPOLINE_GUARD in that order. Throws
// ThreadStop naming the variable and the value when one cannot be set; every later call then
// throws too.
void setup_environment();

// The scenario base directory made by setup_environment (empty before it ran).
std::filesystem::path scenario_base_dir();

// label + "-" + pid + "-" + epoch nanoseconds (0 before 1970). Throws ThreadStop "Invalid
// perch id" when the label makes no perch id.
PerchId make_perch_id(std::string_view label);

// Deletes the perch's alarm file, then its perch directory; deletion errors are ignored.
// Throws ThreadStop when the home layout cannot be resolved.
void reset_perch(const PerchId& perch_id);

// pulses_dir() / (perch_id + ".json"); throws as reset_perch does.
std::filesystem::path alarm_file_path(const PerchId& perch_id);

// Decimal text of the current epoch nanoseconds; "0" for a clock before 1970.
std::string epoch_nanos_text();

// Decimal text of whole * 10^9 + fraction nanoseconds, exact beyond 64 bits (no leading
// zeros); "0" for a time before 1970.
std::string epoch_nanos_text(std::chrono::seconds whole, std::chrono::nanoseconds fraction);

// Looks every 200 ms, until `timeout` has passed, for proof that an alarm of the perch fired:
// its alarm file holding "[]" (Unicode white space around it allowed), or an undelivered spool
// message whose body contains "TIMED PULSE ". True once a proof is seen.
bool wait_for_fire(const PerchId& perch_id, std::chrono::milliseconds timeout);

}  // namespace kiv
