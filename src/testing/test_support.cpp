/*
 * Helpers for tests: temporary folders and environment changes that destructors undo, reading and
 * writing of whole files, checks on program output, and a bounded wait. TempHome joins the first
 * two, pointing KIV_HOME into a folder of its own.
 */
#include "testing/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/json_doc.h"
#include "base/text.h"
#include "common/message_id.h"
#include "platform/platform.h"

namespace kiv::testing_support {

namespace fs = std::filesystem;

// A line that is not JSON, a blank one included, makes parse throw. The ordered type keeps the
// keys as they were printed, so tests can compare their order.
std::vector<nlohmann::ordered_json> json_lines(const std::string& out) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::ordered_json::parse(line));
  }
  return lines;
}

PerchId perch(std::string_view text) {
  std::optional<PerchId> id = PerchId::parse(text);
  if (!id) throw std::invalid_argument("not a perch id: " + std::string(text));
  return std::move(*id);
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The process id separates test programs running at once, the counter separates folders made
  // within one clock tick, and the time guards against a folder left by an earlier process with
  // the same id.
  path_ = temp_dir() / ("kiv-unit-" + std::to_string(current_pid()) + "-" + std::to_string(stamp) +
                        "-" + std::to_string(counter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, which in a destructor would end the
  // program.
  fs::remove_all(path_, ec);
}

// The old value is read before the body changes the variable. An empty old_ means it was not set,
// and the destructor then unsets it rather than leaving it as "".
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(get_env(name_)) {
  if (value) {
    set_env(name_, *value);
  } else {
    unset_env(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    set_env(name_, *old_);
  } else {
    unset_env(name_);
  }
}

// dir_ must be constructed before kiv_home_, which uses its path.
TempHome::TempHome() : kiv_home_("KIV_HOME", path_text(dir_.path() / "kiv")) {}

bool is_send_report(const std::string& out, const std::string& to, const std::string& status,
                    bool known) {
  // Exactly one line: the first newline must be the last character. "a\nb\n" fails, as 1 + 1 is
  // not 4.
  if (!out.ends_with("\n") || out.find('\n') + 1 != out.size()) return false;
  auto j = parse_json_doc(out);
  // A known recipient gives four fields; an unknown one gives a fifth, "known", which must be
  // false.
  return j && j->is_object() && j->size() == (known ? 4u : 5u) && j->value("to", "") == to &&
         j->value("status", "") == status && is_message_id(j->value("id", "")) &&
         (*j)["record"].is_null() && (known || (*j)["known"] == false);
}

// Matches do not overlap: "aa" occurs twice in "aaaa". `needle` must not be empty, since the
// search moves on by its length.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as "".
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string& text, const std::string& part) {
  if (part.empty()) return true;
  // Horspool compares each alignment from the part's end and skips ahead by its last letter.
  return std::search(text.begin(), text.end(),
                     std::boyer_moore_horspool_searcher(part.begin(), part.end())) != text.end();
}

std::map<std::string, std::string> tree_snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Relative names with forward slashes let snapshots of two different folders compare equal.
    const std::string name = e.path().lexically_relative(dir).generic_string();
    if (!e.is_regular_file()) {
      files[name] = "<dir>";
    } else if (name.ends_with("-shm")) {
      // SQLite's shared-memory file can change even when a database is only read, so just its
      // presence is recorded.
      files[name] = "<shared memory>";
    } else {
      files[name] = read_file(e.path());
    }
  }
  return files;
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    // One last check at the deadline, as the condition may have come true since the check above.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kiv::testing_support
