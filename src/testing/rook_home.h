// For tests: a kiv home of its own in which the real rook program runs, as it would on one
// machine, with every variable that could lead it to another home or server removed. POSIX only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace kiv::testing_support {

class RookHome {
 public:
  RookHome() = default;

  // The temporary folder that stands for the user's profile, and the home inside it.
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root_.path() / "kiv"; }

  // The environment of rook in this home, changed further by `extra`.
  EnvChanges env(const EnvChanges& extra = {}) const;

  // Starts `rook <args>` in the background, in root().
  std::unique_ptr<BackgroundProgram> start(const std::vector<std::string>& args,
                                           const EnvChanges& extra = {}) const;

  // Runs `rook <args>` to its end.
  ProgramRun rook(const std::vector<std::string>& args, const EnvChanges& extra = {}) const;

 private:
  TempDir root_;
};

}  // namespace kiv::testing_support
