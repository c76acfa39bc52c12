// `rook top`: a live view of the home's perches, refreshed every second. Looking changes
// nothing on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/journal.h"
#include "rook/perches.h"

namespace kiv {

// One perch as the view shows it.
struct TopRow {
  PerchView perch;
  PerchActivity activity;  // from the journal: messages in the last minute, the latest one
};

struct TopSnapshot {
  int64_t now_ms = 0;
  std::vector<TopRow> rows;
  // Why the journal could not be read, when it could not: its columns are then empty.
  std::optional<std::string> journal_problem;
};

// Every perch under the home with its activity as of now. Throws ThreadStop only when the
// environment names no home.
TopSnapshot take_top_snapshot();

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
// prints one plain snapshot and returns. Returns the exit code, 0.
int run_top(bool once);

}  // namespace kiv
