// run_program for POSIX builds: through the shell, with timeout(1) as the bound.
#include <sys/wait.h>

#include <cstdlib>

#include "common/test_support.h"

namespace kiv::testing_support {

namespace fs = std::filesystem;

namespace {

// Single quotes switch off all shell expansion, but cannot contain a single quote. Each one
// therefore closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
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
                       int timeout_secs) {
  TempDir capture;
  const fs::path out = capture.path() / "out";
  const fs::path err = capture.path() / "err";
  std::string cmd = "env";
  // Each pair is quoted as one word, so env receives NAME=value whole even when the value holds
  // spaces.
  for (const auto& [k, v] : extra_env) cmd += " " + shell_quote(k + "=" + v);
  cmd += " timeout -s KILL " + std::to_string(timeout_secs);
  for (const auto& a : argv) cmd += " " + shell_quote(a);
  cmd += " </dev/null >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string());
  int status = std::system(cmd.c_str());
  ProgramRun run;
  // An exit code exists only if the shell exited normally; otherwise the result is -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Both files must be read before `capture` goes out of scope and deletes them.
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

}  // namespace kiv::testing_support
