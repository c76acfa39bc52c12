/*
 * Presents two stores of waiting messages, the alarm files of this home's perches and the bridge's
 * store for other machines, as one set of ScheduledMessage values. Scheduling draws an id checked
 * against both stores, then hands the entry to the store that will hold it. Listing merges and
 * sorts the two, while cancelling tries the alarm files first and turns to the bridge only when
 * none of them has the id. Nothing is remembered between calls; each one reads the stores again.
 */
#include "rook/scheduled.h"

#include <algorithm>
#include <random>
#include <set>

#include "bridge/remote_send.h"
#include "common/rookery.h"
#include "rook/new_alarm.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Needs `a.send` to be set, as it is dereferenced unchecked. Callers pass entries from only_sends,
// one built with a LaterSend, or one that remove_send took out.
ScheduledMessage message_of(const PerchId& to, const Alarm& a) {
  return ScheduledMessage{a.send->id, to.str(), a.epoch, a.send->from, a.message};
}

// An id that none of `taken` has.
std::string new_send_id(const std::set<std::string>& taken) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::random_device source;
  for (;;) {
    std::string id;
    uint32_t bits = source();
    // Takes the lowest four bits for each character and shifts them away, so one 32-bit draw can
    // fill eight characters. A draw ending in 0x2F starts the id with "f2".
    for (std::size_t i = 0; i < SEND_ID_CHARS; ++i, bits >>= 4) id += HEX[bits & 0xF];
    if (!taken.contains(id)) return id;
  }
}

// A new id, unique among the messages that wait in this home.
Result<std::string> unique_send_id() {
  // Asks for the unfiltered list, so local and remote ids are both excluded. An unreadable bridge
  // store therefore also stops a message to a local perch from being scheduled.
  Result<std::vector<ScheduledMessage>> waiting = scheduled_messages();
  if (!waiting) return waiting.error();
  std::set<std::string> taken;
  for (const auto& m : *waiting) taken.insert(m.id);
  return new_send_id(taken);
}

std::vector<ScheduledMessage> local_messages(const std::optional<PerchId>& perch) {
  const fs::path pulses = locate_pulses_dir();
  std::vector<ScheduledMessage> out;
  for (const PerchId& to : alarm_file_perches(pulses)) {
    for (const Alarm& a : only_sends(load_alarms(alarm_path_in(pulses, to)).alarms)) {
      // One joined test, so a message a perch sends to itself is listed once. The `!perch` part
      // must come first, since it keeps the empty optional from being dereferenced.
      if (!perch || to == *perch || a.send->from == perch->str()) out.push_back(message_of(to, a));
    }
  }
  return out;
}

ScheduledMessage message_of(const RemoteLater& r) {
  return ScheduledMessage{r.id, r.to, r.at, r.from, r.body};
}

}  // namespace

Result<ScheduledMessage> schedule_message(const PerchId& to, std::string_view from,
                                          std::string_view body, int64_t at,
                                          const MessageTags& tags) {
  Result<std::string> id = unique_send_id();
  if (!id) return id.error();
  const Alarm entry{at, std::string(body), 0, std::nullopt,
                    LaterSend{*id, std::string(from), tags}};
  if (Status kept = add_alarm(to, entry, NEW_ALARM_LOCK_WAIT); !kept) return kept.error();
  return message_of(to, entry);
}

Result<ScheduledMessage> schedule_remote_message(const RemoteAddress& to, std::string_view from,
                                                 std::string_view body, int64_t at) {
  Result<std::string> id = unique_send_id();
  if (!id) return id.error();
  Result<RemoteLater> kept = schedule_remote(to, from, body, at, *id);
  if (!kept) return kept.error();
  return message_of(*kept);
}

Result<std::vector<ScheduledMessage>> scheduled_messages(const std::optional<PerchId>& perch) {
  std::vector<ScheduledMessage> out = local_messages(perch);
  Result<std::vector<RemoteLater>> remote = remote_later();
  if (!remote) return remote.error();
  for (const RemoteLater& r : *remote) {
    // The recipient is on another machine, so a perch of this home can match only as sender.
    if (!perch || r.from == perch->str()) out.push_back(message_of(r));
  }
  // The id breaks ties, so messages due at the same second come out in the same order on each
  // call.
  std::sort(out.begin(), out.end(), [](const ScheduledMessage& x, const ScheduledMessage& y) {
    return std::tie(x.at, x.id) < std::tie(y.at, y.id);
  });
  return out;
}

Result<ScheduledMessage> cancel_scheduled(std::string_view id) {
  const fs::path pulses = locate_pulses_dir();
  for (const PerchId& to : alarm_file_perches(pulses)) {
    const fs::path file = alarm_path_in(pulses, to);
    const std::vector<Alarm> sends = only_sends(load_alarms(file).alarms);
    // Passes over files without the id, so remove_send runs only on the file seen to hold it.
    // Should the entry go between this read and the removal, the caller gets remove_send's error.
    if (std::none_of(sends.begin(), sends.end(), [&](const Alarm& a) { return a.send->id == id; }))
      continue;
    Result<Alarm> removed = remove_send(file, id, NEW_ALARM_LOCK_WAIT);
    if (!removed) return removed.error();
    return message_of(to, *removed);
  }
  Result<std::optional<RemoteLater>> remote = cancel_remote_later(id);
  if (!remote) return remote.error();
  if (*remote) return message_of(**remote);
  return Error{ErrorKind::not_found, "no message waits with the id " + std::string(id)};
}

}  // namespace kiv
