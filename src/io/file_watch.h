// Watching files by their paths: what a loop that sleeps until something changes needs on top
// of a DirectoryWatch. Each file's directory is watched for its name; a directory that does not
// exist yet is watched through its nearest existing ancestor, for the name of the next directory
// down, so that its appearance is seen and the watch armed again below it. One thread at a time:
// the one that waits (see DirectoryWatch).
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/platform.h"

namespace kiv {

class FileWatch {
 public:
  // Watches `files` from now on: arms the watch again when they differ from the last ones, when
  // a watched directory was lost, when a directory missing at the last arming now exists, and
  // RETRY after an arming that was not granted whole. True when it armed anew and was granted
  // whole: a change while it armed may have gone unseen, so the caller looks once more before it
  // waits.
  bool watch(const std::vector<std::filesystem::path>& files);

  // How long a watch that was refused waits before it asks the system again (a loop polls at
  // its interval meanwhile, so asking costs less than it would at every iteration).
  static constexpr std::chrono::seconds RETRY{60};

  // True when a change to any of the files wakes a wait that includes directories(): every
  // directory was granted and none was lost since.
  bool complete() const noexcept;

  // What a wait includes.
  DirectoryWatch& directories() { return dirs_; }

  // Test seam: while set, every arming is refused, as by a system that grants no notification.
  static void refuse_for_testing(bool refuse);

 private:
  void arm(const std::vector<std::filesystem::path>& files);

  DirectoryWatch dirs_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::filesystem::path> missing_;  // directories awaited through an ancestor
  bool armed_ = false;
  bool granted_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace kiv
