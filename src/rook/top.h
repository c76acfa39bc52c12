// `rook top`: a live view of the home's perches, refreshed every second. Looking changes
// nothing on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.h"
#include "rook/perches.h"

namespace kiv {

// What the journal tells of one perch: its messages in the last minute and its latest one.
struct PerchActivity {
  int64_t recent = 0;
  std::optional<JournalRecord> last;
};

// One perch as the view shows it.
struct TopRow {
  PerchView perch;
  PerchActivity activity;
};

// The journal as the view follows it from one refresh to the next: the latest record of each
// perch (among the newest 100,000 when it starts), brought up to date at each look by reading
// only the records added since.
class TopJournal {
 public:
  // Looks at the journal as of `now_ms`; the reason when it cannot be read.
  std::optional<std::string> look(int64_t now_ms);
  PerchActivity activity(const std::string& perch) const;

 private:
  int64_t seen_id_ = 0;
  std::map<std::string, JournalRecord> last_;
  std::map<std::string, int64_t> recent_;
};

struct TopSnapshot {
  int64_t now_ms = 0;
  std::vector<TopRow> rows;
  // Why the journal could not be read, when it could not: its columns are then empty.
  std::optional<std::string> journal_problem;
};

// Every perch under the home with its activity as of now, from `journal`. Throws ThreadStop
// only when the environment names no home.
TopSnapshot take_top_snapshot(TopJournal& journal);

// How a snapshot is drawn: within `columns` and `rows` (0: no bound), with colour escapes or
// without. Lines end in "\n"; a line past the width is cut, perches past the height are
// counted on a last line.
struct TopLayout {
  int columns = 0;
  int rows = 0;
  bool colour = false;
};
std::string render_top(const TopSnapshot& snapshot, const TopLayout& layout);

// "5s", "3m", "2h" or "4d": how long ago `then_ms` was at `now_ms`.
std::string age_text(int64_t then_ms, int64_t now_ms);

// Runs the view until "q" (or an interrupt): on a terminal it takes the whole screen and
// follows the terminal's size; elsewhere it prints one plain snapshot a second. With `once`,
// prints one plain snapshot and returns. An output that can no longer be written ends it.
void run_top(bool once);

}  // namespace kiv
