// The bridge commands of a build without libnats: each says so and fails.
#include "bridge/bridge.h"
#include "bridge/setup.h"

#include "common/trace.h"

namespace kiv {

namespace {

constexpr const char* ABSENT = "this rook was built without the NATS bridge (KIV_WITH_NATS=OFF)";

int absent(const char* command) {
  write_err_line(std::string("rook ") + command + ": " + ABSENT + "\n");
  return BRIDGE_FAILED;
}

}  // namespace

bool bridge_built() { return false; }

int run_bridge(const BridgeOptions&) { return absent("bridge"); }

int send_remote(const RemoteAddress&, std::string_view, std::string_view, RemoteSent*) {
  return absent("send");
}

int run_bridge_setup(const SetupOptions&) { return absent("bridge setup"); }

Result<std::vector<MachinePerches>> all_machine_perches() {
  return Error{ErrorKind::other, ABSENT};
}

Result<BridgeBacklog> bridge_backlog(int) { return BridgeBacklog{}; }

int bridge_status() { return absent("bridge status"); }

}  // namespace kiv
