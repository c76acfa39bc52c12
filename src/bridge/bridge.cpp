#include "bridge/bridge.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/nats_link.h"
#include "bridge/nkeys.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "common/deliver.h"
#include "common/files.h"
#include "common/platform.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/text.h"
#include "common/trace.h"
#include "common/win_spawn.h"

namespace kiv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// Bounds the connection and every request to the server.
constexpr std::chrono::milliseconds REQUEST_TIMEOUT = 5s;
// A send gives up on the server sooner: it has the outbox to fall back on.
constexpr std::chrono::milliseconds SEND_TIMEOUT = 3s;
// Pause between attempts to reach the server.
constexpr std::chrono::milliseconds RETRY_PAUSE = 1s;
// Longest wait for messages in one round of the bridge loop, and how many it takes at once.
constexpr std::chrono::milliseconds FETCH_WAIT = 250ms;
constexpr int FETCH_BATCH = 16;
constexpr int OUTBOX_BATCH = 64;
// The presence key is refreshed well within its time to live.
constexpr std::chrono::seconds PRESENCE_REFRESH = PRESENCE_TTL / 3;
// Handed-over ids are kept as long as the stream keeps a message, so no redelivery can come
// after its id is forgotten.
constexpr std::chrono::seconds HANDED_KEEP = STREAM_MAX_AGE;
constexpr std::chrono::hours HANDED_PRUNE_EVERY{1};

void status_line(const std::string& text) { write_err_line("rook bridge: " + text + "\n"); }

// Sleeps `d`, waking early when `stop` is set.
void pause(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  const auto until = steady_clock::now() + d;
  while (!stop.load() && steady_clock::now() < until) std::this_thread::sleep_for(50ms);
}

std::optional<std::string> default_machine() {
  auto host = host_name();
  if (!host) return std::nullopt;
  return machine_from_host_name(*host);
}

// The settings `send` and `list --all` use: the bridge's file, then the environment.
Result<BridgeSettings> client_settings() {
  auto loaded = load_settings(bridge_settings_path());
  BridgeSettings s = loaded.ok() ? *loaded : BridgeSettings{};
  apply_environment(s);
  if (s.server.empty()) {
    return Error{ErrorKind::invalid_argument,
                 "no NATS server is set for this home: run 'rook bridge --server URL' once, "
                 "or set " +
                     std::string(ENV_NATS_URL)};
  }
  if (s.machine.empty()) s.machine = default_machine().value_or("");
  if (!is_valid_machine_name(s.machine)) {
    return Error{ErrorKind::invalid_argument,
                 "this machine has no usable name: run 'rook bridge --machine NAME' once"};
  }
  if (auto problem = server_url_problem(s.server, !s.tls_ca.empty(), s.insecure)) {
    return Error{ErrorKind::invalid_argument, *problem};
  }
  if (!s.nkey.empty() && !s.creds.empty()) {
    return Error{ErrorKind::invalid_argument,
                 "both an nkey and a creds file are set (by 'rook bridge' or the environment); "
                 "keep one"};
  }
  for (const auto& file : {s.nkey, s.creds}) {
    if (file.empty()) continue;
    if (auto problem = secret_file_problem(file)) return Error{ErrorKind::permission, *problem};
  }
  return s;
}

// The pid recorded in `file`, when it names a live process other than us.
std::optional<uint32_t> other_live_bridge(const fs::path& file) {
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || pid == current_pid() || !is_process_alive(pid)) return std::nullopt;
  return pid;
}

// This home's live perches, as the presence value: a JSON array of ids.
std::string live_perches_json() {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& row : list_agents(rookery_dir())) {
    if (row.pid && is_process_alive(*row.pid)) ids.push_back(row.id);
  }
  return ids.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One bridge: its settings, its store, and while connected its link to the server.
class Bridge {
 public:
  Bridge(BridgeSettings settings, BridgeStore store, const std::atomic<bool>& stop)
      : settings_(std::move(settings)), store_(std::move(store)), stop_(stop) {}

  void run() {
    while (!stop_.load()) {
      if (!link_ && !connect()) {
        pause(RETRY_PAUSE, stop_);
        continue;
      }
      if (!round()) drop_link();
    }
    if (link_) (void)link_->delete_presence(settings_.machine);
  }

