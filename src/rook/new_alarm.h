// Alarms: the alarm file of a perch (pulses/<perch>.json, a JSON array), and the running
// perch's alarm cache, drained and fired as "TIMED PULSE" messages into its own spool.
//
// Writers of one alarm file serialise on the lock file pulses/<perch>.json.lock, held across
// read, write and rename, so concurrent writers never drop each other's alarms.
//
// A firing is journaled: under the lock, the pulses about to be stored are written to
// pulses/<perch>.json.firing, then stored, then the alarms leave the file and the journal is
// removed. A firing cut short by a crash is finished by the next start-up (or firing), storing
// only the pulses the spool lacks, so each alarm is stored exactly once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/message_id.h"
#include "common/perch_id.h"
#include "common/spool.h"
#include "io/files.h"

namespace kiv {

// A message another sender asked to reach the perch later (`rook send --at`): at its epoch it
// is stored from `from` as an ordinary message, not as a pulse. Kept in the alarm file as "id"
// and "from" beside the alarm's keys (and "msg_id", "reply_to", "urgent" where set), so a
// reader that knows neither still delivers it, as a pulse, rather than lose it.
struct LaterSend {
  std::string id;    // names it for `rook scheduled --cancel`: SEND_ID_CHARS hexadecimal digits
  std::string from;  // the sender's perch id, empty for none
  MessageTags tags = {};  // the message's own id, the one it answers, urgency: kept as sent
  friend bool operator==(const LaterSend&, const LaterSend&) = default;
};

constexpr std::size_t SEND_ID_CHARS = 8;

// True when `text` has the form of a LaterSend id.
bool is_send_id(std::string_view text);

struct Alarm {
  int64_t epoch = 0;  // when it falls due (next)
  std::string message;
  // A recurring alarm fires every `every` seconds from `epoch` on, up to `until` when set; 0
  // means it fires once. Kept in the file as "every" and "until" beside the keys above, so a
  // reader that knows neither sees an alarm due at `epoch`.
  int64_t every = 0;
  std::optional<int64_t> until = std::nullopt;
  std::optional<LaterSend> send = std::nullopt;  // set: a message sent later, not an alarm
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// What firing `alarm` at `now` (not before its epoch) stands for: the latest due time, how many
// earlier due times it stands for (a loop that was down through several periods fires once),
// and when a recurring alarm falls due next, nullopt when it is done.
struct Occurrence {
  int64_t target = 0;
  int64_t missed = 0;
  std::optional<int64_t> next;
};
Occurrence occurrence_at(const Alarm& alarm, int64_t now);

struct LoadedAlarms {
  std::vector<Alarm> alarms;
  std::optional<FileStamp> mtime;
  // The file is there, not empty, and reads as no alarm array: it could not be read (Windows
  // refuses to open a file while it is renamed over), or does not hold one.
  bool unreadable = false;
};

// The alarms of `entries`, and the messages sent later among them, each in file order.
std::vector<Alarm> only_alarms(std::vector<Alarm> entries);
std::vector<Alarm> only_sends(std::vector<Alarm> entries);

// The perches the alarm files of `pulses` name, in no order; none when it cannot be listed.
// Creates nothing.
std::vector<PerchId> alarm_file_perches(const std::filesystem::path& pulses);

// pulses_dir()/<perch_id>.json. Throws ThreadStop when the pulses directory cannot be created.
std::filesystem::path alarm_path(const PerchId& perch_id);

// Appends {"epoch", "message", "purpose"} to the perch's alarm file, keeping every element
// already there unchanged, and replaces the file by rename. Reports nothing but whether the file
// was replaced (a message that is not UTF-8 writes nothing). Throws
// ThreadStop only when the pulses directory cannot be created.
bool new_alarm(const PerchId& target, int64_t epoch, std::string_view message);

// How long `rook alarm` waits for the alarm-file lock before it gives up.
constexpr std::chrono::milliseconds NEW_ALARM_LOCK_WAIT{10000};

// new_alarm, waiting at most `lock_wait` for the lock; the error says why nothing was written
// (the lock not taken in time, the file not replaced, a message that is not UTF-8).
Status add_alarm(const PerchId& target, int64_t epoch, std::string_view message,
                 std::chrono::milliseconds lock_wait);

// As add_alarm, for any alarm: a recurring one is one element with "every" (and "until").
Status add_alarm(const PerchId& target, const Alarm& alarm, std::chrono::milliseconds lock_wait);

// How long a running loop with the given interval waits for the alarm-file lock before leaving
// a firing to a later iteration: a quarter of the interval, from 1 ms to 1 s.
std::chrono::milliseconds alarm_lock_wait(uint64_t interval_ms);

// The valid alarms of the file, in file order, its modification time, and whether it was
// unreadable. Never fails.
LoadedAlarms load_alarms(const std::filesystem::path& path) noexcept;

// Replaces the file with `alarms` ("[]" when empty), under the file's lock. Failures (the lock
// not taken among them) are silent.
void save_alarms(const std::filesystem::path& path, const std::vector<Alarm>& alarms) noexcept;

// Under the file's lock, removes the alarms in `fired` (each once, matched by epoch and
// message) from the file's current content and rewrites it, so alarms added by other writers
// since the caller's last load stay, each element as it was written (unknown keys kept). Returns
// the alarms the file now holds, or why the file was not rewritten (the lock refused, in the words
// `add_alarm` uses, among the reasons).
Result<std::vector<Alarm>> remove_fired_alarms(const std::filesystem::path& path,
                                               const std::vector<Alarm>& fired) noexcept;

// Under the file's lock, waiting at most `lock_wait`, removes the `n`-th alarm of the file (from
// 1, in file order, as load_alarms lists them, messages sent later left out) and returns it.
// The error says why nothing was removed: not_found when there is no such alarm, else the lock
// or the rewrite.
Result<Alarm> remove_alarm_at(const std::filesystem::path& path, std::size_t n,
                              std::chrono::milliseconds lock_wait);

// As remove_alarm_at, for the message sent later whose id is `id`.
Result<Alarm> remove_send(const std::filesystem::path& path, std::string_view id,
                          std::chrono::milliseconds lock_wait);

// The alarm file's modification stamp, or nullopt when it cannot be read.
std::optional<FileStamp> alarm_file_mtime(const std::filesystem::path& path) noexcept;

// Alarm text form: two-space indent, "[]" when empty, no final newline; "every" and "until" of
// a recurring alarm after "epoch" and "message".
std::string alarms_text(const std::vector<Alarm>& alarms);

// The smallest epoch of `alarms` later than `after`, of all of them when `after` is nullopt;
// nullopt when there is none.
std::optional<int64_t> earliest_alarm_epoch(const std::vector<Alarm>& alarms,
                                            std::optional<int64_t> after = std::nullopt);

// Smallest epoch later than now, or nullopt.
std::optional<int64_t> next_alarm_epoch(const std::vector<Alarm>& cache);

// Fires the due alarms of `cache` (poll thread only) and, when any fired, removes them from the
// alarm file at `path`; the cache then holds what the file holds (or the unfired alarms when the
// file could not be rewritten). Returns the number fired. Stores and records the pulses through
// connections of its own.
std::size_t drain_due_into_cache(std::vector<Alarm>& cache, const PerchId& target,
                                 const std::filesystem::path& path);

// Stores "TIMED PULSE (target=<t>; fired=<f>): <message>" in the target's spool with the target
// as sender and the alarm route, recorded in the journal. Spool failures are written to stderr
// always; throws ThreadStop only when the home cannot be resolved.
void fire_alarm(const Alarm& alarm, const PerchId& target);

class JournalWriter;

// Where a firing stores its pulses and records them: a running perch's own spool connection
// and journal writer. `record_soon`: the records wait in the writer (see write_soon) for its
// owner's next write, so that the pulses' blocks are not held up by the journal's syncs.
struct PulseStore {
  SpoolConnection& spool;
  JournalWriter& journal;
  bool record_soon = false;
};

// A running perch's alarms: its alarm file, the alarms not yet fired and the file's stamp as
// last seen, so the file is read again only when another writer changed it. Poll thread only.
class AlarmCache {
 public:
  // The cache of `perch_id`'s alarm file (pulses_dir()/<perch_id>.json), whose lock a firing
  // waits for at most `lock_wait` (without bound when nullopt); its pulses go into `store`,
  // which must outlive the cache. Throws ThreadStop when the pulses directory cannot be created.
  AlarmCache(const PerchId& perch_id, PulseStore store,
             std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

  // The start-up scan: finishes a firing a crash cut short, loads the file, fires every alarm
  // already due and removes those from the file; the cache keeps what the file then holds.
  // When the lock is not taken in time nothing fires here and the due alarms wait for drain_due.
  // A lock that cannot be held at all (a link at its name) is reported once with a warning,
  // here or in drain_due, in the words `add_alarm` uses.
  void start_up();

  // Reloads the cache when the file's stamp differs from the one last seen (trace lines say so).
  void reload_if_changed();

  // The earliest epoch still ahead of now, or nullopt.
  std::optional<int64_t> next_epoch() const;

  // Fires the due alarms and removes them from the file; our own rewrite does not count as a
  // change. When the lock is not taken in time nothing fires and the alarms stay due for a later
  // call. Returns the number fired.
  std::size_t drain_due();

  const std::vector<Alarm>& alarms() const { return alarms_; }
  const std::filesystem::path& file() const { return file_; }

  // True while the lock is refused in a way that lasts until someone mends it (a link at its
  // name): no alarm fires meanwhile, however due.
  bool refused() const { return !refusal_.empty(); }

  // True while the file could not be read and is to be looked at again: the caller looks
  // within its interval rather than waiting for the next change.
  bool unread() const { return unread_; }

 private:
  PerchId perch_id_;
  std::filesystem::path file_;
  PulseStore store_;
  std::vector<Alarm> alarms_;
  std::optional<FileStamp> stamp_;
  std::optional<std::chrono::milliseconds> lock_wait_;
  std::string refusal_;  // the lock refusal last warned about; empty once the lock is taken
  bool unread_ = false;

  void report_locking(const Status& locking);
  // With the lock held: the file's alarms, an unreadable file set aside first.
  LoadedAlarms load_locked();
  // Takes what was loaded; `seen` is the stamp that made the cache look.
  void take(LoadedAlarms loaded, std::optional<FileStamp> seen);
};

// The steps of a firing, in order, for the test seam below.
enum class FiringStep { journal_written, pulse_stored, file_rewritten };

// Test seam: `hook` is called after each step of every firing (once per pulse stored, those of
// one firing coming together after their common commit); a hook that throws cuts the firing
// short there, as a crash would. An empty hook removes it.
void set_firing_hook_for_testing(std::function<void(FiringStep)> hook);

// "TIMED PULSE (target=" + target_text + "; fired=" + fired_text + "): " + message.
std::string timed_pulse_body(const Alarm& alarm, std::string_view fired_text);

// The pulse body of firing `alarm` at `now`: timed_pulse_body for the occurrence it stands for,
// the message led by "[N missed since <first due time>] " when it stands for missed ones.
std::string pulse_body_at(const Alarm& alarm, int64_t now, std::string_view fired_text);

// The alarm file of `perch_id` inside `pulses`, as alarm_path names it, creating nothing.
std::filesystem::path alarm_path_in(const std::filesystem::path& pulses, const PerchId& perch_id);

// The valid alarms of an alarm file's text, in file order; nullopt when the text is not UTF-8
// or not one JSON array nested at most MAX_JSON_DEPTH deep. Any thread.
std::optional<std::vector<Alarm>> parse_alarms_text(std::string_view text);

}  // namespace kiv
