#include "common/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "common/registry.h"
#include "common/rookery.h"
#include "common/types.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;
using testing_support::TempHome;

// A perch whose loop is `loop` and whose host, as the loop's record names it, is `host`.
void listen_as(const PerchId& id, uint32_t loop, std::optional<uint32_t> host) {
  std::filesystem::create_directories(perch_dir(id));
  ASSERT_TRUE(register_agent(id, SocketAddress{"127.0.0.1", 9}, rookery_dir()).ok());
  auto db = open_registry(rookery_dir());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("UPDATE agents SET pid = " + std::to_string(loop)).ok());
  write_info_json(
      build_info_record(id, "listen", loop, "s", PerchState::listener, host, std::nullopt),
      info_json_path(id));
}

// This test process stands for the loop, its parent for the host: a claim holds for the loop
// itself and whoever descends from it or from the host, and for nobody once the host is PID 1
// or the perch has no live loop.
TEST(SenderVouched, TheLoopAndItsHostVouchAndNobodyElse) {
  TempHome h;
  const uint32_t self = current_pid();
  const std::vector<ProcessEntry> line = process_lineage(self, 8);
  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line[0].pid, self);
  EXPECT_EQ(line[1].pid, line[0].parent_pid);
  const uint32_t parent = line[1].pid;

  listen_as(perch("a"), self, parent);
  EXPECT_EQ(sender_voucher(rookery_dir(), perch("a"), self), Voucher::loop);
  // The host's own process speaks for the perch it started, unless it is a session manager.
  EXPECT_EQ(sender_voucher(rookery_dir(), perch("a"), parent),
            parent > 1 && !is_session_manager(line[1].exe_name) ? Voucher::host : Voucher::none);
  EXPECT_FALSE(sender_vouched(rookery_dir(), perch("b"), self)) << "no loop";

  // The loop is someone else (our parent), recorded with PID 1 as its host: only the loop's
  // own line vouches, which includes us as its child.
  listen_as(perch("c"), parent, 1);
  EXPECT_TRUE(sender_vouched(rookery_dir(), perch("c"), self));
  // A loop with a host that is not its ancestor (an id handed out again) has no host at all.
  listen_as(perch("d"), self, 4194305);
  EXPECT_FALSE(sender_vouched(rookery_dir(), perch("d"), parent));
}

TEST(SenderVouched, SessionManagersAreKnownByTheirNames) {
  for (const char* name : {"systemd", "init", "sshd", "tmux", "explorer.exe", "Explorer.EXE"}) {
    EXPECT_TRUE(is_session_manager(name)) << name;
  }
  for (const char* name : {"bash", "claude", "node", "rook", "sh", "python3"}) {
    EXPECT_FALSE(is_session_manager(name)) << name;
  }
}

}  // namespace
}  // namespace kiv
