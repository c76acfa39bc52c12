#include "bridge/bridge.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "base/text.h"
#include "bridge/bridge_status.h"
#include "bridge/nats_link.h"
#include "bridge/presence.h"
#include "bridge/relay.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "common/deliver.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/win_spawn.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Bounds the connection and every request to the server.
constexpr milliseconds REQUEST_TIMEOUT = 5s;
// Pause between attempts to reach the server.
constexpr milliseconds RETRY_PAUSE = 1s;
// Longest wait for messages in one round of the bridge loop, and how many it takes at once.
constexpr milliseconds FETCH_WAIT = 250ms;
constexpr int FETCH_BATCH = 256;
constexpr int OUTBOX_BATCH = 64;
// What one read of the outbox holds beyond its first entry: entries of the largest size are
// read one at a time.
constexpr std::size_t OUTBOX_BATCH_BYTES = 1024 * 1024;
// The presence key is refreshed well within its time to live.
constexpr std::chrono::seconds PRESENCE_REFRESH = PRESENCE_TTL / 3;
// Handed-over ids are kept as long as the stream keeps a message, so no redelivery can come
// after its id is forgotten.
constexpr std::chrono::seconds HANDED_KEEP = STREAM_MAX_AGE;
constexpr std::chrono::hours HANDED_PRUNE_EVERY{1};
// A message that cannot be handed over is offered again after a doubling pause, and set aside
// on its last offer.
constexpr int64_t MAX_OFFERS = 5;
constexpr milliseconds FIRST_REOFFER = 1s;
constexpr milliseconds LAST_REOFFER = 60s;
// A destination whose publish failed in a way that may pass is tried again after a doubling
// pause; a store that failed holds the whole outbox for the longest one.
constexpr milliseconds FIRST_RETRY = 500ms;
constexpr milliseconds LAST_RETRY = 30s;
// Status lines of one kind at most once in this long.
constexpr std::chrono::seconds STATUS_QUIET{30};
// A failure no retry mends by itself (a login the server refuses, a certificate that does not
// verify) is tried again this seldom.
constexpr milliseconds LASTING_RETRY = 60s;
// Messages given back by `rook bridge retry` taken in one round.
constexpr int RETRY_BATCH = 16;
// After an interrupt the bridge ends within this long, whatever its link is busy with.
constexpr milliseconds STOP_WITHIN = 800ms;
// Allocations from this size on are given back to the system when freed.
constexpr std::size_t LARGE_ALLOCATION = 1024 * 1024;
// Longest wait of the relay for a sender before it looks at its link and the stop flag.
constexpr int RELAY_SERVE_WAIT_MS = 100;

void status_line(const std::string& text) { write_err_line("rook bridge: " + text + "\n"); }

// Says each kind of trouble at most once per STATUS_QUIET, with a count of what it held back:
// a fault that repeats for every message must not flood the terminal.
class StatusLimiter {
 public:
  void say(const std::string& kind, const std::string& text) {
    Kind& k = kinds_[kind];
    const auto now = steady_clock::now();
    if (k.said && now - *k.said < STATUS_QUIET) {
      ++k.held;
      return;
    }
    status_line(k.held == 0 ? text
                            : text + " (and " + std::to_string(k.held) + " more like it before)");
    k.said = now;
    k.held = 0;
  }

 private:
  struct Kind {
    std::optional<steady_clock::time_point> said;
    int64_t held = 0;
  };
  std::map<std::string, Kind> kinds_;
};

// The pause before attempt `attempt` (from 1): `first`, doubling up to `last`, spread by a
// quarter either way so that many waiting at once do not all come back together.
milliseconds backoff(int64_t attempt, milliseconds first, milliseconds last) {
  static thread_local std::mt19937 gen{std::random_device{}()};
  milliseconds d = first;
  for (int64_t i = 1; i < attempt && d < last; ++i) d *= 2;
  d = std::min(d, last);
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  return milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * spread(gen)));
}

// Sleeps `d`, waking early when `stop` is set or `rook bridge retry` asks for everything now.
void pause(milliseconds d, const std::atomic<bool>& stop) {
  const auto until = steady_clock::now() + d;
  while (!stop.load() && steady_clock::now() < until && !entry_exists(bridge_retry_path())) {
    std::this_thread::sleep_for(50ms);
  }
}

