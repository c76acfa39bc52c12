#include "io/file_watch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <system_error>

#include "base/text.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_refused{false};

bool directory_exists(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

void FileWatch::refuse_for_testing(bool refuse) { g_refused = refuse; }

bool FileWatch::watch(const std::vector<fs::path>& files) {
  const auto now = std::chrono::steady_clock::now();
  const bool retry = !granted_ && now >= retry_at_;
  const bool appeared = std::any_of(missing_.begin(), missing_.end(), directory_exists);
  if (armed_ && !retry && files == files_ && !appeared && dirs_.intact()) return false;
  arm(files);
  if (!granted_) retry_at_ = now + RETRY;
  return complete();
}

bool FileWatch::complete() const noexcept { return granted_ && dirs_.intact(); }

void FileWatch::arm(const std::vector<fs::path>& files) {
  files_ = files;
  armed_ = true;
  missing_.clear();
  dirs_.clear();
  // The names wanted in each directory that exists, in a stable order.
  std::map<fs::path, std::vector<std::string>> wanted;
  for (const fs::path& file : files) {
    fs::path dir = file.parent_path();
    fs::path name = file.filename();
    if (!directory_exists(dir)) {
      while (!directory_exists(dir) && dir.has_relative_path()) {
        name = dir.filename();
        dir = dir.parent_path();
      }
      // The next one down, whose appearance arms the watch again.
      if (std::find(missing_.begin(), missing_.end(), dir / name) == missing_.end()) {
        missing_.push_back(dir / name);
      }
    }
    auto& names = wanted[dir];
    const std::string text = path_text(name);
    if (std::find(names.begin(), names.end(), text) == names.end()) names.push_back(text);
  }
  granted_ = !g_refused;
  if (!granted_) return;
  // What can be watched still ends waits early, even when the rest cannot.
  for (auto& [dir, names] : wanted) granted_ = dirs_.add(dir, std::move(names)) && granted_;
}

}  // namespace kiv
