#include "rook/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "common/rookery.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The whole trampoline between two real processes: a profile whose plugin list names a second
// copy of the messenger, a poll that hands its perch to that copy, and the child's ending
// coming back as the parent's exit code.
TEST(HandoffEndToEnd, ParentRunsTheInstalledCopyAndExitsWithItsCode) {
  TempHome home;
  TempDir profile;
  const fs::path install = profile.path() / "plugin" / "bin";
  fs::create_directories(install);
  fs::copy_file(utf8_path(KIV_ROOK_EXE), install / messenger_exe_name());
  fs::create_directories(profile.path() / ".claude" / "plugins");
  write_file(profile.path() / ".claude" / "plugins" / "installed_plugins.json",
             R"({"plugins":{"kiv@tessel":[{"installPath":)" +
                 nlohmann::json(path_text(install)).dump() + "}]}}");
  const std::string perch = "hand-" + std::to_string(current_pid());
  const fs::path info = home.home() / "rookery" / perch / "info.json";
  const fs::path ready = home.home() / "rookery" / perch / "ready";

  // The parent records the mode it was given; the child is started with "listen". Once the
  // child has written its record, removing the ready file ends it.
  std::atomic<bool> child_seen{false};
  std::thread stopper([&] {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      auto doc = nlohmann::json::parse(read_file(info), nullptr, false);
      if (!doc.is_discarded() && doc.is_object() && doc.value("mode", "") == "listen") {
        child_seen = true;
        std::error_code ec;
        fs::remove(ready, ec);
        return;
      }
    }
  });
  auto run = run_program({KIV_ROOK_EXE, "poll", perch, "trampoline", "--force", "--live"},
                         {{"USERPROFILE", path_text(profile.path())}}, 90);
  stopper.join();

  EXPECT_TRUE(child_seen);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(count_of(run.err, "READY:" + perch + " "), 2u) << run.err;
  EXPECT_NE(
      run.err.find("HANDOFF:" + perch + " target=" + path_text(install / messenger_exe_name())),
      std::string::npos)
      << run.err;
  // The child wrote to the parent's standard error, and ended first.
  EXPECT_NE(run.err.find("TERMINATED:" + perch), std::string::npos) << run.err;
  EXPECT_LT(run.err.find("HANDOFF:"), run.err.find("TERMINATED:")) << run.err;
  auto doc = nlohmann::json::parse(read_file(info), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["state"], "live");
}

}  // namespace
}  // namespace kiv