// Failures of a connection that stay until someone changes something.
bool is_lasting_link_failure(const Error& e) {
  return e.kind == ErrorKind::permission || e.kind == ErrorKind::invalid_data;
}

// Failures of a delivery that no retry can mend.
bool is_final_delivery_failure(ErrorKind kind) {
  return kind == ErrorKind::too_large || kind == ErrorKind::permission ||
         kind == ErrorKind::invalid_argument || kind == ErrorKind::unsafe_path;
}

// A message from another machine, as it may be handed to a perch here.
struct Arrival {
  PerchId to;
  std::string sender;  // "<perch>@<machine>", the machine read from the subject
  std::string_view in_payload;
  std::optional<std::string> own;  // the body of the older payload form, unescaped

  // Valid while the message lives.
  std::string_view body() const { return own ? std::string_view(*own) : in_payload; }
};

// The rules every message from another machine passes before a perch sees it: it comes from
// outside, whatever the payload claims.
Result<Arrival> read_arrival(std::string_view subject, std::string_view payload,
                             std::string_view machine) {
  auto refused = [](std::string why) { return Error{ErrorKind::invalid_data, std::move(why)}; };
  const auto from_machine = sender_machine(subject, machine);
  if (!from_machine) return refused("its subject names no sending machine");
  // The older form is one line of JSON; the current one has a route line before the body.
  if (payload.size() > MAX_OLDER_FORM_BYTES &&
      payload.substr(0, MAX_OLDER_FORM_BYTES + 1).find('\n') == std::string_view::npos) {
    return refused("a message from " + *from_machine + " in the older form, above " +
                   std::to_string(MAX_OLDER_FORM_BYTES) + " bytes");
  }
  std::string storage;
  auto wire = decode_view(payload, storage);
  if (!wire) return refused("a malformed message from " + *from_machine);
  std::optional<PerchId> to = PerchId::parse(wire->to);
  if (!to) return refused("addressed to no valid perch id");
  if (!wire->from.empty() && !is_valid_perch_id(wire->from)) {
    return refused("its sender on " + *from_machine + " is no valid perch id");
  }
  if (auto problem = message_size_problem(wire->from, wire->body, *from_machine)) {
    return refused(*problem);
  }
  std::string sender = remote_sender(wire->from, *from_machine);
  // A perch's own name as sender is how its alarms arrive.
  if (sender == to->str()) return refused("it names its recipient as its sender");
  const bool in_payload = wire->body.data() != storage.data();
  Arrival arrival{std::move(*to), std::move(sender), in_payload ? wire->body : "", std::nullopt};
  if (!in_payload) arrival.own = std::move(storage);
  return arrival;
}

// One bridge: its settings, its store, and while connected its link to the server.
class Bridge {
 public:
  Bridge(BridgeSettings settings, BridgeStore store, std::string identity,
         const std::atomic<bool>& stop)
      : settings_(std::move(settings)),
        store_(std::move(store)),
        identity_(std::move(identity)),
        stop_(stop),
        home_(resolve_home()),
        rookery_(home_.rookery),
        journal_(journal_path(home_)),
        waiting_(waiting_bounds()) {
    for (const std::string& problem : waiting_.problems) status_line(problem);
  }

  // Runs until `stop`. The reason when the bridge must not run at all (the machine's name is
  // taken by a live bridge elsewhere), else nullopt.
  std::optional<std::string> run() {
    report_link(LinkState::retrying, "");
    while (!stop_.load() && !refusal_) {
      if (!link_ && !connect()) {
        pause(retry_pause_, stop_);
        continue;
      }
      if (!round()) {
        drop_link();
        pause(RETRY_PAUSE, stop_);
      }
    }
    if (link_) (void)link_->delete_presence(settings_.machine);
    return refusal_;
  }

