// Helpers for tests: a private home per test, captured standard streams, small file helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/perch_id.h"

namespace kiv::testing_support {

// The perch id `text` names, for a test that knows it is one; throws std::invalid_argument
// otherwise.
PerchId perch(std::string_view text);

// A fresh directory under the temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A TempDir that KIV_HOME points at (home() is <dir>/kiv, not created).
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "kiv"; }

 private:
  TempDir dir_;
  ScopedEnv kiv_home_;
};

// True when the tests run as root (never on Windows).
bool running_as_root();

// Gives `p` to another user (nobody, 65534); false when that cannot be done (not root, or
// Windows).
bool give_to_another_user(const std::filesystem::path& p);

std::string read_file(const std::filesystem::path& p);

// Whether `text` holds `part`, in time that grows with their lengths added, not multiplied:
// std::string::find compares a long part in full at each of its many near-matches (a body of
// megabytes of one letter, say), which takes minutes, and longer under ThreadSanitizer.
bool contains(const std::string& text, const std::string& part);

// Every entry below `dir` by its path relative to `dir`: a file with its content, a directory
// as "<dir>". SQLite's shared-memory index ("-shm") is only named: a live reader or writer
// rewrites it without changing what the database holds.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir);

// True when `out` is the one line `rook send --json` prints for a message to `to` with
// `status`: its own message id, no journal record, and `"known":false` unless `known`.
bool is_send_report(const std::string& out, const std::string& to, const std::string& status,
                    bool known = true);

// How many times `needle` (not empty) occurs in `haystack`, without overlaps.
std::size_t count_of(const std::string& haystack, const std::string& needle);
void write_file(const std::filesystem::path& p, const std::string& content);

// Each line of `out` parsed as a JSON object, keeping the order of its keys.
std::vector<nlohmann::ordered_json> json_lines(const std::string& out);

// Result of running a program to its end.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with the current environment plus `extra_env`, standard input
// from the file `input` (the null device when empty), and captures its output. Kills it after
// `timeout_secs`.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                       int timeout_secs = 60, const std::filesystem::path& input = {});

// Environment changes for a child process: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Generous bound for waits on another process; a test never relies on it being reached.
constexpr std::chrono::milliseconds WAIT_BOUND{20000};

// Calls `done` every 20 ms until it holds or `bound` passes; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = WAIT_BOUND);

// A program started in the background in a process group of its own, with the current
// environment changed by `env`, working directory `cwd` (ours when empty), standard input from
// /dev/null and standard output and error captured to files. POSIX only. Destruction kills the
// group (children included) when the program still runs.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                             const std::filesystem::path& cwd = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  int pid() const { return pid_; }
  // What the program has written so far.
  std::string out() const;
  std::string err() const;
  // Waits until the captured stream contains `text`; false when `bound` passed first.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds bound = WAIT_BOUND) const;
  bool wait_for_err(const std::string& text, std::chrono::milliseconds bound = WAIT_BOUND) const;
  void send_signal(int sig) const;
  // The exit code (128 + the signal number when a signal ended it), or nullopt when it did not
  // end within `bound`; it is then killed with its group.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = WAIT_BOUND);
  // True while the program has not ended (reaps it when it has).
  bool running();

 private:
  void kill_group() const;

  TempDir capture_;
  int pid_ = -1;
  std::optional<int> code_;
};

// Stops `program` (SIGSTOP) at a moment it holds no lock on the SQLite database `file` (missing
// counts as unlocked): one stopped inside a transaction would keep every other writer out for as
// long as it stays stopped. Stopped at a wrong moment, it is let go and stopped again. False
// when no free moment came within `bound`; it is then left running. POSIX only.
bool freeze_outside_transactions(BackgroundProgram& program, const std::filesystem::path& file,
                                 std::chrono::milliseconds bound = WAIT_BOUND);

// Waits until the pipe whose reading end is `fd` holds at least half of what it can hold: a
// writer with more than that to write is then stuck in the middle of it. False when `bound`
// passed first or the pipe cannot be asked. POSIX only.
bool wait_pipe_half_full(int fd, std::chrono::milliseconds bound = WAIT_BOUND);

// Sets the process's file mode creation mask for the life of the object, then restores it.
// POSIX only.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// The permission bits of `p` itself (a link is not followed); 0 when it cannot be read, and
// always on Windows.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace kiv::testing_support
