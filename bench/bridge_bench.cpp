// Measures perches on two machines through one local NATS server, each machine a home with its
// own bridge, beside the same client library used raw on the same server:
//  - baseline: a raw publish-then-consume loop (msgs/s), one message's publish -> fetch round
//    trip, and a backlog of BACKLOG published, then pulled and acknowledged;
//  - latency: `rook send b` on m2 -> the event block of `rook poll b` on m2 (local), and, in
//    turn with it, `rook send b@m2` on m1 -> the same event block, handed to m1's running
//    bridge; and the same with m1's bridge stopped (the process publishes itself);
//  - backlog: BACKLOG messages waiting on the server while m2's bridge is down, from its start
//    to the last event block;
//  - outbox: BACKLOG messages in m1's outbox, through m1's bridge, the server and m2's bridge;
//  - throughput: sends in this process for m1 (handed to m1's bridge) -> event blocks on m2;
//  - dead letters: MALFORMED messages m2's bridge sets aside, then one for b, to its block;
//  - memory: the peak resident size of a bridge started afresh, for LARGEST messages of 16 MiB
//    each way they can come: m2's into a spool, to a live perch, set aside, in the older payload
//    form, with a route line nested as deep as it can be; m1's from its outbox.
// Usage: bench_bridge <path to rook> [messages] [sends]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bridge/nats_link.h"
#include "bridge/remote_send.h"
#include "bridge/settings.h"
#include "bridge/store.h"
#include "bridge/wire.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using namespace kiv::bench;
using namespace std::chrono_literals;

namespace {

const char* const NATS_SERVER = "/usr/sbin/nats-server";

void use_home(const fs::path& root) {
  kiv::set_env("KIV_HOME", (root / "kiv").string());
  kiv::set_env("USERPROFILE", root.string());
  kiv::set_env("HOME", root.string());
}

kiv::NatsLink connect(const std::string& url) {
  kiv::BridgeSettings s;
  s.server = url;
  for (int i = 0; i < 100; ++i) {
    auto link = kiv::NatsLink::connect(s, kiv::NatsLink::Mode::kOneShot, 5000ms);
    if (link) return std::move(*link);
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "no server at %s\n", url.c_str());
  std::exit(1);
}

void rate(const char* what, int n, Clock::time_point from, Clock::time_point to) {
  std::printf("%-34s n=%d  %.0f msgs/s\n", what, n, n / (ms_between(from, to) / 1000.0));
}

constexpr int BACKLOG = 300;

// The raw figures; returns the backlog's milliseconds.
double baseline(const std::string& url, int messages, int rounds) {
  kiv::NatsLink link = connect(url);
  if (!link.ensure_stream("rawbench", kiv::StreamLimits{}) || !link.subscribe("rawbench"))
    std::exit(1);
  const std::string subject = kiv::message_subject("rawbench", "rawsource");
  auto consume = [&](int n) {
    for (int got = 0; got < n;) {
      auto batch = link.fetch(256, 5000ms);
      if (!batch || batch->empty()) std::exit(1);
      for (auto& m : *batch) (void)m.ack();
      got += static_cast<int>(batch->size());
    }
  };
  auto publish = [&](const std::string& body) {
    if (!link.publish(subject, kiv::new_message_id(), body)) std::exit(1);
  };
  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) publish("raw " + std::to_string(i));
  consume(messages);
  rate("baseline publish+consume", messages, start, Clock::now());
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    publish("ping");
    consume(1);
    ms.push_back(ms_between(t0, Clock::now()));
  }
  report("baseline publish -> fetch", ms);
  start = Clock::now();
  for (int i = 0; i < BACKLOG; ++i) publish("backlog " + std::to_string(i));
  consume(BACKLOG);
  const double backlog_ms = ms_between(start, Clock::now());
  std::printf("%-34s n=%d  %.0f ms\n", "baseline publish+pull+ack", BACKLOG, backlog_ms);
  return backlog_ms;
}

// One kind of send whose latency is measured: `rook send <to>` in `home`.
struct SendKind {
  const char* what;
  fs::path home;
  std::string to;
  std::vector<double> ms;
};

// Milliseconds from starting each send to its event block, `sends` of each kind taken in turn,
// so that every kind meets the same load on the machine; reports each, returns the medians.
std::vector<double> send_latencies(const std::string& rook, int sends, LineWatcher& lines,
                                   std::vector<SendKind> kinds) {
  static int sent = 0;
  for (int i = 0; i < sends; ++i) {
    for (SendKind& k : kinds) {
      use_home(k.home);
      const std::string body = "latency-" + std::to_string(++sent);
      auto start = Clock::now();
      pid_t sender = spawn({rook, "send", k.to, body, "--from", "a"}, -1);
      auto arrived = lines.wait_for(">" + body + "</EVENT>");
      reap(sender);
      k.ms.push_back(ms_between(start, arrived));
    }
  }
  std::vector<double> medians;
  for (SendKind& k : kinds) {
    report(k.what, k.ms);
    std::sort(k.ms.begin(), k.ms.end());
    medians.push_back(k.ms[k.ms.size() / 2]);
  }
  return medians;
}