 private:
  // Connects, sets up stream, consumer and presence, and claims the machine's name. False
  // (said once per cause) on failure; a failure that stays until someone mends it is tried
  // again once a minute.
  bool connect() {
    take_retry_request();
    auto link = NatsLink::connect(settings_, NatsLink::Mode::kLongLived, REQUEST_TIMEOUT);
    Status ready = link ? link->use_stream(settings_.machine) : Status(link.error());
    if (ready) ready = link->subscribe(settings_.machine);
    if (ready) ready = link->open_presence();
    if (ready) {
      auto held = link->claim_presence(settings_.machine, presence_value(identity_));
      if (!held) {
        ready = held.error();
      } else if (*held && presence_owner(**held) != identity_) {
        refusal_ = "machine " + settings_.machine +
                   " already has a live bridge in another home; stop that one, or give this "
                   "one another --machine";
        return false;
      }
    }
    if (!ready) {
      const bool lasting = is_lasting_link_failure(ready.error());
      retry_pause_ = lasting ? LASTING_RETRY : RETRY_PAUSE;
      if (ready.error().message != last_problem_) {
        last_problem_ = ready.error().message;
        status_line("cannot use " + settings_.server + ": " + last_problem_ +
                    (lasting ? " (refused; trying again once a minute)" : " (retrying)"));
      }
      report_link(lasting ? LinkState::refused : LinkState::retrying, ready.error().message);
      return false;
    }
    link_ = std::make_unique<NatsLink>(std::move(*link));
    last_problem_.clear();
    status_line("machine " + settings_.machine + " connected to " + settings_.server);
    report_link(LinkState::connected, "");
    next_presence_ = steady_clock::now();
    return true;
  }

  void drop_link() {
    const std::optional<Error> why = link_ ? link_->last_error() : std::nullopt;
    link_.reset();
    status_line("lost the server; reconnecting");
    report_link(LinkState::retrying, why ? why->message : "lost the server");
  }

  // Says how the link is, in the file `rook bridge status` reads: its state since it came to it,
  // and the last error (kept while a new state brings none).
  void report_link(LinkState state, const std::string& error) {
    const int64_t now = unix_now_secs();
    if (state != report_.state || report_.since == 0) report_.since = now;
    report_.state = state;
    if (!error.empty()) {
      report_.error = error;
      report_.error_at = now;
    }
    report_.next_try =
        state == LinkState::connected
            ? 0
            : now + std::chrono::duration_cast<std::chrono::seconds>(retry_pause_).count();
    if (Status s = write_link_report(report_); !s) {
      limiter_.say("link", "cannot say how the link is: " + s.error().message);
    }
  }

  // True when `rook bridge retry` asked for everything to be tried now; its pauses are then over.
  bool take_retry_request() {
    if (!entry_exists(bridge_retry_path())) return false;
    remove_quietly(bridge_retry_path());
    retries_.clear();
    outbox_held_until_ = {};
    retry_pause_ = RETRY_PAUSE;
    return true;
  }

  // One round: the outbox, one fetch handed over, the periodic duties. False when the link
  // failed.
  bool round() {
    take_retry_request();
    release_later();
    if (!forward_outbox()) return false;
    auto batch = link_->fetch(FETCH_BATCH, FETCH_WAIT);
    if (!batch) return false;
    hand_over(*batch);
    hand_over_retried();
    refresh_presence();
    prune_handed();
    return true;
  }

  // ---- The outbox ----------------------------------------------------------------------

  // Publishes the outbox oldest first, each destination in its own order. A destination whose
  // publish may pass later waits out a growing pause while the others go on; one refused for
  // good is set aside. False when the link is gone.
  bool forward_outbox() {
    const auto now = steady_clock::now();
    if (now < outbox_held_until_) return true;
    std::vector<std::string> waiting;
    for (const auto& [subject, retry] : retries_) {
      if (now < retry.at) waiting.push_back(subject);
    }
    for (;;) {
      auto entries = store_.outbox_oldest(OUTBOX_BATCH, waiting, OUTBOX_BATCH_BYTES);
      if (!entries) return hold_outbox("cannot read the outbox: " + entries.error().message);
      if (entries->empty()) return true;
      for (OutboxEntry& e : *entries) {
        if (stop_.load()) return true;
        // An earlier entry of this destination failed in this pass: keep its order.
        if (std::find(waiting.begin(), waiting.end(), e.subject) != waiting.end()) continue;
        if (auto expired = outbox_expired(e)) {
          if (!set_aside_entry(e, *expired)) return true;
          continue;
        }
        Status sent = link_->publish(e.subject, e.msg_id, e.payload);
        if (sent) {
          retries_.erase(e.subject);
          if (Status removed = store_.outbox_remove(e.seq); !removed) {
            // Sent, but still listed: publishing it again and again would only make doubles.
            return hold_outbox("cannot remove a sent message from the outbox: " +
                               removed.error().message);
          }
          continue;
        }
        if (sent.error().kind == ErrorKind::io) return false;
        if (is_final_publish_failure(sent.error())) {
          if (!set_aside_entry(e, "the server refused it: " + sent.error().message)) return true;
          continue;
        }
        Retry& r = retries_[e.subject];
        r.at = steady_clock::now() + backoff(++r.attempts, FIRST_RETRY, LAST_RETRY);
        waiting.push_back(e.subject);
        limiter_.say("publish", "the server did not take a message on " + e.subject + " (" +
                                    sent.error().message + "); trying again later");
      }
    }
  }