 private:
  // Connects and sets up stream, consumer and presence. False (said once per cause) on failure.
  bool connect() {
    auto link = NatsLink::connect(settings_, NatsLink::Mode::kLongLived, REQUEST_TIMEOUT);
    Status ready = link ? link->ensure_stream(settings_.machine) : Status(link.error());
    if (ready) ready = link->subscribe(settings_.machine);
    if (ready) ready = link->open_presence();
    if (!ready) {
      if (ready.error().message != last_problem_) {
        last_problem_ = ready.error().message;
        status_line("cannot use " + settings_.server + ": " + last_problem_ + " (retrying)");
      }
      return false;
    }
    link_ = std::make_unique<NatsLink>(std::move(*link));
    last_problem_.clear();
    status_line("machine " + settings_.machine + " connected to " + settings_.server);
    next_presence_ = steady_clock::now();
    return true;
  }

  void drop_link() {
    link_.reset();
    status_line("lost the server; reconnecting");
  }

  // One round: the outbox, one fetch, the periodic duties. False when the link failed.
  bool round() {
    if (!forward_outbox()) return false;
    auto batch = link_->fetch(FETCH_BATCH, FETCH_WAIT);
    if (!batch) return false;
    for (auto& m : *batch) hand_over(m);
    refresh_presence();
    prune_handed();
    return true;
  }

  // Publishes the outbox oldest first, removing each entry once the server has it. Stops at
  // the first failure so that order holds. False when the server did not take an entry.
  bool forward_outbox() {
    for (;;) {
      auto entries = store_.outbox_oldest(OUTBOX_BATCH);
      if (!entries || entries->empty()) return true;
      for (const auto& e : *entries) {
        if (stop_.load()) return true;
        if (!link_->publish(e.subject, e.msg_id, e.payload)) return false;
        (void)store_.outbox_remove(e.seq);
      }
    }
  }

  // Gives one message to its perch, then acknowledges it; a message already handed over is
  // only acknowledged. Anything that fails leaves it to be offered again.
  void hand_over(IncomingMessage& m) {
    auto wire = decode_message(m.payload());
    const auto from_machine = sender_machine(m.subject(), settings_.machine);
    if (wire && from_machine) wire->from_machine = *from_machine;
    if (!wire || !from_machine || !is_valid_perch_id(wire->to)) {
      status_line("dropping a message that is not addressed to a perch");
      (void)m.ack();
      return;
    }
    const std::string id = m.msg_id();
    if (!id.empty()) {
      auto seen = store_.was_handed(id);
      if (!seen) {
        m.nak();
        return;
      }
      if (*seen) {
        (void)m.ack();
        return;
      }
    }
    if (!deliver(wire->to, remote_reply_to(*wire), wire->body)) {
      status_line("cannot hand a message to " + wire->to + "; it stays on the server");
      m.nak();
      return;
    }
    if (!id.empty()) (void)store_.mark_handed(id, unix_now_secs());
    (void)m.ack();
  }

  void refresh_presence() {
    if (steady_clock::now() < next_presence_) return;
    next_presence_ = steady_clock::now() + PRESENCE_REFRESH;
    (void)link_->put_presence(settings_.machine, live_perches_json());
  }

  void prune_handed() {
    if (steady_clock::now() < next_prune_) return;
    next_prune_ = steady_clock::now() + HANDED_PRUNE_EVERY;
    (void)store_.forget_handed_before(unix_now_secs() - HANDED_KEEP.count());
  }

  BridgeSettings settings_;
  BridgeStore store_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<NatsLink> link_;
  std::string last_problem_;
  steady_clock::time_point next_presence_{};
  steady_clock::time_point next_prune_{};
};

// Checks the options and completes them into settings; the refusal reason otherwise.
Result<BridgeSettings> bridge_settings(const BridgeOptions& o) {
  BridgeSettings s{o.server, o.machine, o.creds, o.tls_ca, o.insecure, "", o.nkey};
  if (s.machine.empty()) {
    auto m = default_machine();
    if (!m)
      return Error{ErrorKind::invalid_argument,
                   "the host name is no machine name; give --machine NAME"};
    s.machine = *m;
  }
  if (!is_valid_machine_name(s.machine)) {
    return Error{ErrorKind::invalid_argument, "invalid machine name '" + utf8_lossy(s.machine) +
                                                  "': use 1 to 64 of A-Z a-z 0-9 - _"};
  }
  if (auto problem = server_url_problem(s.server, !s.tls_ca.empty(), s.insecure)) {
    return Error{ErrorKind::invalid_argument, *problem};
  }
  if (!s.nkey.empty() && !s.creds.empty()) {
    return Error{ErrorKind::invalid_argument, "give --nkey or --creds, not both"};
  }
  for (const auto& file : {s.nkey, s.creds, s.tls_ca}) {
    std::error_code ec;
    if (!file.empty() && !fs::is_regular_file(file, ec)) {
      return Error{ErrorKind::not_found, "cannot read '" + utf8_lossy(file) + "'"};
    }
  }
  // Recorded as absolute paths: `send` runs from any directory.
  for (auto* file : {&s.nkey, &s.creds, &s.tls_ca}) {
    if (!file->empty()) *file = path_text(fs::absolute(*file));
  }
  for (const auto& file : {s.nkey, s.creds}) {
    if (file.empty()) continue;
    if (auto problem = secret_file_problem(file)) return Error{ErrorKind::permission, *problem};
  }
  if (!s.nkey.empty()) {
    if (auto key = seed_file_public_key(s.nkey); !key) return key.error();
  }
  return s;
}

}  // namespace

