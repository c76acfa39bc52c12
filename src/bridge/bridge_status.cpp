#include "bridge/bridge_status.h"

#include <filesystem>

#include "base/text.h"
#include "bridge/settings.h"
#include "common/trace.h"
#include "io/files.h"

namespace kiv {

namespace {

// Dead letters the report shows.
constexpr int SHOWN = 20;

}  // namespace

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
  return BridgeBacklog{*outbox, *dead, std::move(*rows)};
}

Result<std::string> bridge_status_report() {
  // Subjects and reasons may quote what another machine sent: no control character reaches
  // the terminal.
  auto shown = [](const std::string& text) {
    return escape_control_characters(utf8_lossy(text), EscapeNotation::debug);
  };
  auto backlog = bridge_backlog(SHOWN);
  if (!backlog) {
    return Error{backlog.error().kind,
                 "cannot read " + path_text(bridge_store_path()) + ": " + backlog.error().message};
  }
  auto settings = load_settings(bridge_settings_path());
  std::string out;
  out +=
      "machine: " + (settings ? utf8_lossy(settings->machine) : std::string("(not set up)")) + "\n";
  out +=
      "server: " + (settings ? utf8_lossy(settings->server) : std::string("(not set up)")) + "\n";
  const auto pid = live_bridge_pid();
  out += "bridge: " +
         (pid ? "running (pid " + std::to_string(*pid) + ")" : std::string("not running")) + "\n";
  out += "outbox: " + std::to_string(backlog->outbox) + " waiting\n";
  out += "set aside: " + std::to_string(backlog->dead_letters) + "\n";
  for (const DeadLetter& d : backlog->newest) {
    out += "  " + alarm_time_text(d.set_aside_at) + " " + shown(d.subject) + " " +
           std::to_string(d.payload.size()) + " bytes: " + shown(d.reason) + "\n";
  }
  return out;
}

}  // namespace kiv