  // Moves the messages sent later that are due to the end of the outbox.
  void release_later() {
    if (Result<int64_t> moved = store_.later_release(unix_now_secs()); !moved) {
      limiter_.say("store",
                   "cannot move the messages sent later to the outbox: " + moved.error().message);
    }
  }

  // Says why and pauses the whole outbox; true (the link is fine).
  bool hold_outbox(const std::string& why) {
    limiter_.say("store", why);
    outbox_held_until_ = steady_clock::now() + LAST_RETRY;
    return true;
  }

  // Why `e` must go no further, or nullopt. An entry from an older version is brought to the
  // current subject and payload on the way.
  std::optional<std::string> outbox_expired(OutboxEntry& e) {
    if (unix_now_secs() - e.created_at > STREAM_MAX_AGE.count()) {
      return "the server did not take it within " + std::to_string(STREAM_MAX_AGE.count() / 3600) +
             " hours";
    }
    if (e.subject.find(".from.") != std::string::npos) return std::nullopt;
    constexpr std::string_view OLDER_PREFIX = "kiv.to.";
    auto wire = decode_message(e.payload);
    const std::string_view dest =
        std::string_view(e.subject).substr(std::min(e.subject.size(), OLDER_PREFIX.size()));
    if (!e.subject.starts_with(OLDER_PREFIX) || !wire || !is_valid_machine_name(dest)) {
      return "an outbox entry of an unknown form";
    }
    e.subject = message_subject(dest, settings_.machine);
    e.payload = encode_message(*wire);
    return std::nullopt;
  }

  // Moves `e` from the outbox to the dead letters; false (said) when the store failed.
  bool set_aside_entry(const OutboxEntry& e, const std::string& why) {
    if (Status s = store_.set_aside({e.msg_id, e.subject, e.payload, why, unix_now_secs()}, e.seq);
        !s) {
      hold_outbox("cannot set an outbox message aside: " + s.error().message);
      return false;
    }
    limiter_.say("dead", "set a message on " + e.subject + " aside: " + why +
                             " ('rook bridge status' lists it)");
    return true;
  }

  // ---- Incoming messages -----------------------------------------------------------------

  // What became of one offered message.
  enum class Offer {
    done,    // nothing more to do: acknowledge
    handed,  // handed to its perch: record, then acknowledge
    later,   // the server offers it again
  };

  // Hands each message of a fetched batch to its perch, records the handed-over ones in one
  // transaction, then acknowledges. A crash before the acknowledgement means a redelivery,
  // which the record turns into an acknowledgement only.
  void hand_over(std::vector<IncomingMessage>& batch) {
    std::vector<std::string> handed_ids;
    std::vector<IncomingMessage*> done;
    // Kept open from batch to batch (opening it was much of handing one message over), and
    // opened again for a rookery made anew.
    if (registry_ && !registry_->is_current()) registry_.reset();
    for (IncomingMessage& m : batch) {
      if (stop_.load()) break;  // the rest are offered again
      const Offer offer = offer_one(m);
      if (offer == Offer::later) continue;
      if (offer == Offer::handed && !m.msg_id().empty()) handed_ids.push_back(m.msg_id());
      done.push_back(&m);
    }
    if (Status s = store_.mark_handed(handed_ids, unix_now_secs()); !s) {
      limiter_.say("store", "cannot record handed-over messages (" + s.error().message +
                                "); a redelivery would show them twice");
    }
    for (IncomingMessage* m : done) (void)m->ack();
  }

  Offer offer_one(IncomingMessage& m) {
    Verdict v = judge(m.msg_id(), m.subject(), m.payload());
    switch (v.kind) {
      case Verdict::handed:
        return Offer::handed;
      case Verdict::done:
        return Offer::done;
      case Verdict::later:
        return offer_later(m, v.why);
      case Verdict::set_aside:
        break;
    }
    return set_aside(m, v.why);
  }

