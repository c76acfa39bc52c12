// Listener tests that need POSIX facilities: a sender forked off as another user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/listener.h"
#include "common/protocol.h"
#include "testing/listener_test_support.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing_support::bind_listener;
using testing_support::Client;
using testing_support::TempHome;

class ListenerPosixTest : public ::testing::Test {
 protected:
  TempHome home;

  PerchListener bind(std::string_view id, std::chrono::milliseconds interval) {
    return bind_listener(testing_support::perch(id), interval);
  }
};

// Runs in a forked child: as another user, sends `frame` to `port` and waits for the close.
[[noreturn]] void send_as_nobody(uint16_t port, const std::string& frame) {
  ::alarm(20);
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
  if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(5);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  ::_exit(0);
}

TEST_F(ListenerPosixTest, FramesFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  PerchListener l = bind("alpha", 5000ms);
  std::string frame = std::string("\x00\x00\x00\x06", 4) + "intru\n";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) send_as_nobody(l.address().port, frame);

  EXPECT_EQ(l.receive(steady_clock::now() + 20s), std::nullopt);
  // The child ends only once the listener has taken and closed its connection.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Client own = Client::connect(l.address());
  own.send_frame("", "own user");
  EXPECT_EQ(l.receive(steady_clock::now() + 10s), "own user\n");
}

}  // namespace
}  // namespace kiv
