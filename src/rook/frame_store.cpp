/*
 * Moves received frames into the spool, then acknowledges them, then queues their journal entries;
 * a failed spool write returns before the later steps.
 */
#include "rook/frame_store.h"

namespace kiv {

Status store_frames(const PerchId& id, SpoolConnection& spool, JournalWriter& journal,
                    std::vector<ReceivedFrame>& frames) {
  std::vector<NewMessage> messages;
  for (const auto& f : frames) {
    messages.push_back(NewMessage{f.sender, f.body, f.route, f.tags, f.verified});
  }
  std::vector<SpoolRowRef> rows;
  if (Status stored = spool.enqueue_messages(messages, &rows); !stored) return stored;
  std::vector<JournalEntry> entries;
  // Messages were built in frame order, so rows[i] belongs to frames[i]; with fewer rows than
  // frames the loop stops at the shorter list.
  for (std::size_t i = 0; i < frames.size() && i < rows.size(); ++i) {
    entries.push_back(JournalEntry{JournalEntry::Event::stored, id, frames[i].sender,
                                   frames[i].body, frames[i].route, rows[i], frames[i].origin,
                                   frames[i].tags.id, frames[i].tags.reply_to, frames[i].verified});
  }
  PerchListener::acknowledge(frames);
  journal.write_soon(entries);  // a row without its record gets one when it is printed
  return Ok{};
}

}  // namespace kiv