  // What to do with one message from another machine.
  struct Verdict {
    enum Kind { handed, done, later, set_aside } kind = done;
    std::string why;  // of later and set_aside
  };

  // Hands the message to its perch when it passes every rule and bound.
  Verdict judge(std::string_view msg_id, std::string_view subject, std::string_view payload) {
    Result<Arrival> arrival = read_arrival(subject, payload, settings_.machine);
    if (!arrival) return {Verdict::set_aside, arrival.error().message};
    if (!msg_id.empty()) {
      auto seen = store_.was_handed(msg_id);
      if (!seen)
        return {Verdict::later, "cannot read the handed-over record: " + seen.error().message};
      if (*seen) return {Verdict::done, ""};
    }
    const std::size_t size = arrival->body().size();
    try {
      RegistryReader* registry = open_registry_once();
      bool never_ran = false;
      if (auto full = no_room(arrival->to, size, registry, never_ran)) {
        return {Verdict::set_aside, *full};
      }
      // Handed over as what it is, a message from another machine, whatever its body says.
      const OutgoingMessage message{arrival->sender, arrival->body(), Route::bridge};
      auto delivered = registry ? deliver(*registry, rookery_, arrival->to, message)
                                : deliver(rookery_, arrival->to, message);
      if (delivered) {
        (void)record_delivery(journal_, arrival->to, message, *delivered);
        count_spooled(arrival->to, delivered->outcome == Delivery::Outcome::stored, size,
                      never_ran);
        return {Verdict::handed, ""};
      }
      const std::string why =
          "cannot hand a message to " + arrival->to + ": " + delivered.error().message;
      return {
          is_final_delivery_failure(delivered.error().kind) ? Verdict::set_aside : Verdict::later,
          why};
    } catch (const ThreadStop& e) {
      return {Verdict::later, "cannot hand a message to " + arrival->to + ": " + e.what()};
    }
  }

  // Why a message of `bytes` for `perch` would take more room than other machines may have
  // while it does not run, or nullopt. `never_ran` says whether it has never run here.
  std::optional<std::string> no_room(const PerchId& perch, std::size_t bytes,
                                     RegistryReader* registry, bool& never_ran) {
    const auto pid = registry ? registry->pid(perch) : lookup_pid(perch, rookery_);
    if (pid && is_process_alive(*pid)) return std::nullopt;  // it takes the message itself
    std::error_code ec;
    never_ran = !pid && !fs::exists(info_json_path(perch), ec);
    if (!never_ran) {
      // A perch that ran since and took what waited for it holds nothing of ours any more.
      if (auto waiting = count_undelivered_messages(perch, rookery_); waiting && *waiting == 0) {
        (void)store_.forget_spooled(perch.str());
      }
    }
    auto held = never_ran ? store_.spooled_for_never_ran() : store_.spooled_for(perch.str());
    if (!held) {
      // The stream and the spool bound it still; a store that fails is said elsewhere.
      limiter_.say("store", "cannot read what waits in the spools: " + held.error().message);
      return std::nullopt;
    }
    const int64_t size = static_cast<int64_t>(bytes);
    const WaitingBounds& most = waiting_;
    if (never_ran && (held->messages + 1 > most.never_ran_messages ||
                      held->bytes + size > most.never_ran_bytes)) {
      return "perches that never ran on this machine already hold " +
             std::to_string(held->messages) + " messages, " + std::to_string(held->bytes) +
             " bytes, from other machines (the most is " + std::to_string(most.never_ran_messages) +
             " messages, " + std::to_string(most.never_ran_bytes) + " bytes)";
    }
    if (!never_ran && held->bytes + size > most.stopped_bytes) {
      return "perch " + perch + " is not running and already holds " + std::to_string(held->bytes) +
             " bytes from other machines (the most is " + std::to_string(most.stopped_bytes) + ")";
    }
    return std::nullopt;
  }

  // Counts a message that went to `perch`'s spool, or forgets what was counted for a perch
  // that took one itself (it runs, and so drains its spool).
  void count_spooled(const PerchId& perch, bool stored, std::size_t bytes, bool never_ran) {
    Status s = stored ? store_.note_spooled(perch.str(), static_cast<int64_t>(bytes), never_ran)
                      : store_.forget_spooled(perch.str());
    if (!s) limiter_.say("store", "cannot count what waits in the spools: " + s.error().message);
  }

