// Operator views of the perches under the home (which exist, which run, what waits for them)
// and the request that stops a running poll loop. Looking changes nothing on disk: no
// directory is created, no spool migrated or expired, no registry row removed. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rook/new_alarm.h"
#include "rook/scheduled.h"

namespace kiv {

enum class PerchLiveness {
  live,     // a registry row whose process is alive
  stopped,  // no registry row
  stale,    // a registry row whose process is gone
};

// "live", "stopped" or "stale".
std::string_view liveness_name(PerchLiveness l);

struct PerchView {
  std::string id;
  PerchLiveness state = PerchLiveness::stopped;
  std::optional<uint32_t> pid;         // from the registry row
  std::optional<std::string> address;  // from the registry row
  std::optional<std::string> mode;     // from info.json
  std::optional<int64_t> undelivered;  // nullopt when the spool cannot be read
  std::size_t alarms = 0;              // pending alarms in the alarm file
  std::optional<int64_t> next_alarm;   // the earliest of them, due or not
};

// Every perch under the home, in id order: each perch directory, registry row and alarm file
// names one (entries whose name is not a valid perch id are passed over). Throws ThreadStop
// only when the environment names no home.
std::vector<PerchView> list_perches();

// The perch as list_perches shows it, or nullopt when nothing in the home names it (no perch
// directory, alarm file or registry row). Creates nothing.
std::optional<PerchView> find_perch(const PerchId& perch_id);

// True when a poll loop (or an MCP session) of the perch has run in this home: its record or
// its registry row is there. A perch that was only sent messages or alarms has not.
bool has_run(const PerchView& perch);

// has_run for one perch, cheaply: a look at its record's file, and at the registry only when
// that is missing (every `rook send` asks).
bool has_run_here(const PerchId& perch_id);

// "<id> has never run here", and the perch that has run here with the nearest id ("; did you
// mean 'd'?"), or nullopt when `perch_id` has run here: the warning for a message or alarm
// that may be meant for another perch.
std::optional<std::string> never_ran_note(const PerchId& perch_id);

// Aligned columns with a header line, every line ending in "\n".
std::string perches_table(const std::vector<PerchView>& perches);

// One compact JSON object a line, keys id, state, pid, address, mode, undelivered, alarms,
// next_alarm, next_alarm_local (null where unknown or absent).
std::string perches_json_lines(const std::vector<PerchView>& perches);

// The pending alarms of `perch_id` in file order, read without creating anything.
std::vector<Alarm> pending_alarms(const PerchId& perch_id);

// Removes from the alarm file, under its lock, the alarms that `pending_alarms` read, and
// returns them (alarms written meanwhile stay), or why the file could not be rewritten.
Result<std::vector<Alarm>> clear_pending_alarms(const PerchId& perch_id);

// Under the alarm file's lock, removes the `n`-th pending alarm of `perch_id` (from 1, as
// alarms_table numbers them) and returns it, or why nothing was removed (not_found when there
// is no such alarm).
Result<Alarm> remove_pending_alarm(const PerchId& perch_id, std::size_t n);

// Aligned columns N (from `first` on), EPOCH, LOCAL TIME, EVERY (a recurring alarm's period and
// end, "-" for one that fires once), MESSAGE with a header; line breaks in a message shown as
// "\n".
std::string alarms_table(const std::vector<Alarm>& alarms, std::size_t first = 1);

// One compact JSON object a line: n (from `first` on), epoch, local, message, every and until
// (null for an alarm that fires once, or without an end).
std::string alarms_json_lines(const std::vector<Alarm>& alarms, std::size_t first = 1);

// Aligned columns ID, AT (local time), TO, FROM ("-" for none), BODY with a header; line breaks
// shown as "\n".
std::string scheduled_table(const std::vector<ScheduledMessage>& messages);

// One compact JSON object a line: id, at (Unix seconds), local, to, from, body.
std::string scheduled_json_lines(const std::vector<ScheduledMessage>& messages);

enum class StopOutcome {
  not_running,     // no registry row, or its process is gone: nothing was written
  stopped,         // the loop's process ended or its row went away
  still_running,   // the deadline passed; the request stays for the loop to act on
  request_failed,  // ".stop" could not be written
};

// What forget_perch removed.
struct Forgotten {
  int64_t undelivered = 0;  // messages that were still waiting (with `force`)
  std::size_t alarms = 0;   // pending alarms
};

// Removes a perch that does not run from the home: its directory (spool, record, markers), its
// alarm file with the files beside it (lock, temporary, firing journal) and a registry row
// whose process is gone; the journal's records stay. Refuses (ErrorKind::busy) a perch whose
// loop runs, and (ErrorKind::invalid_argument, naming how many) one with undelivered messages
// unless `force`; ErrorKind::not_found when the home has no such perch. Any other error is the
// path that could not be removed.
Result<Forgotten> forget_perch(const PerchId& perch_id, bool force);

// Asks the poll loop of `perch_id` to stop through its ".stop" marker and waits up to `wait`
// for it to end (checking every 50 ms). A marker that outlives the loop is removed again, so a
// later start is not stopped by it.
StopOutcome stop_perch(const PerchId& perch_id, std::chrono::milliseconds wait);

}  // namespace kiv
