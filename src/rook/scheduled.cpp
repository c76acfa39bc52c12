#include "rook/scheduled.h"

#include <algorithm>
#include <random>
#include <set>

#include "common/rookery.h"
#include "rook/new_alarm.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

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
    for (std::size_t i = 0; i < SEND_ID_CHARS; ++i, bits >>= 4) id += HEX[bits & 0xF];
    if (!taken.contains(id)) return id;
  }
}

}  // namespace

Result<ScheduledMessage> schedule_message(const PerchId& to, std::string_view from,
                                          std::string_view body, int64_t at) {
  std::set<std::string> taken;
  for (const auto& m : scheduled_messages()) taken.insert(m.id);
  const Alarm entry{at, std::string(body), 0, std::nullopt,
                    LaterSend{new_send_id(taken), std::string(from)}};
  if (Status kept = add_alarm(to, entry, NEW_ALARM_LOCK_WAIT); !kept) return kept.error();
  return message_of(to, entry);
}

std::vector<ScheduledMessage> scheduled_messages(const std::optional<PerchId>& perch) {
  const fs::path pulses = locate_pulses_dir();
  std::vector<ScheduledMessage> out;
  for (const PerchId& to : alarm_file_perches(pulses)) {
    for (const Alarm& a : only_sends(load_alarms(alarm_path_in(pulses, to)).alarms)) {
      if (!perch || to == *perch || a.send->from == perch->str()) out.push_back(message_of(to, a));
    }
  }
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
    if (std::none_of(sends.begin(), sends.end(), [&](const Alarm& a) { return a.send->id == id; }))
      continue;
    Result<Alarm> removed = remove_send(file, id, NEW_ALARM_LOCK_WAIT);
    if (!removed) return removed.error();
    return message_of(to, *removed);
  }
  return Error{ErrorKind::not_found, "no message waits with the id " + std::string(id)};
}

}  // namespace kiv