  // Hands over again what `rook bridge retry` gave back; what still cannot go is set aside again.
  void hand_over_retried() {
    auto rows = store_.incoming_to_retry(RETRY_BATCH);
    if (!rows) {
      limiter_.say("store", "cannot read the messages to retry: " + rows.error().message);
      return;
    }
    for (const DeadLetter& d : *rows) {
      if (stop_.load()) return;
      Verdict v = judge(d.msg_id, d.subject, d.payload);
      Status s = Ok{};
      if (v.kind == Verdict::handed && !d.msg_id.empty()) {
        s = store_.mark_handed({d.msg_id}, unix_now_secs());
      }
      if (s) {
        s = v.kind == Verdict::handed || v.kind == Verdict::done
                ? store_.retried(d.seq)
                : store_.retry_failed(d.seq, v.why, unix_now_secs());
      }
      if (!s) {
        limiter_.say("store", "cannot retry a message: " + s.error().message);
        return;
      }
    }
  }

  // Forgets what was counted for perches that run now, and notes those that have run since.
  void prune_spooled() {
    auto perches = store_.spooled_perches();
    if (!perches) return;
    for (const SpooledPerch& p : *perches) {
      auto id = PerchId::parse(p.perch);
      if (!id) {
        (void)store_.forget_spooled(p.perch);
        continue;
      }
      const auto pid = lookup_pid(*id, rookery_);
      std::error_code ec;
      if (pid && is_process_alive(*pid)) {
        (void)store_.forget_spooled(p.perch);
      } else if (p.never_ran && (pid || fs::exists(info_json_path(*id), ec))) {
        (void)store_.spooled_perch_ran(p.perch);
      }
    }
  }

  // The registry, kept open across messages; null while it cannot be opened, and each delivery
  // then opens its own.
  RegistryReader* open_registry_once() {
    if (!registry_) {
      auto opened = RegistryReader::open(rookery_);
      if (!opened) return nullptr;
      registry_.emplace(std::move(*opened));
    }
    return &*registry_;
  }

  // Leaves `m` on the server for a later offer after a growing pause; its last offer sets it
  // aside instead.
  Offer offer_later(IncomingMessage& m, const std::string& why) {
    const int64_t offers = m.deliveries();
    if (offers >= MAX_OFFERS) {
      return set_aside(m, why + " (offered " + std::to_string(offers) + " times)");
    }
    limiter_.say("later", why + "; it stays on the server");
    m.nak(backoff(offers, FIRST_REOFFER, LAST_REOFFER));
    return Offer::later;
  }

  // Keeps `m` among the dead letters; if even that fails it stays on the server.
  Offer set_aside(IncomingMessage& m, const std::string& why) {
    const std::string id = m.msg_id(), subject = m.subject();
    if (Status s = store_.set_aside({id, subject, m.payload(), why, unix_now_secs()}); !s) {
      limiter_.say("store", "cannot set a message aside (" + s.error().message +
                                "); it stays on the server");
      m.nak(LAST_REOFFER);
      return Offer::later;
    }
    limiter_.say("dead", "set a message on " + m.subject() + " aside: " + why +
                             " ('rook bridge status' lists it)");
    return Offer::done;
  }

  // ---- Periodic duties -------------------------------------------------------------------

  void refresh_presence() {
    if (steady_clock::now() < next_presence_) return;
    next_presence_ = steady_clock::now() + PRESENCE_REFRESH;
    prune_spooled();
    if (Status s = link_->put_presence(settings_.machine, presence_value(identity_)); !s) {
      limiter_.say("presence", "cannot publish this machine's perches: " + s.error().message);
    }
  }

  void prune_handed() {
    if (steady_clock::now() < next_prune_) return;
    next_prune_ = steady_clock::now() + HANDED_PRUNE_EVERY;
    if (Status s = store_.forget_handed_before(unix_now_secs() - HANDED_KEEP.count()); !s) {
      limiter_.say("store", "cannot forget old handed-over ids: " + s.error().message);
    }
  }

  struct Retry {
    int64_t attempts = 0;
    steady_clock::time_point at{};
  };

