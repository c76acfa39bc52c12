// The bridge commands of a build without libnats: each fails with BRIDGE_ABSENT. rook asks
// bridge_built() first and says so itself; these keep the rest of the program linking.
#include "bridge/bridge.h"
#include "bridge/bridge_status.h"
#include "bridge/held_back.h"
#include "bridge/presence.h"
#include "bridge/remote_send.h"
#include "bridge/settings.h"
#include "bridge/setup.h"

namespace kiv {

namespace {

Error absent() { return Error{ErrorKind::other, BRIDGE_ABSENT}; }

}  // namespace

bool bridge_built() { return false; }

Result<BridgeSettings> check_settings(BridgeSettings, SettingsSource) { return absent(); }

Status run_bridge(BridgeSettings) { return absent(); }

Result<RemoteSendReport> send_remote(const RemoteAddress&, std::string_view, std::string_view) {
  return absent();
}

Result<RemoteLater> schedule_remote(const RemoteAddress&, std::string_view, std::string_view,
                                    int64_t, std::string_view) {
  return absent();
}

Result<std::vector<RemoteLater>> remote_later() { return std::vector<RemoteLater>{}; }

Result<std::optional<RemoteLater>> cancel_remote_later(std::string_view) {
  return std::optional<RemoteLater>();
}

Status run_bridge_setup(const SetupOptions&) { return absent(); }

Result<std::vector<MachinePerches>> all_machine_perches() { return absent(); }

// Unlike all_machine_perches() this succeeds, with the zeros of a home that has no store, so
// callers need no special case for this build.
Result<BridgeBacklog> bridge_backlog(int) { return BridgeBacklog{}; }

Result<std::string> bridge_status_report() { return absent(); }

Result<std::string> retry_held_back(const HeldBack&) { return absent(); }

Result<std::string> drop_held_back(const HeldBack&) { return absent(); }

}  // namespace kiv