// The peak resident size of `pid` (VmHWM), in MiB.
double peak_rss_mib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  double kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib / 1024.0;
}

// Waits (at most 2 minutes) until `perch` of the home in use holds `body` from a@m1.
void wait_in_spool(const std::string& perch, const std::string& body) {
  for (int i = 0; i < 12000; ++i) {
    if (kiv::count_messages_with_body(*kiv::PerchId::parse(perch), kiv::rookery_dir(), "a@m1", body)
            .value_or(0) > 0)
      return;
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "%s never reached %s\n", body.c_str(), perch.c_str());
  std::exit(1);
}

void goal(const char* what, double kiv, double base, double bound) {
  std::printf("goal: %s %.1f ms <= %.1fx %.1f ms (%s)\n", what, kiv, bound, base,
              kiv <= bound * base ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rook> [messages] [sends]\n", argv[0]);
    return 2;
  }
  const std::string rook = argv[1];
  const int messages = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int sends = argc > 3 ? std::atoi(argv[3]) : 30;

  char tmpl[] = "/tmp/kiv-bridge-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  uint16_t port = 0;
  {
    auto s = kiv::listen_tcp({"127.0.0.1", 0}, 1);
    if (!s) return 1;
    port = kiv::local_address(*s)->port;
  }
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  // A server that takes the largest messages, as a deployment's configuration would.
  const fs::path conf = root / "nats.conf";
  {
    std::FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "listen: 127.0.0.1:%u\nmax_payload: %zu\njetstream { store_dir: \"%s\" }\n",
                 port, kiv::MAX_PAYLOAD_BYTES + kiv::MAX_HEADER_BYTES, (root / "nats").c_str());
    std::fclose(f);
  }
  pid_t server = spawn({NATS_SERVER, "-c", conf.string()}, -1);
  const double raw_backlog_ms = baseline(url, messages, sends);

  auto start_bridge = [&](const char* machine) {
    use_home(root / machine);
    return spawn({rook, "bridge", "--server", url, "--machine", machine}, -1);
  };
  auto stop = [](pid_t pid) {
    ::kill(pid, SIGTERM);
    reap(pid);
  };
  pid_t bridge1 = start_bridge("m1");
  pid_t bridge2 = start_bridge("m2");
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  pid_t poller = spawn({rook, "poll", "b", "--force", "--interval-ms", "500"}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  LineWatcher lines(pipe_fds[0]);
  std::this_thread::sleep_for(2s);  // bridges connected, listener bound

  const auto medians = send_latencies(rook, sends, lines,
                                      {{"rook send b -> event block", root / "m2", "b", {}},
                                       {"rook send b@m2 -> event block", root / "m1", "b@m2", {}}});
  const double local_ms = medians[0], remote_ms = medians[1];

  // A backlog on the server for m2, taken when its bridge starts.
  stop(bridge2);
  use_home(root / "m1");
  for (int i = 0; i < BACKLOG; ++i) {
    if (!kiv::send_remote({"b", "m2"}, "a", "backlog-" + std::to_string(i))) return 1;
  }
  auto start = Clock::now();
  bridge2 = start_bridge("m2");
  const double backlog_ms =
      ms_between(start, lines.wait_for(">backlog-" + std::to_string(BACKLOG - 1) + "</EVENT>"));
  std::printf("%-34s n=%d  %.0f ms\n", "backlog taken by m2's bridge", BACKLOG, backlog_ms);

  // m1's outbox, forwarded by m1's bridge when it starts.
  stop(bridge1);
  send_latencies(rook, sends, lines,
                 {{"  the same, m1's bridge stopped", root / "m1", "b@m2", {}}});
  {
    use_home(root / "m1");
    auto store = kiv::BridgeStore::open(kiv::bridge_store_path());
    if (!store) return 1;
    for (int i = 0; i < BACKLOG; ++i) {
      const kiv::WireMessage m{"b", "a", "outbox-" + std::to_string(i)};
      if (!store->outbox_add({0, kiv::new_message_id(), kiv::message_subject("m2", "m1"),
                              kiv::encode_message(m), kiv::unix_now_secs()})) {
        return 1;
      }
    }
  }
  start = Clock::now();
  bridge1 = start_bridge("m1");
  rate("m1 outbox -> both bridges -> blocks", BACKLOG, start,
       lines.wait_for(">outbox-" + std::to_string(BACKLOG - 1) + "</EVENT>"));

  use_home(root / "m1");
  {
    // Sends behind a non-empty outbox would wait their turn in it.
    auto store = kiv::BridgeStore::open(kiv::bridge_store_path());
    for (int i = 0; i < 6000 && store && store->outbox_count().value_or(1) > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    if (!kiv::send_remote({"b", "m2"}, "a", "burst-" + std::to_string(i))) return 1;
  }
  auto last = lines.wait_for(">burst-" + std::to_string(messages - 1) + "</EVENT>");
  rate("in-process sends -> both bridges", messages, start, last);

  // Messages m2's bridge must set aside, then one for b: what the dead letters cost the
  // message behind them.
  {
    constexpr int MALFORMED = 500;
    kiv::NatsLink flooder = connect(url);
    const std::string to_m2 = kiv::message_subject("m2", "m1");
    const std::string junk(4096, 'j');
    start = Clock::now();
    for (int i = 0; i < MALFORMED; ++i) {
      if (!flooder.publish(to_m2, kiv::new_message_id(), "not a message " + junk)) return 1;
    }
    if (!flooder.publish(to_m2, kiv::new_message_id(),
                         kiv::encode_message({"b", "a", "behind-the-malformed"}))) {
      return 1;
    }
    const double behind_ms = ms_between(start, lines.wait_for(">behind-the-malformed</EVENT>"));
    std::printf("%-34s n=%d  %.0f ms\n", "set aside, then one -> block", MALFORMED, behind_ms);
  }

  goal("backlog of 300", backlog_ms, raw_backlog_ms, 2.0);
  goal("rook send b@m2 median", remote_ms, local_ms, 1.5);

  // The largest messages: what a bridge started afresh holds at its peak, each way they come.
  // Each flood ends with a small message for c, handed over once all before it are.
  constexpr int LARGEST = 12;
  const std::string large(kiv::MAX_MESSAGE_BYTES - 64, 'L');
  const std::string subject = kiv::message_subject("m2", "m1");
  kiv::NatsLink raw = connect(url);
  int floods = 0;
  auto flood = [&](const std::string& payload) {
    for (int i = 0; i < LARGEST; ++i) {
      if (!raw.publish(subject, kiv::new_message_id(), payload)) std::exit(1);
    }
    const std::string last = "after-flood-" + std::to_string(++floods);
    if (!raw.publish(subject, kiv::new_message_id(), kiv::encode_message({"c", "a", last}))) {
      std::exit(1);
    }
    use_home(root / "m2");
    wait_in_spool("c", last);
  };
  auto peak = [&](const char* what, pid_t pid) {
    std::printf("%-34s n=%d of 16 MiB  %.1f MiB (goal <= 64 MiB)\n", what, LARGEST,
                peak_rss_mib(pid));
  };
  use_home(root / "m2");
  const int devnull = ::open("/dev/null", O_WRONLY);
  pid_t live = spawn({rook, "poll", "d", "--force", "--interval-ms", "500"}, devnull);
  for (int i = 0; i < 1000 && !kiv::lookup_address(*kiv::PerchId::parse("d"), kiv::rookery_dir());
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string older = R"({"to":"c","from":"a","from_machine":"m1","body":")" +
                            std::string(kiv::MAX_MESSAGE_BYTES - 4096, 'O') + R"("})";
  const struct {
    const char* what;
    std::string payload;
  } ways[] = {
      {"m2's bridge peak RSS: spooled", kiv::encode_message({"c", "a", large})},
      {"m2's bridge peak RSS: live perch", kiv::encode_message({"d", "a", large})},
      {"m2's bridge peak RSS: set aside", kiv::encode_message({"../c", "a", large})},
      {"m2's bridge peak RSS: older form", older},
      // A route line nested as deep as a message's size allows.
      {"m2's bridge peak RSS: nested route", std::string(kiv::MAX_MESSAGE_BYTES / 2, '[') +
                                                 std::string(kiv::MAX_MESSAGE_BYTES / 2 - 64, ']') +
                                                 "\nbody"},
  };
  for (const auto& way : ways) {
    stop(bridge2);
    bridge2 = start_bridge("m2");
    flood(way.payload);
    peak(way.what, bridge2);
  }
  // m1's outbox full of them, forwarded by m1's bridge when it starts.
  stop(bridge1);
  {
    use_home(root / "m1");
    auto store = kiv::BridgeStore::open(kiv::bridge_store_path());
    if (!store) return 1;
    for (int i = 0; i <= LARGEST; ++i) {
      const std::string body = i < LARGEST ? large : "after-outbox";
      if (!store->outbox_add({0, kiv::new_message_id(), subject,
                              kiv::encode_message({"c", "a", body}), kiv::unix_now_secs()})) {
        return 1;
      }
    }
  }
  bridge1 = start_bridge("m1");
  use_home(root / "m2");
  wait_in_spool("c", "after-outbox");
  peak("m1's bridge peak RSS: its outbox", bridge1);

  for (pid_t pid : {live, poller, bridge1, bridge2, server}) {
    ::kill(pid, SIGTERM);
    reap(pid);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