  BridgeSettings settings_;
  BridgeStore store_;
  const std::string identity_;
  const std::atomic<bool>& stop_;
  const Home home_;
  const fs::path rookery_;
  // The records of the messages this bridge stores for perches that are not listening.
  JournalWriter journal_;
  const WaitingBounds waiting_;
  std::unique_ptr<NatsLink> link_;
  std::optional<RegistryReader> registry_;
  std::optional<std::string> refusal_;
  std::string last_problem_;
  StatusLimiter limiter_;
  std::map<std::string, Retry> retries_;  // by subject
  milliseconds retry_pause_ = RETRY_PAUSE;
  LinkReport report_;
  steady_clock::time_point outbox_held_until_{};
  steady_clock::time_point next_presence_{};
  steady_clock::time_point next_prune_{};
};

// Publishes what this home's sends hand over through the relay (relay.h), on a connection of its
// own, so that a send waits neither for the bridge's fetch nor for a connection of its own. A
// request it cannot settle as the send itself would (no connection up, an outbox that fails) gets
// no answer, and the send goes its own way. Runs on a thread of its own until `stop` or `done`.
class RelayService {
 public:
  RelayService(BridgeSettings settings, const std::atomic<bool>& stop,
               const std::atomic<bool>& done)
      : settings_(std::move(settings)), stop_(stop), done_(done) {}

  void run() {
    auto listener = RelayListener::open();
    auto store =
        listener ? BridgeStore::open(bridge_store_path()) : Result<BridgeStore>(listener.error());
    Status opened =
        store ? write_relay_door(bridge_relay_path(),
                                 RelayDoor{current_pid(), listener->address(), listener->token(),
                                           settings_.server, settings_.machine})
              : Status(store.error());
    if (!opened) {
      status_line("cannot open the door for this home's senders (" + opened.error().message +
                  "); each send connects to the server itself");
      return;
    }
    store_.emplace(std::move(*store));
    const RelayListener::Handler handle = [this](const RelayRequest& r,
                                                 const std::function<bool()>& withdrawn) {
      return relay(r, withdrawn);
    };
    while (!stop_.load() && !done_.load()) {
      keep_link();
      listener->serve_one(RELAY_SERVE_WAIT_MS, handle);
    }
  }

 private:
  // A link that connects in the background, so that serving never waits for the server. One
  // the server refused for good (libnats gives up) is made again after a pause, a minute when
  // the refusal stays until someone mends it.
  void keep_link() {
    if (link_ && !link_->closed()) return;
    const auto now = steady_clock::now();
    if (link_) {
      const std::optional<Error> why = link_->last_error();
      next_connect_ = now + (why && is_lasting_link_failure(*why) ? LASTING_RETRY : RETRY_PAUSE);
      link_.reset();
    }
    if (now < next_connect_) return;
    next_connect_ = now + RETRY_PAUSE;
    auto link = NatsLink::connect(settings_, NatsLink::Mode::kBackground, RELAY_PUBLISH_WAIT);
    if (link) {
      link_ = std::make_unique<NatsLink>(std::move(*link));
    } else if (is_lasting_link_failure(link.error())) {
      next_connect_ = now + LASTING_RETRY;
    }
  }

  std::optional<RelayAnswer> relay(const RelayRequest& r, const std::function<bool()>& withdrawn) {
    // Only what `rook send` itself sends: anything else its sender must send its own way.
    std::string storage;
    const bool route_line = r.payload.find('\n') != std::string::npos;
    auto wire = route_line ? decode_view(r.payload, storage) : std::nullopt;
    if (!wire || r.payload.size() > RELAY_MAX_PAYLOAD || !is_valid_perch_id(wire->to) ||
        (!wire->from.empty() && !is_valid_perch_id(wire->from)) ||
        message_size_problem(wire->from, wire->body, settings_.machine)) {
      return std::nullopt;
    }
    if (!link_ || !link_->connected()) return std::nullopt;
    const OutboxEntry entry{0, r.msg_id, message_subject(r.to_machine, settings_.machine),
                            r.payload, unix_now_secs()};
    // Behind messages for the same machine still in the outbox, this one waits its turn.
    auto waiting = store_->outbox_count(entry.subject);
    if (!waiting) return std::nullopt;
    if (*waiting > 0) {
      return keep(entry, RelayAnswer{RelayVerdict::queued, "", *waiting}, withdrawn);
    }
    if (withdrawn()) return std::nullopt;
    Status sent = link_->publish(entry.subject, entry.msg_id, entry.payload);
    if (sent) return RelayAnswer{RelayVerdict::sent, "", 0};
    if (is_final_publish_failure(sent.error())) {
      return RelayAnswer{RelayVerdict::refused, sent.error().message, 0};
    }
    return keep(entry, RelayAnswer{RelayVerdict::stored, sent.error().message, 0}, withdrawn);
  }

