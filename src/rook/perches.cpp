/*
 * Builds the operator's picture of the perches by merging three sources under one id: directories
 * in the rookery, alarm files in the pulses directory and rows of the agent registry. list_perches
 * and find_perch do the merging, fill_in adds what the registry does not hold, and the table and
 * JSON functions only format what they are given. stop_perch and forget_perch change things on
 * disk, and both look at the registry row and its process before they write or remove anything. No
 * state is kept between calls: the directories are located and read again, so two calls in a row
 * may see different things.
 */
#include "rook/perches.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/display_width.h"
#include "base/json_doc.h"
#include "base/text.h"
#include "common/markers.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/types.h"
#include "common/when.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// stop_perch tests its deadline only between sleeps of this length, so it can overrun its wait by
// about one step: a wait of 120 ms gives looks at about 0, 50, 100 and 150 ms, and ends at the
// last.
constexpr auto STOP_POLL_STEP = std::chrono::milliseconds(50);

// An absent value becomes an explicit null, so the key stays in the object and each line has the
// same keys.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The names of the entries of `dir` that pass `keep`; none when it cannot be listed.
template <typename Keep>
std::vector<std::string> entry_names(const fs::path& dir, Keep keep) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a directory error from throwing. An error part way ends the loop,
  // and the names gathered until then are returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep(*it)) names.push_back(path_text(it->path().filename()));
  }
  return names;
}

// A row without a pid counts as not alive, so its perch is shown as stale.
bool alive(const std::optional<uint32_t>& pid) { return pid && process_exists(*pid); }

// What a view shows beyond the registry: the record's mode, the spool's count and the alarms.
void fill_in(PerchView& v, const PerchId& id, const fs::path& rookery, const fs::path& pulses) {
  if (auto info = read_info_record(rookery / utf8_path(id) / INFO_JSON_FILE)) v.mode = info->mode;
  // A spool that cannot be counted leaves undelivered unset, which the table shows as "?" and the
  // JSON as null, distinct from a true 0.
  if (Result<int64_t> n = count_undelivered_messages(id, rookery)) v.undelivered = *n;
  const std::vector<Alarm> alarms = only_alarms(load_alarms(alarm_path_in(pulses, id)).alarms);
  v.alarms = alarms.size();
  v.next_alarm = earliest_alarm_epoch(alarms);
}

// Columns padded to their widest cell (counted in characters); the last is not padded.
std::string aligned(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the widths only ever grow, and a new column starts at 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], display_width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // The two extra spaces separate the columns. With "PERCH" (5) as the widest cell, "ab" gets
      // 5 - 2 + 2 = 5 spaces, so the next column starts 7 characters in. The subtraction cannot
      // wrap, as the first pass made each width at least as large as its cells.
      if (i + 1 < row.size()) out += std::string(widths[i] - display_width(row[i]) + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

// A cell shows one line: control characters are written as escapes, invalid UTF-8 replaced.
std::string cell(std::string_view text) { return one_line_text(text); }

template <typename T>
std::string cell_or_dash(const std::optional<T>& v) {
  if (!v) return "-";
  // The choice must be made at compile time, because std::to_string does not accept a std::string
  // and the unused branch would not compile.
  if constexpr (std::is_same_v<T, std::string>) {
    return cell(*v);
  } else {
    return std::to_string(*v);
  }
}

}  // namespace

std::string_view liveness_name(PerchLiveness l) {
  switch (l) {
    case PerchLiveness::live:
      return "live";
    case PerchLiveness::stale:
      return "stale";
    case PerchLiveness::stopped:
      break;
  }
  return "stopped";
}

