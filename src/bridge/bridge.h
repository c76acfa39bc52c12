// The commands that reach perches on other machines through a NATS JetStream server:
// `rook bridge`, `rook send <perch>@<machine>` and `rook list --all`.
//
// A build without libnats links bridge_absent.cpp instead of bridge.cpp: there every command
// says the build has no bridge and fails. Status lines go to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bridge/store.h"
#include "bridge/wire.h"

namespace kiv {

// True when this build carries the bridge.
bool bridge_built();

struct BridgeOptions {
  std::string server;
  std::string machine;  // empty: the host name up to its first "."
  std::string creds;    // path of a creds file, or empty
  std::string tls_ca;   // path of a CA certificate file, or empty
  bool insecure = false;
  std::string nkey;  // path of a user nkey seed file, or empty
};

// Exit codes of the bridge commands, besides 0.
constexpr int BRIDGE_FAILED = 1;   // could not do it; the reason is on standard error
constexpr int BRIDGE_REFUSED = 2;  // a refused option or argument, nothing done

// Runs this home's bridge until interrupted (SIGINT, SIGTERM, SIGHUP): records its settings,
// then connects (retrying while the server is away), hands every message for its machine to
// the local perch, forwards the outbox and publishes the live perches. Returns 0 after an
// interrupt, BRIDGE_REFUSED for bad options, BRIDGE_FAILED when another bridge runs for the home
// or the home's files cannot be used.
int run_bridge(const BridgeOptions& options);

// Where a message sent to another machine went.
enum class RemoteSent { server, outbox };

// Sends `body` from the local perch `from` (may be empty) to `to`: 0 once the server has
// acknowledged it, or once it is stored in the outbox because the server could not take it (a
// line on standard error says so), and `sent` (may be null) says which; BRIDGE_FAILED when it
// was neither (nothing configured, no outbox), BRIDGE_REFUSED for a machine name that cannot
// be one.
int send_remote(const RemoteAddress& to, std::string_view from, std::string_view body,
                RemoteSent* sent = nullptr);

// The live perches of one machine, as its bridge last published them.
struct MachinePerches {
  std::string machine;
  std::vector<std::string> perches;
};

// Every machine's perches from the presence bucket, in machine order. Keys that are no machine
// names and ids that are no perch ids are left out: any client of the server may write them.
Result<std::vector<MachinePerches>> all_machine_perches();

// What this home's bridge holds back: messages waiting in the outbox, and those set aside.
struct BridgeBacklog {
  int64_t outbox = 0;
  int64_t dead_letters = 0;
  std::vector<DeadLetter> newest;  // the newest dead letters, newest first
};

// Reads this home's bridge store, with up to `newest` dead letters; all zero when the home has
// no store. An Error when the store cannot be read.
Result<BridgeBacklog> bridge_backlog(int newest);

// `rook bridge status`: this home's machine, server, whether its bridge runs, the outbox and the
// newest dead letters with their reasons, on standard output. 0, or BRIDGE_FAILED when the
// store cannot be read.
int bridge_status();

}  // namespace kiv
