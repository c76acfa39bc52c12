// Direct delivery against its floor: `deliver` to a bound listener followed by that listener's
// `receive`, beside a raw loopback connect, write, accept and read of the same frame. Compare
// the medians; and the event block that a received frame becomes, for a plain body and for one
// escaped throughout.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>

#include "base/text.h"
#include "common/deliver.h"
#include "common/listener.h"
#include "common/protocol.h"
#include "platform/platform.h"
#include "rook/render.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using namespace kiv;

const PerchId PERCH = *PerchId::parse("bench-perch");

const std::string BODY = "status: done; see notes/handoff.md for the summary";
const std::string REPLY_TO = "bench-sender";
// Markup, line breaks, controls, a line separator and text beyond ASCII, all through.
const std::string ESCAPED_BODY =
    "<b>status</b> & \"done\"\r\nsee notes/handoff.md\x1b[0m \xe2\x80\xa8 \xc3\xa9t\xc3\xa9 "
    "\xe2\x9c\x93";

// A private home for the run, removed at the end.
struct BenchHome {
  std::filesystem::path dir = temp_dir() / ("kiv-transport-bench-" + std::to_string(current_pid()));
  BenchHome() {
    std::filesystem::create_directories(dir);
    set_env("KIV_HOME", path_text(dir / "kiv"));
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_DeliverThenReceive(benchmark::State& state) {
  BenchHome home;
  auto listener = PerchListener::bind(PERCH, 500ms);
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return;
  }
  // `deliver` waits for the listener's close, so it runs on a worker of its own.
  std::binary_semaphore go(0), done(0);
  bool stop = false;
  std::thread sender([&] {
    for (;;) {
      go.acquire();
      if (stop) return;
      (void)deliver(PERCH, REPLY_TO, BODY);
      done.release();
    }
  });
  const std::string expected = compose_payload(REPLY_TO, BODY);
  for (auto _ : state) {
    go.release();
    std::optional<std::string> got;
    while (!got) got = listener->receive(steady_clock::now() + 5s);
    done.acquire();
    if (*got != expected) state.SkipWithError("wrong payload");
  }
  stop = true;
  go.release();
  sender.join();
}

void BM_RawLoopbackFrame(benchmark::State& state) {
  auto server = listen_tcp({"127.0.0.1", 0}, 128);
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  const SocketAddress addr = local_address(*server).value();
  for (auto _ : state) {
    auto client = connect_tcp(addr, 2s);
    SocketStream out(*client, std::nullopt);
    if (!write_message(out, REPLY_TO, BODY)) state.SkipWithError("write failed");
    if (!wait_readable(*server, 5000).value_or(false)) state.SkipWithError("no connection");
    auto conn = accept_connection(*server);
    SocketStream in(*conn, std::nullopt);
    auto got = read_message(in);
    benchmark::DoNotOptimize(got);
  }
}

void BM_EventBlock(benchmark::State& state) {
  const std::string& body = state.range(0) == 0 ? BODY : ESCAPED_BODY;
  for (auto _ : state)
    benchmark::DoNotOptimize(event_block("bench-perch", REPLY_TO, body, Route::direct));
}

BENCHMARK(BM_DeliverThenReceive)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawLoopbackFrame)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_EventBlock)
    ->ArgName("escaped")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