std::vector<PerchView> list_perches() {
  const fs::path rookery = locate_rookery_dir();
  const fs::path pulses = locate_pulses_dir();
  // The map gives one view per id however many sources name it, and its order is the order of the
  // result.
  std::map<PerchId, PerchView> views;
  // Names read from the disk: only those that are perch ids name perches.
  const auto view_of = [&](const std::string& name) -> PerchView* {
    const std::optional<PerchId> id = PerchId::parse(name);
    if (!id) return nullptr;
    // try_emplace returns the existing view when another source already named the perch. The
    // pointer handed out stays valid through later insertions, since std::map does not move its
    // elements.
    PerchView& v = views.try_emplace(*id).first->second;
    v.id = name;
    return &v;
  };
  for (const auto& id : entry_names(rookery, [](const fs::directory_entry& e) {
         std::error_code ec;
         return e.is_directory(ec);
       })) {
    view_of(id);
  }
  for (const PerchId& id : alarm_file_perches(pulses)) view_of(id.str());
  // Perches without a row keep the default state, stopped. Should an id have several rows, the
  // last one wins, as in find_perch.
  for (const AgentRow& row : list_agents(rookery)) {
    if (PerchView* v = view_of(row.id)) {
      v->pid = row.pid;
      v->address = row.address;
      v->state = alive(row.pid) ? PerchLiveness::live : PerchLiveness::stale;
    }
  }

  std::vector<PerchView> out;
  for (auto& [id, v] : views) {
    // Done once for each perch after the merge, because it reads the record, the spool and the
    // alarm file.
    fill_in(v, id, rookery, pulses);
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<PerchView> find_perch(const PerchId& perch_id) {
  const fs::path rookery = locate_rookery_dir();
  const fs::path pulses = locate_pulses_dir();
  PerchView v;
  v.id = perch_id.str();
  std::error_code ec;
  // A path that cannot be examined counts as absent, since these overloads return false on an
  // error; a registry row may still name the perch below.
  bool named = fs::is_directory(rookery / utf8_path(perch_id), ec) ||
               fs::is_regular_file(alarm_path_in(pulses, perch_id), ec);
  for (const AgentRow& row : list_agents(rookery)) {
    if (row.id != perch_id.str()) continue;
    v.pid = row.pid;
    v.address = row.address;
    v.state = alive(row.pid) ? PerchLiveness::live : PerchLiveness::stale;
    named = true;
  }
  if (!named) return std::nullopt;
  fill_in(v, perch_id, rookery, pulses);
  return v;
}

// A view has a mode only when fill_in could read the record, and a state other than stopped only
// when there is a row, so a stale perch counts as having run.
bool has_run(const PerchView& perch) {
  return perch.mode.has_value() || perch.state != PerchLiveness::stopped;
}

bool has_run_here(const PerchId& perch_id) {
  const fs::path rookery = locate_rookery_dir();
  if (path_exists(rookery / utf8_path(perch_id) / INFO_JSON_FILE)) return true;
  // Read as it stands: a lookup would make a registry where there is none.
  const std::vector<AgentRow> rows = list_agents(rookery);
  return std::any_of(rows.begin(), rows.end(),
                     [&](const AgentRow& row) { return row.id == perch_id.str(); });
}

std::optional<std::string> never_ran_note(const PerchId& perch_id) {
  // The cheap test comes first, so the full listing below is paid for only when there is a note to
  // write.
  if (has_run_here(perch_id)) return std::nullopt;
  std::vector<std::string> ran;
  for (const PerchView& p : list_perches()) {
    // Only perches that have run are offered, so a mistyped id that merely received a message is
    // not suggested.
    if (has_run(p)) ran.push_back(p.id);
  }
  std::string note = perch_id.str() + " has never run here";
  if (auto near = nearest_word(perch_id.str(), ran)) note += "; did you mean '" + *near + "'?";
  return note;
}

std::string perches_table(const std::vector<PerchView>& perches) {
  // The header is an ordinary first row, so its words count towards the column widths too.
  std::vector<std::vector<std::string>> rows = {
      {"PERCH", "STATE", "PID", "ADDRESS", "MODE", "MESSAGES", "ALARMS", "NEXT ALARM"}};
  for (const auto& p : perches) {
    rows.push_back({cell(p.id), std::string(liveness_name(p.state)), cell_or_dash(p.pid),
                    cell_or_dash(p.address), cell_or_dash(p.mode),
                    p.undelivered ? std::to_string(*p.undelivered) : "?", std::to_string(p.alarms),
                    p.next_alarm ? alarm_time_text(*p.next_alarm) : "-"});
  }
  return aligned(rows);
}

std::string perches_json_lines(const std::vector<PerchView>& perches) {
  std::string out;
  for (const auto& p : perches) {
    // Set only together with next_alarm, so both keys are null or neither is.
    std::optional<std::string> next_local;
    if (p.next_alarm) next_local = alarm_time_text(*p.next_alarm);
    // ordered_json keeps the keys in the order written here. Text goes in without cell, as JSON
    // has its own escapes.
    out += json_line(Json{{"id", p.id},
                          {"state", liveness_name(p.state)},
                          {"pid", or_null(p.pid)},
                          {"address", or_null(p.address)},
                          {"mode", or_null(p.mode)},
                          {"undelivered", or_null(p.undelivered)},
                          {"alarms", p.alarms},
                          {"next_alarm", or_null(p.next_alarm)},
                          {"next_alarm_local", or_null(next_local)}});
  }
  return out;
}

std::vector<Alarm> pending_alarms(const PerchId& perch_id) {
  // The same load and filter as fill_in, so the length agrees with the view's alarms count while
  // the file is unchanged.
  return only_alarms(load_alarms(alarm_path_in(locate_pulses_dir(), perch_id)).alarms);
}

Result<std::vector<Alarm>> clear_pending_alarms(const PerchId& perch_id) {
  const fs::path path = alarm_path_in(locate_pulses_dir(), perch_id);
  std::vector<Alarm> pending = only_alarms(load_alarms(path).alarms);
  // Nothing to remove: leave a missing file missing.
  if (pending.empty()) return pending;
  // Handing over the list read above, instead of emptying the file, is what spares alarms added
  // since. The value in left is not used, only its error.
  if (Result<std::vector<Alarm>> left = remove_fired_alarms(path, pending); !left) {
    return left.error();
  }
  return pending;
}

Result<Alarm> remove_pending_alarm(const PerchId& perch_id, std::size_t n) {
  // Only this path and n are passed on, so n is resolved against the file as it stands then, not
  // against the table the operator saw.
  const fs::path path = alarm_path_in(locate_pulses_dir(), perch_id);
  // No file, no alarm: the lock file is not made for nothing.
  if (!path_exists(path))
    return Error{ErrorKind::not_found, "there is no alarm " + std::to_string(n) + " (0 pending)"};
  return remove_alarm_at(path, n, NEW_ALARM_LOCK_WAIT);
}

std::string alarms_table(const std::vector<Alarm>& alarms, std::size_t first) {
  std::vector<std::vector<std::string>> rows = {{"N", "EPOCH", "LOCAL TIME", "EVERY", "MESSAGE"}};
  for (const auto& a : alarms) {
    // A period of 0 marks an alarm that fires once.
    std::string every = a.every > 0 ? span_text(a.every) : "-";
    if (a.until) every += " until " + alarm_time_text(*a.until);
    // With first = 3, two alarms are numbered 3 and 4. The numbers suit remove_pending_alarm only
    // when the whole pending list is shown from 1.
    rows.push_back({std::to_string(first++), std::to_string(a.epoch), alarm_time_text(a.epoch),
                    every, cell(a.message)});
  }
  return aligned(rows);
}

std::string alarms_json_lines(const std::vector<Alarm>& alarms, std::size_t first) {
  std::string out;
  for (const auto& a : alarms) {
    out += json_line(Json{{"n", first++},
                          {"epoch", a.epoch},
                          {"local", alarm_time_text(a.epoch)},
                          {"message", a.message},
                          {"every", a.every > 0 ? Json(a.every) : Json(nullptr)},
                          {"until", or_null(a.until)}});
  }
  return out;
}

Result<Forgotten> forget_perch(const PerchId& perch_id, bool force) {
  const std::optional<PerchView> v = find_perch(perch_id);
  // The escaped form is for messages only; paths and registry calls use perch_id itself.
  const std::string id = one_line_text(perch_id.str());
  if (!v) return Error{ErrorKind::not_found, "no perch '" + id + "' in this home"};
  // force does not lift this refusal; it applies to undelivered messages alone.
  if (v->state == PerchLiveness::live) {
    return Error{ErrorKind::busy, id + " is running (pid " + std::to_string(v->pid.value_or(0)) +
                                      "); stop it first: rook stop " + id};
  }
  // Counted before anything is removed, as afterwards there is nothing left to count.
  Forgotten gone{v->undelivered.value_or(0), v->alarms};
  if (gone.undelivered > 0 && !force) {
    return Error{ErrorKind::invalid_argument, id + " has " + std::to_string(gone.undelivered) +
                                                  " undelivered message(s) ('rook peek " + id +
                                                  "' shows them); --force forgets them too"};
  }
  const fs::path rookery = locate_rookery_dir();
  const fs::path dir = rookery / utf8_path(perch_id);
  // A link at the perch's name is removed as a link; what it points to is never touched.
  if (Status safe = check_perch_dir(dir); !safe && !fs::is_symlink(dir)) return safe.error();
  std::error_code ec;
  // A missing directory is not an error here, so a perch known only by its alarm file or row gets
  // through.
  fs::remove_all(dir, ec);
  if (ec) return Error{ErrorKind::io, "cannot remove " + path_text(dir) + ": " + ec.message()};
  const fs::path alarms = alarm_path_in(locate_pulses_dir(), perch_id);
  // The empty suffix is the alarm file itself. Files that do not exist are passed over without an
  // error, but a real failure returns at once, with the directory already gone.
  for (const char* beside : {"", ".lock", ".tmp", ".firing"}) {
    fs::path f = alarms;
    // += extends the file name, where /= would name an entry inside it.
    f += beside;
    fs::remove(f, ec);
    if (ec) return Error{ErrorKind::io, "cannot remove " + path_text(f) + ": " + ec.message()};
  }
  // The row goes last, so after a failure above a stale perch is still named by it and can be
  // forgotten again. The outcome of the unregister calls is dropped and does not change the
  // result.
  if (v->state == PerchLiveness::stale) {
    if (v->pid) {
      (void)unregister_agent_if_pid(perch_id, *v->pid, rookery);
    } else {
      (void)unregister_agent(perch_id, rookery);
    }
  }
  return gone;
}

std::string scheduled_table(const std::vector<ScheduledMessage>& messages) {
  std::vector<std::vector<std::string>> rows = {{"ID", "AT", "TO", "FROM", "BODY"}};
  for (const auto& m : messages) {
    rows.push_back({m.id, alarm_time_text(m.at), cell(m.to), m.from.empty() ? "-" : cell(m.from),
                    cell(m.body)});
  }
  return aligned(rows);
}

std::string scheduled_json_lines(const std::vector<ScheduledMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    // An empty from is written as it is, where the table shows "-".
    out += json_line(Json{{"id", m.id},
                          {"at", m.at},
                          {"local", alarm_time_text(m.at)},
                          {"to", m.to},
                          {"from", m.from},
                          {"body", m.body}});
  }
  return out;
}

StopOutcome stop_perch(const PerchId& perch_id, std::chrono::milliseconds wait) {
  const fs::path rookery = locate_rookery_dir();
  // The pid its row names, while that row is there.
  const auto row_pid = [&]() -> std::optional<std::optional<uint32_t>> {
    for (const AgentRow& row : list_agents(rookery)) {
      if (row.id == perch_id.str()) return row.pid;
    }
    return std::nullopt;
  };
  // The outer optional is empty when there is no row, the inner one when the row has no pid.
  // Either way the answer is not_running, before any request is written.
  const std::optional<std::optional<uint32_t>> first = row_pid();
  if (!first || !alive(*first)) return StopOutcome::not_running;
  const uint32_t pid = **first;
  if (!request_stop(perch_id, rookery)) return StopOutcome::request_failed;

  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A changed row counts as stopped too: if it named pid 4120 at first and now names 4133, or is
    // gone, the loop that was asked no longer holds it.
    if (!process_exists(pid) || row_pid() != first) {
      // A loop that ended some other way never took the request away.
      clear_stop_request(perch_id, rookery);
      return StopOutcome::stopped;
    }
    // Tested after the look above, so even a wait of 0 checks the loop once.
    if (std::chrono::steady_clock::now() >= deadline) return StopOutcome::still_running;
    std::this_thread::sleep_for(STOP_POLL_STEP);
  }
}

}  // namespace kiv
