/*
 * Gives tests throwaway directories, temporary environment changes and a way to run a program and
 * collect its output. The first two are scope-bound: constructors make the change and destructors
 * undo it, so declaration order decides the order of cleanup. Running a program builds on them,
 * sending its output to files in a temporary directory and reading them back before that directory
 * goes.
 */
#include "common/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/platform.h"
#include "common/text.h"

namespace kiv::testing_support {

namespace fs = std::filesystem;

namespace {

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

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id separates concurrent test programs, the counter separates objects within one
  // program, and the clock value helps when a process id is reused.
  path_ = temp_dir() / ("kiv-unit-" + std::to_string(current_pid()) + "-" + std::to_string(stamp) +
                        "-" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

// The initialisers run in member order, so the old value is looked up through name_, after the
// parameter has been moved from, and before the variable changes. An empty `value` unsets the
// variable.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_)) {
  if (value) {
    set_env(name_, *value);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    set_env(name_, *old_);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared first, so its path exists here, and the variable is restored before the
// directory is removed.
TempHome::TempHome() : kiv_home_("KIV_HOME", path_text(dir_.path() / "kiv")) {}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& extra_env,
                       int timeout_secs) {
  TempDir capture;
  const fs::path out = capture.path() / "out";
  const fs::path err = capture.path() / "err";
  std::string cmd = "env";
  for (const auto& [k, v] : extra_env) cmd += " " + shell_quote(k + "=" + v);
  cmd += " timeout -s KILL " + std::to_string(timeout_secs);
  for (const auto& a : argv) cmd += " " + shell_quote(a);
  cmd += " </dev/null >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string());
  int status = std::system(cmd.c_str());
  ProgramRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

}  // namespace kiv::testing_support
