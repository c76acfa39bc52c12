// The platform seam itself, on whichever system the build targets.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

TEST(PlatformEnvTest, SetReadListAndRemove) {
  const std::string name = "KIV_PLATFORM_TEST_" + std::to_string(current_pid());
  ScopedEnv restore(name, std::nullopt);
  EXPECT_EQ(get_env(name), std::nullopt);
  ASSERT_TRUE(set_env(name, "caf\xC3\xA9 = \xF0\x9F\x90\xA6"));
  EXPECT_EQ(get_env(name), "caf\xC3\xA9 = \xF0\x9F\x90\xA6");
  ASSERT_TRUE(set_env(name, ""));
  EXPECT_EQ(get_env(name), "");
  auto listed = list_env();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), std::make_pair(name, std::string())), 1);
  // Windows keeps per-drive directories as "=C:" entries; they are not variables.
  for (const auto& [n, v] : listed) EXPECT_FALSE(n.empty() || n[0] == '=') << n << "=" << v;
  EXPECT_TRUE(unset_env(name));
  EXPECT_EQ(get_env(name), std::nullopt);
}

TEST(PlatformEnvTest, ValueThatIsNotUnicodeReadsAsInvalidText) {
  const std::string name = "KIV_PLATFORM_BAD_" + std::to_string(current_pid());
  // A lone UTF-16 surrogate on Windows (kept as its WTF-8 bytes), a stray byte elsewhere.
  const std::string bad = is_windows() ? "a\xED\xA0\x80z" : "a\xFFz";
  ScopedEnv set(name, bad);
  auto raw = get_env(name);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, bad);
  EXPECT_FALSE(is_valid_utf8(*raw));
  EXPECT_EQ(env_text(name), std::nullopt);
}

TEST(PlatformProcessTest, IdentityAndSnapshot) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_EQ(exe->stem(), "kiv_tests");
  EXPECT_EQ(std::string(messenger_exe_name()), is_windows() ? "rook.exe" : "rook");

  auto table = process_snapshot();
  ASSERT_TRUE(table);
  auto self = std::find_if(table->begin(), table->end(),
                           [](const ProcessEntry& e) { return e.pid == current_pid(); });
  ASSERT_NE(self, table->end());
  EXPECT_NE(self->exe_name.find("kiv_tests"), std::string::npos) << self->exe_name;
  EXPECT_TRUE(process_exists(current_pid()));
  EXPECT_FALSE(process_exists(0));

  // This process began before now; one that does not exist has no start.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::optional<int64_t> started = process_start_ms(current_pid());
  ASSERT_TRUE(started);
  EXPECT_LE(*started, now_ms + 1000);  // the system keeps whole seconds of its boot
  EXPECT_GT(*started, 0);
  EXPECT_EQ(process_start_ms(0), std::nullopt);
}

TEST(PlatformFileTest, TempDirectoryAndPrivateDirectories) {
  fs::path tmp = temp_dir();
  EXPECT_TRUE(fs::is_directory(tmp)) << path_text(tmp);
  EXPECT_FALSE(tmp.filename().empty()) << "no trailing separator: " << path_text(tmp);

  TempDir dir;
  fs::path nested = dir.path() / "a" / "b" / "c";
  EXPECT_TRUE(create_private_directories(nested).ok());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(create_private_directories(nested).ok());  // existing: no error
  write_file(dir.path() / "file", "x");
  EXPECT_FALSE(create_private_directories(dir.path() / "file" / "sub").ok());
}

TEST(PlatformFileTest, FinalPathResolvesOtherFormsToOne) {
  TempDir dir;
  fs::create_directories(dir.path() / "sub");
  write_file(dir.path() / "f", "x");
  auto direct = final_path(dir.path() / "f");
  ASSERT_TRUE(direct);
  EXPECT_EQ(final_path(dir.path() / "sub" / ".." / "f"), direct);
  EXPECT_EQ(final_path(dir.path() / "missing"), std::nullopt);
  if (is_windows()) {
    EXPECT_EQ(path_text(*direct).rfind("\\\\?\\", 0), 0u) << path_text(*direct);
  }
  flush_to_disk(dir.path() / "f");  // best effort, and no failure for a missing file
  flush_to_disk(dir.path() / "missing");
}

