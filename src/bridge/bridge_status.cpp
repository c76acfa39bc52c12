/*
 * Keeps the link state of the running bridge in a small JSON file, and builds the status report
 * from that file, the settings and the bridge's store. The writer and the reader of the link file
 * share one table of state names, so both spell a state alike. The report reads the backlog first
 * and fails if the store cannot be read; settings or a link file that cannot be read only change
 * what is printed.
 */
#include "bridge/bridge_status.h"

#include <array>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bridge/settings.h"
#include "common/trace.h"
#include "io/files.h"

namespace kiv {

namespace {

// Dead letters the report shows.
constexpr int SHOWN = 20;

// These names are both the values stored in the link file and the words the report prints, so
// after a rename read_link_report rejects files that hold the old word. A state without an entry
// here would be written and shown as "retrying".
constexpr std::array<std::pair<LinkState, const char*>, 3> LINK_STATES{
    {{LinkState::connected, "connected"},
     {LinkState::retrying, "retrying"},
     {LinkState::refused, "refused"}}};

const char* link_state_name(LinkState s) {
  for (const auto& [state, name] : LINK_STATES) {
    if (state == s) return name;
  }
  return "retrying";
}

// How long ago `then` was, roughly: "12 s", "5 min", "3 h", "2 d".
std::string age_text(int64_t then, int64_t now) {
  // A time later than `now`, as after the clock was set back, counts as an age of 0.
  const int64_t secs = std::max<int64_t>(0, now - then);
  // Each unit runs until two of the next are full, and division rounds down: 119 gives "119 s",
  // 120 gives "2 min", 7199 gives "119 min" and 7200 gives "2 h".
  if (secs < 120) return std::to_string(secs) + " s";
  if (secs < 2 * 3600) return std::to_string(secs / 60) + " min";
  if (secs < 2 * 86400) return std::to_string(secs / 3600) + " h";
  return std::to_string(secs / 86400) + " d";
}

// The machine a subject of the outbox is for: "kiv.to.<machine>.from.<sender>", or the older
// "kiv.to.<machine>".
std::string destination(std::string_view subject) {
  constexpr std::string_view PREFIX = "kiv.to.";
  if (!subject.starts_with(PREFIX)) return std::string(subject);
  subject.remove_prefix(PREFIX.size());
  // Without a further dot, find gives npos and substr takes the whole rest, so "kiv.to.m2.from.m1"
  // and "kiv.to.m2" both give "m2".
  return std::string(subject.substr(0, subject.find('.')));
}

}  // namespace

Status write_link_report(const LinkReport& r) {
  nlohmann::ordered_json j{{"state", link_state_name(r.state)},
                           {"since", r.since},
                           {"error", r.error},
                           {"error_at", r.error_at},
                           {"next_try", r.next_try}};
  const std::filesystem::path file = bridge_link_path();
  std::filesystem::path temp = file;
  // Appending to the full path keeps the temporary file in the same directory as the file it
  // replaces.
  temp += ".tmp";
  // The error text may hold bytes that are not UTF-8. By default dump throws on those; the replace
  // handler writes a replacement character instead.
  return replace_file(file, temp,
                      j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::optional<LinkReport> read_link_report() {
  auto text = read_whole_file(bridge_link_path());
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value, which is no object either, so
  // this catches both.
  if (!j.is_object()) return std::nullopt;
  LinkReport r;
  auto state = j.find("state");
  if (state == j.end() || !state->is_string()) return std::nullopt;
  bool known = false;
  for (const auto& [s, name] : LINK_STATES) {
    if (*state == name) r.state = s, known = true;
  }
  if (!known) return std::nullopt;
  // Only the state is required. A time or error that is missing or of the wrong type keeps its
  // default from LinkReport.
  for (auto [key, field] :
       {std::pair{"since", &r.since}, {"error_at", &r.error_at}, {"next_try", &r.next_try}}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number_integer()) *field = it->get<int64_t>();
  }
  if (auto it = j.find("error"); it != j.end() && it->is_string()) r.error = it->get<std::string>();
  return r;
}

Result<BridgeBacklog> bridge_backlog(int newest) {
  BridgeBacklog backlog;
  std::error_code ec;
  if (!std::filesystem::exists(bridge_store_path(), ec)) return backlog;
  auto store = BridgeStore::open(bridge_store_path());
  if (!store) return store.error();
  auto outbox = store->outbox_count();
  if (!outbox) return outbox.error();
  auto dead = store->dead_letter_count();
  if (!dead) return dead.error();
  auto rows = store->dead_letters_newest(newest);
  if (!rows) return rows.error();
  auto groups = store->outbox_groups();
  if (!groups) return groups.error();
  // The dead letter count covers them all, while the rows stop at `newest`: 25 set aside with
  // `newest` 20 give 25 and 20 rows.
  return BridgeBacklog{*outbox, *dead, std::move(*rows), std::move(*groups)};
}

Result<std::string> bridge_status_report() {
  // Subjects, reasons and errors may quote what another machine or the server sent: no control
  // character reaches the terminal.
  auto shown = [](const std::string& text) {
    return escape_control_characters(utf8_lossy(text), EscapeNotation::debug);
  };
  auto backlog = bridge_backlog(SHOWN);
  if (!backlog) {
    return Error{backlog.error().kind,
                 "cannot read " + path_text(bridge_store_path()) + ": " + backlog.error().message};
  }
  // Taken once, so that every age in the report is measured from the same moment.
  const int64_t now = unix_now_secs();
  auto settings = load_settings(bridge_settings_path());
  std::string out;
  out +=
      "machine: " + (settings ? utf8_lossy(settings->machine) : std::string("(not set up)")) + "\n";
  out +=
      "server: " + (settings ? utf8_lossy(settings->server) : std::string("(not set up)")) + "\n";
  const auto pid = live_bridge_pid();
  out += "bridge: " +
         (pid ? "running (pid " + std::to_string(*pid) + ")" : std::string("not running")) + "\n";
  // The link report is a file and can outlast the process that wrote it, so it counts only while a
  // bridge is live.
  if (pid) {
    if (auto link = read_link_report()) {
      out += std::string("link: ") + link_state_name(link->state) + " since " +
             alarm_time_text(link->since);
      // A next_try of 0 means no attempt is recorded, and a connected link has none to show.
      if (link->state != LinkState::connected && link->next_try > 0) {
        out += "; next try " + alarm_time_text(link->next_try);
      }
      out += "\n";
      if (!link->error.empty()) {
        out += "last error: " + alarm_time_text(link->error_at) + " " + shown(link->error) + "\n";
      }
    } else {
      // A live bridge whose link file is missing or malformed is shown as starting.
      out += "link: starting\n";
    }
  }
  out += "outbox: " + std::to_string(backlog->outbox) + " waiting\n";
  // Groups are printed as the store gives them, without merging those that share a destination.
  for (const OutboxGroup& g : backlog->outbox_groups) {
    out += "  " + shown(destination(g.subject)) + ": " + std::to_string(g.entries) +
           ", the oldest " + age_text(g.oldest, now) + " old (" + alarm_time_text(g.oldest) + ")\n";
  }
  out += "set aside: " + std::to_string(backlog->dead_letters) + "\n";
  for (const DeadLetter& d : backlog->newest) {
    out += "  #" + std::to_string(d.seq) + " " + alarm_time_text(d.set_aside_at) + " " +
           shown(d.subject) + " " + std::to_string(d.payload.size()) +
           " bytes: " + shown(d.reason) + "\n";
  }
  return out;
}

}  // namespace kiv
