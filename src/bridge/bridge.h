// `rook bridge`: the daemon that joins this home to the others through a NATS JetStream server.
// It hands every message for its machine to the local perch, forwards the outbox, publishes the
// live perches, and serves this home's senders through the relay (relay.h).
//
// A build without libnats links bridge_absent.cpp instead of the bridge's modules: there
// bridge_built() is false and every bridge command fails with BRIDGE_ABSENT. Status lines go to
// standard error.
#pragma once

#include "base/result.h"
#include "bridge/settings.h"

namespace kiv {

// True when this build carries the bridge.
bool bridge_built();

// What a build without the bridge says of every bridge command.
constexpr const char* BRIDGE_ABSENT =
    "this rook was built without the NATS bridge (KIV_WITH_NATS=OFF)";

// Runs this home's bridge with `settings` (as check_settings made them from the options) until
// interrupted (SIGINT, SIGTERM, SIGHUP): records the settings, then connects (retrying while the
// server is away) and does its work. Ok after an interrupt; an Error, with the reason, when
// another bridge runs for the home, a live bridge in another home holds the machine's name, or
// the home's files cannot be used.
Status run_bridge(BridgeSettings settings);

}  // namespace kiv
