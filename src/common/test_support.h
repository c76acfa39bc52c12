// Helpers for tests: a private home per test, captured standard streams, small file helpers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing_support {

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

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Result of running a program to its end.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with the current environment plus `extra_env`, stdin from
// /dev/null, and captures its output. Kills it after `timeout_secs`.
ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                       int timeout_secs = 60);

}  // namespace kiv::testing_support