  // Puts `entry` in the outbox and answers `answer`; no answer when the sender has taken the
  // message back or the outbox refused it.
  std::optional<RelayAnswer> keep(const OutboxEntry& entry, RelayAnswer answer,
                                  const std::function<bool()>& withdrawn) {
    if (withdrawn() || !store_->outbox_add(entry)) return std::nullopt;
    return answer;
  }

  const BridgeSettings settings_;
  const std::atomic<bool>& stop_;
  const std::atomic<bool>& done_;
  std::optional<BridgeStore> store_;
  std::unique_ptr<NatsLink> link_;
  steady_clock::time_point next_connect_{};
};

// What the bridge's thread leaves for the one that waits on it.
struct BridgeOutcome {
  std::atomic<bool> finished{false};
  std::atomic<bool> relay_finished{false};
  std::optional<std::string> refusal;
};

}  // namespace

bool bridge_built() { return true; }

Status run_bridge(BridgeSettings settings) {
  // The copies of a large message go back to the system once it is handed on, wherever they
  // were made, so that the bridge never keeps the largest message's worth for later.
  return_large_allocations(LARGE_ALLOCATION);
  auto failed = [](std::string why) { return Error{ErrorKind::other, std::move(why)}; };
  const fs::path pid_file = bridge_pid_path();
  if (auto other = live_bridge_pid()) {
    return failed("a bridge already runs for this home (pid " + std::to_string(*other) + ")");
  }
  if (Status s = write_whole_file(pid_file, std::to_string(current_pid()) + "\n"); !s) {
    return failed("cannot write " + path_text(pid_file) + ": " + s.error().message);
  }
  if (Status s = save_settings(settings, bridge_settings_path()); !s) {
    return failed("cannot record the settings: " + s.error().message);
  }
  auto store = BridgeStore::open(bridge_store_path());
  if (!store) {
    return failed("cannot open " + path_text(bridge_store_path()) + ": " + store.error().message);
  }
  auto identity = bridge_identity();
  if (!identity) {
    return failed("cannot record this home's bridge identity: " + identity.error().message);
  }
  settings.token = get_env(ENV_NATS_TOKEN).value_or("");  // never recorded

  auto stop = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_hook(stop);
  auto outcome = std::make_shared<BridgeOutcome>();
  auto relay = std::make_shared<RelayService>(settings, *stop, outcome->finished);
  auto bridge =
      std::make_shared<Bridge>(std::move(settings), std::move(*store), std::move(*identity), *stop);
  std::thread worker([bridge, outcome, stop] {
    try {
      outcome->refusal = bridge->run();
    } catch (const std::exception& e) {
      // Nothing leaves the worker's top: the bridge ends, the failure said.
      outcome->refusal = std::string("stopped by an unexpected failure: ") + e.what();
    }
    outcome->finished.store(true);
  });
  std::thread relay_thread([relay, outcome] {
    try {
      relay->run();
    } catch (const std::exception& e) {
      // Senders go their own way without it.
      status_line(std::string("the door for senders stopped by an unexpected failure: ") +
                  e.what());
    }
    outcome->relay_finished.store(true);
  });
  auto all_finished = [&outcome] {
    return outcome->finished.load() && outcome->relay_finished.load();
  };
  while (!outcome->finished.load() && !stop->load()) std::this_thread::sleep_for(50ms);
  // A link inside a long call to a server that has gone must not keep an interrupted bridge.
  const auto deadline = steady_clock::now() + STOP_WITHIN;
  while (!all_finished() && steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const bool finished = all_finished();
  if (!live_bridge_pid()) {
    remove_quietly(bridge_relay_path());
    remove_quietly(bridge_link_path());
    remove_quietly(pid_file);
  }
  if (!finished) {
    status_line("stopped");
    // The threads still hold their links; nothing of ours waits to be written, and a sender
    // still waiting on the relay sends its message itself.
    std::_Exit(0);
  }
  worker.join();
  relay_thread.join();
  if (outcome->refusal) return failed(*outcome->refusal);
  status_line("stopped");
  return Ok{};
}

}  // namespace kiv
