/*
 * Draws the perches of a home as a table, once or again and again until told to stop. In each
 * round take_top_snapshot brings the TopJournal up to date and joins its activity to the listed
 * perches, render_top turns that snapshot into text for the given size, and run_top writes it and
 * waits for a key or the next round. Rendering depends only on the snapshot and the layout; what
 * is remembered between rounds lives in the TopJournal, which must therefore outlive the loop.
 */
#include "rook/top.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/display_width.h"
#include "base/text.h"
#include "common/rookery.h"
#include "common/trace.h"
#include "platform/platform.h"
#include "rook/log.h"
#include "rook/render.h"

namespace kiv {

namespace {

using std::chrono::steady_clock;

// The window behind the MSG/MIN column and the "in the last minute" total; both texts assume it is
// one minute.
constexpr int64_t RECENT_MS = 60'000;
// How far back the first look goes for each perch's latest message.
constexpr int64_t FIRST_LOOK_RECORDS = 100'000;
// Counted from the end of one write, so a round takes this long plus the time to read and draw.
constexpr std::chrono::milliseconds REFRESH{1000};

// The escapes of the view: colours, and the screen of its own that a terminal keeps apart.
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view REVERSE = "\x1b[7m";
constexpr std::string_view GREEN = "\x1b[32m";
constexpr std::string_view RED = "\x1b[31m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view PLAIN = "\x1b[0m";
// Switches to the alternate screen and hides the cursor; LEAVE_SCREEN undoes both in reverse
// order.
constexpr std::string_view ENTER_SCREEN = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view LEAVE_SCREEN = "\x1b[?25h\x1b[?1049l";
constexpr std::string_view HOME_CURSOR = "\x1b[H";
constexpr std::string_view CLEAR_LINE_END = "\x1b[K";
constexpr std::string_view CLEAR_BELOW = "\x1b[J";

// A line made of pieces, each with its colour, cut at `columns` terminal columns (0: never).
class Line {
 public:
  Line(int columns, bool colour) : left_(columns > 0 ? columns : -1), colour_(colour) {}

  // Text is cut before the colour goes around it, so escapes neither count towards the width nor
  // get cut in half. With 3 columns left and two characters of 2 columns each, the first is kept,
  // left_ becomes 0 and later pieces are dropped.
  void add(std::string_view text, std::string_view colour = {}) {
    if (left_ == 0) return;
    std::string_view shown = text;
    if (left_ > 0) {
      shown = display_prefix(text, static_cast<std::size_t>(left_));
      // A wide character that no longer fits ends the line: the columns it leaves stay blank.
      left_ = shown.size() < text.size() ? 0 : left_ - static_cast<int>(display_width(shown));
    }
    // Each coloured piece ends with PLAIN, so its colour cannot run into the next piece or line.
    if (colour_ && !colour.empty()) {
      out_ += std::string(colour) + std::string(shown) + std::string(PLAIN);
    } else {
      out_ += shown;
    }
  }
  // Moves the text out, so a Line is finished after this call.
  std::string take() { return std::move(out_) + "\n"; }

 private:
  int left_;  // columns still to go; -1: no bound
  bool colour_;
  std::string out_;
};

// `epoch` is in seconds and `now_ms` in milliseconds. An alarm at exactly the current moment is
// already "due".
std::string next_alarm_text(std::optional<int64_t> epoch, int64_t now_ms) {
  if (!epoch) return "-";
  if (*epoch * 1000 <= now_ms) return "due";
  const std::string at = alarm_time_text(*epoch);
  const std::string today = alarm_time_text(now_ms / 1000);
  // "YYYY-MM-DDTHH:MM:SS...": the time alone when it is today.
  if (at.substr(0, 10) == today.substr(0, 10)) return at.substr(11, 8);
  // On another day the seconds give way to the date: "YYYY-MM-DD HH:MM".
  return at.substr(0, 10) + " " + at.substr(11, 5);
}

std::string_view state_colour(PerchLiveness state) {
  switch (state) {
    case PerchLiveness::live:
      return GREEN;
    case PerchLiveness::stale:
      return RED;
    case PerchLiveness::stopped:
      return DIM;
  }
  return {};
}

}  // namespace

// Rounds down to one unit, and a time in the future counts as 0 s. Hours run up to 47, so 90 s
// gives "1m", 47 hours "47h" and 48 hours "2d".
std::string age_text(int64_t then_ms, int64_t now_ms) {
  const int64_t secs = std::max<int64_t>(0, (now_ms - then_ms) / 1000);
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  if (secs < 48 * 3600) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86'400) + "d";
}

// Updates the remembered state only after a successful read; after a failure the next look resumes
// from the same seen_id_.
std::optional<std::string> TopJournal::look(int64_t now_ms) {
  const std::filesystem::path file = locate_journal_path();
  // A home without a journal is no problem to report, but what an earlier journal left must go.
  if (!path_exists(file)) {
    *this = TopJournal();
    return std::nullopt;
  }
  // Captures by reference, so a second call after the reset below reads with seen_id_ back at 0.
  // The database is opened for each read and not held between looks.
  auto read = [&]() -> Result<JournalActivity> {
    Result<Database> db = open_journal_for_reading(file);
    if (!db && db.error().kind == ErrorKind::not_found) return JournalActivity{};
    if (!db) return db.error();
    return journal_activity(*db, seen_id_, now_ms - RECENT_MS, FIRST_LOOK_RECORDS);
  };
  Result<JournalActivity> a = read();
  // If 500 was seen and the latest id is now 12, the old position would pass over the new
  // journal's records.
  if (a && a->latest_id < seen_id_) {  // made anew: start over
    *this = TopJournal();
    a = read();
  }
  if (!a) return a.error().message;
  // Only perches with new records are replaced here; the others keep their latest one from before.
  // recent_ is replaced whole, because old messages must drop out of the window.
  for (auto& [perch, record] : a->last) last_[perch] = std::move(record);
  seen_id_ = a->latest_id;
  recent_ = std::move(a->recent);
  return std::nullopt;
}

// A perch the journal does not mention gets a count of 0 and no last record.
PerchActivity TopJournal::activity(const std::string& perch) const {
  PerchActivity out;
  if (auto r = recent_.find(perch); r != recent_.end()) out.recent = r->second;
  if (auto l = last_.find(perch); l != last_.end()) out.last = l->second;
  return out;
}

// One now_ms serves the journal window, the ages and the alarms, so a frame agrees with itself.
// Perches known only to the journal get no row.
TopSnapshot take_top_snapshot(TopJournal& journal) {
  TopSnapshot snap;
  snap.now_ms = unix_now_ms();
  snap.journal_problem = journal.look(snap.now_ms);
  for (PerchView& p : list_perches()) {
    TopRow row{std::move(p), {}};
    // The id is read from the row because p has been moved from.
    row.activity = journal.activity(row.perch.id);
    snap.rows.push_back(std::move(row));
  }
  return snap;
}

std::string render_top(const TopSnapshot& snap, const TopLayout& layout) {
  std::size_t live = 0, stale = 0;
  int64_t queued = 0, recent = 0;
  for (const TopRow& r : snap.rows) {
    live += r.perch.state == PerchLiveness::live;
    stale += r.perch.state == PerchLiveness::stale;
    // An unknown count adds 0 to the total, while its own cell shows "?".
    queued += r.perch.undelivered.value_or(0);
    recent += r.activity.recent;
  }
  std::vector<std::string> lines;
  auto counted = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const auto perches = static_cast<int64_t>(snap.rows.size());
  const std::string n_live = std::to_string(live), n_stale = std::to_string(stale);
  const std::string n_queued = std::to_string(queued), n_recent = std::to_string(recent);
  // The totals in the longest form that fits, so that a narrow terminal still shows them.
  const std::string clock = "rook top " + local_time_ms_text(snap.now_ms).substr(11, 8);
  const std::string full = " | " + counted(perches, "perch", "perches") + ", " + n_live +
                           " live, " + n_stale + " stale | " + n_queued + " queued | " +
                           counted(recent, "message", "messages") + " in the last minute";
  const std::string shorter = counted(perches, "perch", "perches") + ", " + n_live + " live, " +
                              n_stale + " stale, " + n_queued + " queued, " + n_recent + "/min";
  const std::string shortest = std::to_string(perches) + "p " + n_live + "L " + n_stale + "S " +
                               n_queued + "q " + n_recent + "/m";
  // Measures terminal columns, not bytes; without a width the full form is taken.
  const auto fits = [&](const std::string& text) {
    return layout.columns <= 0 || display_width(text) <= static_cast<std::size_t>(layout.columns);
  };
  Line title(layout.columns, layout.colour);
  // With 2 perches stopped, 2 messages queued and 2 recent, the forms take 89, 43 and 15 columns,
  // so a 20-column terminal gets the last. That one is not measured: Line cuts it if need be.
  if (fits(clock + full)) {
    title.add(clock, BOLD);
    title.add(full);
  } else {
    title.add(fits(shorter) ? shorter : shortest, BOLD);
  }
  lines.push_back(title.take());
  if (snap.journal_problem) {
    Line problem(layout.columns, layout.colour);
    // Each entry of `lines` is counted as one screen row further down, so the message has to stay
    // on one line.
    problem.add("journal: " + one_line_text(*snap.journal_problem), RED);
    lines.push_back(problem.take());
  }

  // Every cell first, so that each column is as wide as its widest cell.
  std::vector<std::vector<std::string>> cells = {
      {"PERCH", "STATE", "PID", "QUEUED", "MSG/MIN", "LAST FROM", "AGE", "NEXT ALARM"}};
  // While the journal cannot be read the count shows "-", but sender and age may still come from
  // an earlier look.
  for (const TopRow& r : snap.rows) {
    const auto& last = r.activity.last;
    cells.push_back({one_line_text(r.perch.id), std::string(liveness_name(r.perch.state)),
                     r.perch.pid ? std::to_string(*r.perch.pid) : "-",
                     r.perch.undelivered ? std::to_string(*r.perch.undelivered) : "?",
                     snap.journal_problem ? "-" : std::to_string(r.activity.recent),
                     !last                  ? "-"
                     : last->sender.empty() ? "(none)"
                                            : one_line_text(last->sender),
                     last ? age_text(last->time_ms, snap.now_ms) : "-",
                     next_alarm_text(r.perch.next_alarm, snap.now_ms)});
  }
  // The header row is among the cells, so a column is at least as wide as its title.
  std::vector<std::size_t> widths(cells.front().size(), 0);
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
    }
  }
  // Numbers are right-aligned, words left-aligned; the last column is not padded.
  const std::vector<bool> right = {false, false, true, true, true, false, true, false};
  // widths[i] is the maximum over the column, so the subtraction cannot wrap. "2" under QUEUED
  // gets five spaces before it and the two-space gap after it. `right` needs one entry per column.
  auto padded = [&](const std::string& text, std::size_t i) {
    const std::string room(widths[i] - display_width(text), ' ');
    std::string cell = right[i] ? room + text : text + (i + 1 < widths.size() ? room : "");
    return i + 1 < widths.size() ? cell + "  " : cell;
  };

