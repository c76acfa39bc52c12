// What an agent's host waits for through `rook mcp`, measured against the real programs:
//   bench_mcp <rook> [count]
// prints "name value" lines:
//   mcp_send_ms_*   a `send` tool call to a perch whose `rook poll` runs, from writing the
//                   request to the perch's event block (beside rook_send_ms_*, a `rook send`
//                   process to the same block, taken in turn);
//   mcp_wake_ms_*   a `wait` tool call that sleeps, from the start of a send to the session's
//                   perch to the tool's result.
// POSIX only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/deliver.h"

namespace {

using kiv::bench::Clock;
using kiv::bench::ms_between;
using kiv::bench::Steady;
using namespace std::chrono_literals;

// A `rook mcp` child: requests on its standard input, its answers watched line by line.
class McpChild {
 public:
  McpChild(const std::string& rook, const std::string& perch) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(rook.c_str(), rook.c_str(), "mcp", "--perch", perch.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    lines_.emplace(out[0]);
    request(
        "initialize",
        R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
    lines_->wait_for("\"id\":1,");
  }
  ~McpChild() {
    ::close(to_);  // the session ends when its input does
    int status = 0;
    ::waitpid(pid_, &status, 0);
    lines_.reset();
  }

  // Writes a request and returns its id.
  int request(const std::string& method, const std::string& params) {
    const int id = next_id_++;
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
                             method + R"(","params":)" + params + "}\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    return id;
  }
  int call(const std::string& tool, const std::string& arguments) {
    return request("tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
  }
  Clock::time_point answer(int id) {
    return lines_->wait_for("\"id\":" + std::to_string(id) + ",");
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int next_id_ = 1;
  std::optional<kiv::bench::LineWatcher> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <rook> [count]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string rook = argv[1];
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  kiv::bench::Home home;
  {
    kiv::bench::Poller poller(rook, 500, *kiv::PerchId::parse("target"));
    poller.address();
    McpChild session(rook, "bench");
    std::vector<double> mcp, cli;
    for (int i = 0; i < count; ++i) {
      const std::string a = "mcp-" + std::to_string(i), b = "cli-" + std::to_string(i);
      auto start = Clock::now();
      session.call("send", R"({"to":"target","body":")" + a + R"("})");
      if (auto at = poller.wait_for(">" + a + "</EVENT>", Steady::now() + 10s)) {
        mcp.push_back(ms_between(start, *at));
      }
      start = Clock::now();
      kiv::bench::reap_within(kiv::bench::spawn({rook, "send", "target", b, "--from", "bench"}, -1),
                              10s);
      if (auto at = poller.wait_for(">" + b + "</EVENT>", Steady::now() + 10s)) {
        cli.push_back(ms_between(start, *at));
      }
    }
    if (!mcp.empty()) kiv::bench::put_spread("mcp_send_ms", mcp);
    if (!cli.empty()) kiv::bench::put_spread("rook_send_ms", cli);
    kiv::bench::put("mcp_send_missed", count - static_cast<double>(mcp.size()));
  }
  {
    McpChild session(rook, "sleeper");
    const kiv::PerchId sleeper = *kiv::PerchId::parse("sleeper");
    std::vector<double> wake;
    for (int i = 0; i < count; ++i) {
      const int id = session.call("wait", R"({"timeout":30})");
      // The call is asleep by then: a benchmark may pause, a test would wait on a condition.
      std::this_thread::sleep_for(50ms);
      const auto start = Clock::now();
      (void)kiv::deliver(sleeper, "bench", "wake-" + std::to_string(i));
      wake.push_back(ms_between(start, session.answer(id)));
    }
    kiv::bench::put_spread("mcp_wake_ms", wake);
  }
  return 0;
}
