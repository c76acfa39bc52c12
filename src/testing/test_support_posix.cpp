// Test support for POSIX builds: programs run through the shell or posix_spawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "io/sqlite_db.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv::testing_support {

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell expands nothing, so only a quote in the text needs care: it
// closes the string, adds an escaped quote and opens it again, turning it's into 'it'\''s'. An
// empty argument becomes '' and still counts as one.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& extra_env,
                       int timeout_secs, const fs::path& input) {
  TempDir capture;
  const fs::path out = capture.path() / "out";
  const fs::path err = capture.path() / "err";
  std::string cmd = "env";
  for (const auto& [k, v] : extra_env) cmd += " " + shell_quote(k + "=" + v);
  // env applies its pairs before it looks for timeout, so a PATH in `extra_env` also decides which
  // timeout is found.
  cmd += " timeout -s KILL " + std::to_string(timeout_secs);
  for (const auto& a : argv) cmd += " " + shell_quote(a);
  cmd += " <" + (input.empty() ? std::string("/dev/null") : shell_quote(input.string())) + " >" +
         shell_quote(out.string()) + " 2>" + shell_quote(err.string());
  int status = std::system(cmd.c_str());
  ProgramRun run;
  // A shell that ended by a signal, or could not be started, gives -1; a program that is not found
  // shows up as an ordinary exit code, 127.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                                     const fs::path& cwd) {
  // Everything the child needs is prepared before the spawn: no allocation happens after it.
  std::map<std::string, std::string> vars;
  // emplace keeps the first value of a repeated name, while the changes below overwrite or erase
  // it.
  for (const auto& [name, value] : list_env()) vars.emplace(name, value);
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  // `envp` points into these strings, so all lines are added before the first pointer is taken:
  // growth of the vector could move them.
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : vars) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  const std::string out_path = (capture_.path() / "out").string();
  const std::string err_path = (capture_.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order added, before it executes the program; a
  // relative argv[0] is therefore looked up from `cwd`.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const std::string dir = cwd.string();
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill_group()
  // address it as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The destructor does not run after a throw here, but the spawn objects are already released and
  // `capture_` removes its directory itself.
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
  pid_ = pid;
}

// running() also reaps a program that has ended, so no signal goes to a pid that may belong to
// another process by now. The wait after the kill collects the exit before `capture_` is removed.
BackgroundProgram::~BackgroundProgram() {
  if (running()) {
    kill_group();
    (void)wait_exit(std::chrono::seconds(5));
  }
}

std::string BackgroundProgram::out() const { return read_file(capture_.path() / "out"); }
std::string BackgroundProgram::err() const { return read_file(capture_.path() / "err"); }

// Each poll reads the whole captured file again, so text written before the call counts too.
bool BackgroundProgram::wait_for_out(const std::string& text,
                                     std::chrono::milliseconds bound) const {
  return wait_until([&] { return contains(out(), text); }, bound);
}

bool BackgroundProgram::wait_for_err(const std::string& text,
                                     std::chrono::milliseconds bound) const {
  return wait_until([&] { return contains(err(), text); }, bound);
}

void BackgroundProgram::send_signal(int sig) const {
  // Until its exit is collected the pid stays reserved, even for an ended program; once `code_` is
  // set it may be reused, so nothing is sent.
  if (!code_) ::kill(pid_, sig);
}

// The negative pid reaches every process in the group; the second call reaches the program itself
// whatever group it is in.
void BackgroundProgram::kill_group() const {
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

bool BackgroundProgram::running() {
  if (code_) return false;
  int status = 0;
  // Without WUNTRACED a program that is merely stopped gives 0 as well, and so counts as running.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    // An exit with 3 gives 3, an end by SIGKILL (9) gives 128 + 9 = 137. Setting `code_` also
    // keeps later calls from waiting again.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    code_ = -1;  // not our child any more; nothing to wait for
  }
  return false;
}

std::optional<int> BackgroundProgram::wait_exit(std::chrono::milliseconds bound) {
  if (wait_until([&] { return !running(); }, bound)) return code_;
  // The kill must come before the blocking waitpid, which would otherwise last as long as the
  // program does. SIGKILL also ends a stopped one. Later calls then return -1 at once, not
  // nullopt.
  kill_group();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  code_ = -1;
  return std::nullopt;
}

bool running_as_root() { return ::geteuid() == 0; }

bool give_to_another_user(const fs::path& p) {
  constexpr uid_t NOBODY = 65534;
  // chown follows a link, so the target changes owner; mode_of() looks at the link itself.
  return ::chown(p.c_str(), NOBODY, NOBODY) == 0;
}

// umask() sets the new mask and returns the previous one in a single call, which is how `old_`
// gets its value.
ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

bool wait_pipe_half_full(int fd, std::chrono::milliseconds bound) {
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  if (capacity <= 0) return false;
  return wait_until(
      [&] {
        int queued = 0;
        // With a capacity of 65536 this holds from 32768 queued bytes on. A failing ioctl counts
        // as not yet, so polling goes on until `bound`.
        return ::ioctl(fd, FIONREAD, &queued) == 0 && queued >= capacity / 2;
      },
      bound);
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  // The mask keeps the set-id and sticky bits along with the nine access bits. A mode of 0 looks
  // the same as a failure.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool freeze_outside_transactions(BackgroundProgram& program, const fs::path& file,
                                 std::chrono::milliseconds bound) {
  const auto writable = [&] {
    std::error_code ec;
    if (!fs::exists(file, ec)) return true;
    Result<Database> db = Database::open(file, 0);  // no waiting: a lock held is the answer
    // BEGIN IMMEDIATE asks for the write lock at once, where a plain BEGIN would put it off and
    // succeed beside another writer. ROLLBACK gives the lock back.
    if (!db || !db->exec("BEGIN IMMEDIATE")) return false;
    return db->exec("ROLLBACK").ok();
  };
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    program.send_signal(SIGSTOP);
    // kill() only queues the signal: wait until every thread has stopped. WNOWAIT leaves an
    // exit to be collected by the program's own wait.
    siginfo_t info{};
    // WEXITED makes the call return for a program that ended instead of stopping; si_code then
    // differs from CLD_STOPPED and the answer is false.
    if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WSTOPPED | WEXITED | WNOWAIT) !=
            0 ||
        info.si_code != CLD_STOPPED) {
      return false;
    }
    // The program is still stopped on this return; the caller has to send SIGCONT to let it go on.
    if (writable()) return true;
    program.send_signal(SIGCONT);
    // The pause gives the program time to move on from its transaction before the next stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace kiv::testing_support