  // A short terminal gives up, in turn, the perches past its height (counted on a last line),
  // the blank line and the header; the totals go last.
  if (layout.rows > 0 && lines.size() > static_cast<std::size_t>(layout.rows)) {
    // Keeps the subtraction for `left` from wrapping below zero; with one row, a journal problem
    // is dropped and the totals stay.
    lines.resize(static_cast<std::size_t>(layout.rows));
  }
  const std::size_t perch_count = cells.size() - 1;
  const std::size_t left =
      layout.rows > 0 ? static_cast<std::size_t>(layout.rows) - lines.size() : SIZE_MAX;
  // The 2 stands for the blank line and the header. Otherwise a blank line needs 4 rows: itself,
  // the header, a perch and the "more" line. With 7 perches on 8 rows, left is 7, so 7 - 3 = 4
  // perches are shown and 3 are counted.
  const bool all = left >= perch_count + 2;
  const bool blank = all || left >= 4;
  const bool header = all || left >= 2;
  // The max keeps this from wrapping when left is 0; then no perch and no "more" line is drawn.
  const std::size_t shown =
      all ? perch_count : std::max<std::size_t>(left, blank + header + 1) - blank - header - 1;
  if (blank) lines.push_back("\n");
  // Row 0 of `cells` is the header, so cells[r] belongs to snap.rows[r - 1].
  for (std::size_t r = header ? 0 : 1; r <= shown; ++r) {
    Line line(layout.columns, layout.colour);
    for (std::size_t i = 0; i < cells[r].size(); ++i) {
      std::string_view colour;
      if (r == 0) {
        colour = REVERSE;
      } else if (i == 1) {
        colour = state_colour(snap.rows[r - 1].perch.state);
      }
      // The padding is part of the coloured piece, which makes the header one unbroken bar up to
      // its last title.
      line.add(padded(cells[r][i], i), colour);
    }
    lines.push_back(line.take());
  }
  if (!all && left > 0) {
    Line more(layout.columns, layout.colour);
    more.add("... and " + std::to_string(perch_count - shown) + " more", DIM);
    lines.push_back(more.take());
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

void run_top(bool once) {
  const bool terminal = is_terminal(StandardStream::output);
  // Called for every frame, so a resized terminal is followed. Plain output on a terminal is still
  // cut to its width but has no height limit; elsewhere it has neither.
  auto layout_now = [&](bool plain) {
    TopLayout layout;
    if (auto size = terminal ? terminal_size() : std::nullopt) {
      layout.columns = size->columns;
      if (!plain) layout.rows = size->rows;
    }
    layout.colour = !plain && colour_wanted();
    return layout;
  };
  // Returns before the interrupt hook and the key reader are set up, as a single snapshot needs
  // neither.
  if (once) {
    TopJournal journal;
    (void)write_stdout(render_top(take_top_snapshot(journal), layout_now(true)));
    return;
  }

  // An interrupt only raises this flag, so the loop ends normally and the terminal gets its own
  // screen back.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  install_interrupt_hook(stop);
  KeyReader keys;
  // A terminal that does not take escapes gets the plain snapshots instead.
  const bool screen = terminal && enable_terminal_escapes();
  if (screen && !write_stdout(ENTER_SCREEN)) return;
  TopJournal journal;
  for (;;) {
    std::string frame = render_top(take_top_snapshot(journal), layout_now(!screen));
    if (screen) {
      // Each line clears what a longer one drew before; the last line ends without a line
      // break, which would scroll a full screen.
      std::string drawn(HOME_CURSOR);
      std::size_t start = 0;
      // The break goes before each line but the first: "a\nb\n" is drawn as a, clear, break, b,
      // clear.
      for (std::size_t nl; (nl = frame.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (start > 0) drawn += "\n";
        drawn += frame.substr(start, nl - start);
        drawn += CLEAR_LINE_END;
      }
      // Removes the rows left over from a taller frame.
      frame = drawn + std::string(CLEAR_BELOW);
    } else {
      // A blank line separates one plain snapshot from the next.
      frame += "\n";
    }
    if (!write_stdout(frame)) break;
    const auto next = steady_clock::now() + REFRESH;
    bool quit = false;
    // Another key only starts a new wait for the time that is left, so typing does not hasten the
    // next frame.
    while (!quit && !stop->load()) {
      // Rounded up, 0.4 ms becomes a wait of 1 ms; rounded down, it would end the wait early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - steady_clock::now());
      if (left.count() <= 0) break;
      const std::optional<char> key = keys.read_key(static_cast<int>(left.count()));
      // On a timeout the optional is empty and equals neither letter.
      quit = key == 'q' || key == 'Q';
    }
    if (quit || stop->load()) break;
  }
  // Reached after a failed write as well, so restoring the screen is still tried.
  if (screen) (void)write_stdout(LEAVE_SCREEN);
}

}  // namespace kiv