TEST(PlatformFileTest, IdentityFollowsTheFileNotItsName) {
  TempDir dir;
  fs::create_directories(dir.path() / "sub");
  write_file(dir.path() / "f", "x");
  const auto first = file_identity(dir.path() / "f");
  ASSERT_TRUE(first);
  EXPECT_EQ(file_identity(dir.path() / "sub" / ".." / "f"), first);
  write_file(dir.path() / "f", "rewritten in place");
  EXPECT_EQ(file_identity(dir.path() / "f"), first);
  // Moved aside, the file keeps its identity; a new file under the old name has another.
  fs::rename(dir.path() / "f", dir.path() / "aside");
  write_file(dir.path() / "f", "x");
  EXPECT_EQ(file_identity(dir.path() / "aside"), first);
  EXPECT_NE(file_identity(dir.path() / "f"), first);
  EXPECT_EQ(file_identity(dir.path() / "missing"), std::nullopt);
}

TEST(PlatformFileTest, LockIsExclusiveAcrossThreads) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "lock";
  Result<FileLock> first = lock_file(lock_path);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->held());
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    Result<FileLock> second = lock_file(lock_path);
    second_held = second.ok() && second->held();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_held);  // still waiting
  *first = FileLock();
  other.join();
  EXPECT_TRUE(second_held);
  EXPECT_FALSE(lock_file(dir.path() / "no-dir" / "lock").ok());
}

// A holder that never lets go (a writer stopped with Ctrl-Z) must not hold a bounded waiter
// forever; one that lets go within the bound hands the lock over.
TEST(PlatformFileTest, ABoundedLockWaitGivesUpOnAHolderAndTakesAFreedLock) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "lock";
  Result<FileLock> first = lock_file(lock_path, 50ms);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(lock_file(lock_path, 100ms).ok());
  EXPECT_FALSE(lock_file(lock_path, 0ms).ok());
  EXPECT_TRUE(first->held());

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    *first = FileLock();
  });
  Result<FileLock> second = lock_file(lock_path, testing_support::WAIT_BOUND);
  releaser.join();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second->held());
  EXPECT_FALSE(lock_file(dir.path() / "no-dir" / "lock", 10ms).ok());
}