bool bridge_built() { return true; }

int run_bridge(const BridgeOptions& options) {
  auto settings = bridge_settings(options);
  if (!settings) {
    status_line(settings.error().message);
    return BRIDGE_REFUSED;
  }
  const fs::path pid_file = bridge_pid_path();
  if (auto other = other_live_bridge(pid_file)) {
    status_line("a bridge already runs for this home (pid " + std::to_string(*other) + ")");
    return BRIDGE_FAILED;
  }
  if (Status s = write_whole_file(pid_file, std::to_string(current_pid()) + "\n"); !s) {
    status_line("cannot write " + path_text(pid_file) + ": " + s.error().message);
    return BRIDGE_FAILED;
  }
  if (Status s = save_settings(*settings, bridge_settings_path()); !s) {
    status_line("cannot record the settings: " + s.error().message);
    return BRIDGE_FAILED;
  }
  auto store = BridgeStore::open(bridge_store_path());
  if (!store) {
    status_line("cannot open " + path_text(bridge_store_path()) + ": " + store.error().message);
    return BRIDGE_FAILED;
  }
  settings->token = get_env(ENV_NATS_TOKEN).value_or("");  // never recorded

  auto stop = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_hook(stop);
  Bridge(std::move(*settings), std::move(*store), *stop).run();
  if (!other_live_bridge(pid_file)) remove_quietly(pid_file);
  status_line("stopped");
  return 0;
}

int send_remote(const RemoteAddress& to, std::string_view from, std::string_view body) {
  auto say = [](const std::string& text) { write_err_line("rook send: " + text + "\n"); };
  if (!is_valid_machine_name(to.machine)) {
    say("invalid machine name '" + utf8_lossy(to.machine) + "'");
    return BRIDGE_REFUSED;
  }
  auto settings = client_settings();
  if (!settings) {
    say(settings.error().message);
    return BRIDGE_FAILED;
  }
  OutboxEntry entry{0, new_message_id(), message_subject(to.machine, settings->machine),
                    encode_message(WireMessage{to.perch, std::string(from), settings->machine,
                                               std::string(body)}),
                    unix_now_secs()};
  auto store = BridgeStore::open(bridge_store_path());
  // Behind messages still in the outbox, this one waits its turn, so that order holds.
  if (store) {
    auto waiting = store->outbox_count();
    if (waiting && *waiting > 0 && store->outbox_add(entry)) {
      say("stored in the outbox behind " + std::to_string(*waiting) +
          " earlier message(s); the bridge forwards them in order");
      return 0;
    }
  }
  Status sent = [&]() -> Status {
    auto link = NatsLink::connect(*settings, NatsLink::Mode::kOneShot, SEND_TIMEOUT);
    if (!link) return link.error();
    return link->publish(entry.subject, entry.msg_id, entry.payload);
  }();
  if (sent) return 0;
  if (store && store->outbox_add(entry)) {
    say("the server did not take the message (" + sent.error().message +
        "); stored in the outbox, the bridge forwards it once the server answers");
    return 0;
  }
  say("message not sent: the server did not take it (" + sent.error().message +
      ") and the outbox " +
      (store ? std::string("refused it") : "cannot be opened: " + store.error().message));
  return BRIDGE_FAILED;
}

Result<std::vector<MachinePerches>> all_machine_perches() {
  auto settings = client_settings();
  if (!settings) return settings.error();
  auto link = NatsLink::connect(*settings, NatsLink::Mode::kOneShot, SEND_TIMEOUT);
  if (!link) return link.error();
  auto entries = link->presence_entries();
  if (!entries) return entries.error();
  std::vector<MachinePerches> machines;
  for (const auto& [key, value] : *entries) {
    MachinePerches m{key, {}};
    auto ids = nlohmann::json::parse(value, nullptr, false);
    if (ids.is_array()) {
      for (const auto& id : ids) {
        if (id.is_string()) m.perches.push_back(id.get<std::string>());
      }
    }
    machines.push_back(std::move(m));
  }
  return machines;
}

}  // namespace kiv
