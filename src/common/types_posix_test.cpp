// The host's ancestor lookup over the real process table: programs started under a name of our
// choosing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/types.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::BackgroundProgram;
using testing_support::TempDir;
using testing_support::wait_until;

std::optional<ProcessEntry> entry_of(const std::vector<ProcessEntry>& table, uint32_t pid) {
  for (const ProcessEntry& e : table) {
    if (e.pid == pid) return e;
  }
  return std::nullopt;
}

// A host whose name is longer than the kernel's 15-byte process name starts a shell, which
// starts a child: the walk from the child must find the host by its whole executable name.
TEST(ClaudeAncestorPosixTest, SnapshotNamesTheWholeExecutableAndTheWalkFindsTheHost) {
  TempDir dir;
  const fs::path host = dir.path() / "agent-host-runner-claude";
  fs::copy_file("/bin/sh", host);
  // "; :" keeps the shell from replacing itself with its last command.
  BackgroundProgram run({host.string(), "-c", "sleep 60; :"});
  const auto host_pid = static_cast<uint32_t>(run.pid());

  std::vector<ProcessEntry> table;
  std::optional<ProcessEntry> child;
  // Until the child has become sleep: just forked, it still bears the host's name.
  ASSERT_TRUE(wait_until([&] {
    table = process_snapshot().value_or(std::vector<ProcessEntry>{});
    for (const ProcessEntry& e : table) {
      if (e.parent_pid == host_pid) child = e;
    }
    return child.has_value() && child->exe_name == "sleep";
  }));
  std::optional<ProcessEntry> host_entry = entry_of(table, host_pid);
  ASSERT_TRUE(host_entry);
  EXPECT_EQ(host_entry->exe_name, "agent-host-runner-claude");
  EXPECT_EQ(find_claude_ancestor_in(table, child->pid), host_pid);
}

}  // namespace
}  // namespace kiv