// A wait that includes a watch ends soon after a watched name changes, and runs on to its
// time-out through changes to other names in the same directory.
TEST(PlatformFileTest, AWatchEndsAWaitOnlyForItsOwnNames) {
  TempDir dir;
  DirectoryWatch watch;
  ASSERT_TRUE(watch.add(dir.path(), {"p.json"}));
  ASSERT_NE(watch.handle(), -1);
  const std::vector<const Socket*> no_sockets;
  std::vector<bool> readable;

  write_file(dir.path() / "other.json", "[]");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_any_readable(no_sockets, readable, &watch, 300).value_or(-1), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    write_file(dir.path() / "p.json", "[]");
  });
  const int rc = wait_any_readable(no_sockets, readable, &watch, 60'000).value_or(-1);
  writer.join();
  EXPECT_EQ(rc, 1);  // the change, not the minute

  // A moved watch still wakes its waits.
  DirectoryWatch moved = std::move(watch);
  std::thread remover([&] {
    std::this_thread::sleep_for(100ms);
    fs::remove(dir.path() / "p.json");
  });
  EXPECT_EQ(wait_any_readable(no_sockets, readable, &moved, 60'000).value_or(-1), 1);
  remover.join();
}

// A watched directory moved away and removed with what it holds is lost (a loss every form of
// watch tells of at once): the removal ends a wait and the watch says so. clear() forgets
// every directory, so their names end no wait any more.
TEST(PlatformFileTest, AWatchLosesARemovedDirectoryAndForgetsWhatItCleared) {
  TempDir dir;
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  DirectoryWatch watch;
  EXPECT_FALSE(watch.add(dir.path() / "missing", {"x"}));
  write_file(dir.path() / "plain", "");
  EXPECT_FALSE(watch.add(dir.path() / "plain", {"x"}));  // not a directory
  write_file(sub / "p.json", "[]");
  ASSERT_TRUE(watch.add(sub, {"p.json"}));
  ASSERT_TRUE(watch.add(dir.path(), {"ready"}));
  EXPECT_TRUE(watch.intact());
  const std::vector<const Socket*> no_sockets;
  std::vector<bool> readable;

  std::thread remover([&] {
    std::this_thread::sleep_for(100ms);
    fs::rename(sub, dir.path() / "gone");
    fs::remove_all(dir.path() / "gone");
  });
  EXPECT_EQ(wait_any_readable(no_sockets, readable, &watch, 60'000).value_or(-1), 1);
  remover.join();
  (void)watch.take_change();  // what came after the first news: the directory's own end
  EXPECT_FALSE(watch.intact());

  watch.clear();
  EXPECT_TRUE(watch.intact());
  write_file(dir.path() / "ready", "");
  EXPECT_EQ(wait_any_readable(no_sockets, readable, &watch, 300).value_or(-1), 0);
  ASSERT_TRUE(watch.add(dir.path(), {"ready"}));
  std::thread writer([&] {
    std::this_thread::sleep_for(100ms);
    fs::remove(dir.path() / "ready");
  });
  EXPECT_EQ(wait_any_readable(no_sockets, readable, &watch, 60'000).value_or(-1), 1);
  writer.join();
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

TEST(PlatformTimeTest, LocalFieldsAndOffsetDescribeTheSameInstant) {
  for (int64_t t : {int64_t{0}, int64_t{1700000000}, int64_t{1751500000}, int64_t{1765700000}}) {
    auto lt = local_time(t);
    ASSERT_TRUE(lt) << t;
    const std::tm& f = lt->fields;
    int64_t as_utc = days_from_civil(f.tm_year + 1900, f.tm_mon + 1, f.tm_mday) * 86400 +
                     f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
    EXPECT_EQ(as_utc - lt->utc_offset_secs, t) << t;
  }
}

// Threads convert at once (a session's tool calls beside its alarms): each gets its own
// answer, and ThreadSanitizer sees how the zone that every conversion reads again is shared.
TEST(PlatformTimeTest, ThreadsConvertAtOnce) {
  const std::optional<LocalTime> expected = local_time(1700000000);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        auto lt = local_time(1700000000);
        if (!lt || lt->utc_offset_secs != expected->utc_offset_secs ||
            lt->fields.tm_hour != expected->fields.tm_hour) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(PlatformStreamTest, LinesReachStandardOutputAndErrorWhole) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(write_stdout("one line\n").ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one line\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(write_stderr("caf\xC3\xA9\n").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "caf\xC3\xA9\n");
}

TEST(PlatformSocketTest, LoopbackConnectionMovesBytesAndKnowsItsPeer) {
  auto listener = listen_tcp({"127.0.0.1", 0}, 16);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  auto addr = local_address(listener.value());
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr.value().ip, "127.0.0.1");
  EXPECT_NE(addr.value().port, 0);
  EXPECT_FALSE(wait_readable(listener.value(), 0).value_or(true));

  auto client = connect_tcp(addr.value(), 5s);
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE(wait_readable(listener.value(), 5000).value_or(false));
  auto server = accept_connection(listener.value());
  ASSERT_TRUE(server.ok()) << server.error().message;

  char buf[16] = {};
  EXPECT_EQ(socket_recv(server.value(), buf, sizeof buf, 50).error().kind, ErrorKind::timed_out);
  auto sent = socket_send(client.value(), "hello", 5, 5000);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(*sent, 5u);
  // Checked once the peer has written, as the listener meets its senders (wine names the
  // owner of a loopback connection only from then on).
  EXPECT_TRUE(wait_readable(server.value(), 5000).value_or(false));
  EXPECT_EQ(peer_owner(server.value()), PeerOwner::same_user);
  EXPECT_NE(listener_owner(client.value()), PeerOwner::other_user);
  const ListenerHolder holder = listener_holder(client.value(), current_pid());
  EXPECT_NE(holder.held_by_pid, std::optional<bool>(false));
  EXPECT_NE(holder.owner, PeerOwner::other_user);
  auto got = socket_recv(server.value(), buf, sizeof buf, 5000);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(std::string(buf, *got), "hello");

  client = Socket();  // closed: end of stream
  got = socket_recv(server.value(), buf, sizeof buf, 5000);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, 0u);
}

// A connected pair of loopback sockets.
struct LoopbackPair {
  Socket client, server;
};

LoopbackPair connect_pair() {
  LoopbackPair pair;
  auto listener = listen_tcp({"127.0.0.1", 0}, 1);
  EXPECT_TRUE(listener.ok()) << listener.error().message;
  if (!listener.ok()) return pair;
  auto client = connect_tcp(local_address(listener.value()).value(), 5s);
  EXPECT_TRUE(client.ok()) << client.error().message;
  auto server = accept_connection(listener.value());
  EXPECT_TRUE(server.ok()) << server.error().message;
  if (client.ok() && server.ok()) pair = {std::move(client.value()), std::move(server.value())};
  return pair;
}

TEST(PlatformSocketTest, ReadableMeansTheNextReceiveWillNotWait) {
  char buf[16] = {};
  {
    LoopbackPair quiet = connect_pair();
    ASSERT_TRUE(quiet.server.valid());
    EXPECT_FALSE(wait_readable(quiet.server, 0).value_or(true));
    EXPECT_FALSE(wait_readable(quiet.server, 50).value_or(true));
  }
  {
    // A peer that closed: readable, and the receive reads the end of the stream.
    LoopbackPair closed = connect_pair();
    ASSERT_TRUE(closed.server.valid());
    closed.client = Socket();
    EXPECT_TRUE(wait_readable(closed.server, 5000).value_or(false));
    auto got = socket_recv(closed.server, buf, sizeof buf, 0);
    EXPECT_EQ(got.value_or(1), 0u);
  }
  {
    // A peer that closes with bytes it never read resets the connection: readable, and the
    // receive reports the failure instead of waiting.
    LoopbackPair reset = connect_pair();
    ASSERT_TRUE(reset.server.valid());
    ASSERT_TRUE(socket_send(reset.server, "unread", 6, 5000).ok());
    ASSERT_TRUE(wait_readable(reset.client, 5000).value_or(false));
    reset.client = Socket();
    EXPECT_TRUE(wait_readable(reset.server, 5000).value_or(false));
    auto got = socket_recv(reset.server, buf, sizeof buf, 0);
    EXPECT_FALSE(!got.ok() && got.error().kind == ErrorKind::timed_out);
  }
}

// A reset reaches the reader even after the whole frame and the end of the stream, where a read
// only sees the end: the sender's way of taking back what it wrote.
TEST(PlatformSocketTest, AResetIsSeenAfterTheEndOfTheStream) {
  struct Case {
    const char* name;
    bool end_of_stream, reset, expected;
  } cases[] = {{"open", false, false, false},
               {"ended in order", true, false, false},
               {"reset while open", false, true, true},
               {"reset after its end", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair = connect_pair();
    ASSERT_TRUE(pair.server.valid());
    ASSERT_TRUE(socket_send(pair.client, "frame", 5, 5000).ok());
    if (c.end_of_stream) {
      ASSERT_TRUE(shutdown_send(pair.client));
    }
    char buf[5];
    ASSERT_EQ(socket_recv(pair.server, buf, sizeof buf, 5000).value_or(0), 5u);
    if (c.reset) {
      ASSERT_TRUE(set_abortive_close(pair.client, true));
      pair.client = Socket();
    }
    // The peer's last word needs a moment to arrive; nothing here may wait for it.
    EXPECT_TRUE(wait_until([&] { return peer_reset(pair.server) == c.expected; }, 5s));
    if (!c.expected) {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(peer_reset(pair.server));
    }
  }
}

TEST(PlatformSocketTest, ConnectFailuresAreErrors) {
  SocketAddress addr;
  {
    auto listener = listen_tcp({"127.0.0.1", 0}, 1);
    ASSERT_TRUE(listener.ok());
    addr = local_address(listener.value()).value();
  }
  // Closed: nobody listens on that port now.
  EXPECT_FALSE(connect_tcp(addr, 5s).ok());
  EXPECT_FALSE(connect_tcp({"not an address", 1}, 1s).ok());
  EXPECT_FALSE(listen_tcp({"not an address", 0}, 1).ok());
}

TEST(PlatformSocketTest, SendNeverBlocksPastItsWait) {
  auto listener = listen_tcp({"127.0.0.1", 0}, 1);
  ASSERT_TRUE(listener.ok());
  auto client = connect_tcp(local_address(listener.value()).value(), 5s);
  ASSERT_TRUE(client.ok());
  auto server = accept_connection(listener.value());
  ASSERT_TRUE(server.ok());
  // Nobody reads: the buffers fill, and then a send times out instead of blocking.
  std::string chunk(1 << 20, 'x');
  IoResult r = std::size_t{0};
  for (int i = 0; i < 256; ++i) {
    r = socket_send(client.value(), chunk.data(), chunk.size(), 200);
    if (!r) break;
    EXPECT_GT(*r, 0u);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind == ErrorKind::timed_out || r.error().kind == ErrorKind::interrupted)
      << r.error().message;
}

// Callers act on an error's kind, so each system's codes must come out as the same kinds.
// A local socket: found by its path, its peers named by the system, a socket a listener left
// behind replaced, anything else at the path left alone; a sender that takes its frame back is
// told from one that only ends what it sends.
TEST(PlatformSocketTest, ALocalSocketKnowsItsPeersAndItsPath) {
  TempDir dir;
  const fs::path path = dir.path() / "l.sock";
  EXPECT_EQ(connect_local(path, 5s).error().kind, ErrorKind::not_found);
  {
    auto stale = listen_local(path, 4);
    ASSERT_TRUE(stale.ok()) << stale.error().message;
  }
  auto listener = listen_local(path, 4);
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  for (bool closes_entirely : {false, true}) {
    SCOPED_TRACE(closes_entirely);
    auto client = connect_local(path, 5s);
    ASSERT_TRUE(client.ok()) << client.error().message;
    ASSERT_TRUE(wait_readable(*listener, 5000).value_or(false));
    auto server = accept_connection(*listener);
    ASSERT_TRUE(server.ok()) << server.error().message;
    ASSERT_TRUE(socket_send(*client, "frame", 5, 5000).ok());
    ASSERT_TRUE(wait_readable(*server, 5000).value_or(false));
    // The sender, once it has written, is named; its listener too, where the system can tell
    // (wine's TCP table names neither end of a connection before it has written).
    const std::optional<PeerCredentials> sender = peer_credentials(*server);
    ASSERT_TRUE(sender.has_value());
    EXPECT_EQ(sender->pid, current_pid());
    EXPECT_TRUE(sender->same_user);
    if (const std::optional<PeerCredentials> listening = peer_credentials(*client)) {
      EXPECT_EQ(listening->pid, current_pid());
      EXPECT_TRUE(listening->same_user);
    }
    char buf[16] = {};
    auto got = socket_recv(*server, buf, sizeof buf, 5000);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(std::string(buf, *got), "frame");
    ASSERT_TRUE(shutdown_send(*client));
    ASSERT_TRUE(wait_readable(*server, 5000).value_or(false));
    EXPECT_EQ(socket_recv(*server, buf, sizeof buf, 5000).value_or(1), 0u);
    if (closes_entirely) {
      ASSERT_TRUE(set_abortive_close(*client, true));  // as a sender that takes its frame back
      client = Socket();
    }
    EXPECT_TRUE(wait_until([&] { return peer_reset(*server) == closes_entirely; }));
    if (!closes_entirely) {
      // The sender still hears what its listener answers.
      ASSERT_TRUE(socket_send(*server, "k", 1, 5000).ok());
      got = socket_recv(*client, buf, sizeof buf, 5000);
      EXPECT_EQ(got.value_or(0), 1u);
    }
  }

  const fs::path file = dir.path() / "not-a-socket";
  write_file(file, "mine");
  EXPECT_EQ(listen_local(file, 4).error().kind, ErrorKind::already_exists);
  EXPECT_EQ(read_file(file), "mine");
}

TEST(PlatformFileTest, FailuresCarryTheKindCallersActOn) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const fs::path lock_path = dir.path() / "lock";
  Result<FileLock> held = lock_file(lock_path);
  ASSERT_TRUE(held.ok());
  auto kind = [](const auto& result) -> std::optional<ErrorKind> {
    if (result.ok()) return std::nullopt;
    return result.error().kind;
  };
  char buf[4];
  LoopbackPair quiet = connect_pair();
  ASSERT_TRUE(quiet.server.valid());
  const struct {
    const char* name;
    std::optional<ErrorKind> got, expected;
  } cases[] = {
      {"file in a missing directory", kind(write_private_file(dir.path() / "no-dir" / "f", "x")),
       ErrorKind::not_found},
      {"lock in a missing directory", kind(lock_file(dir.path() / "no-dir" / "lock")),
       ErrorKind::not_found},
      {"missing library", kind(load_library("kiv-no-such-library")), ErrorKind::not_found},
      {"a file where a directory goes", kind(create_private_directories(dir.path() / "file")),
       ErrorKind::already_exists},
      {"lock held elsewhere", kind(lock_file(lock_path, 0ms)), ErrorKind::busy},
      {"quiet peer", kind(socket_recv(quiet.server, buf, sizeof buf, 20)), ErrorKind::timed_out},
      {"not an address", kind(connect_tcp({"not an address", 1}, 1s)), ErrorKind::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

}  // namespace
}  // namespace kiv
