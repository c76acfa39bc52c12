#include "rook/frame_store.h"

#include "common/protocol.h"

namespace kiv {

Status store_frames(const PerchId& id, SpoolConnection& spool, JournalWriter& journal,
                    std::vector<ReceivedFrame>& frames) {
  std::vector<NewMessage> messages;
  for (const auto& f : frames) {
    SenderBody m = split_reply_to(f.payload);
    messages.push_back(NewMessage{std::move(m.sender), std::move(m.body)});
  }
  std::vector<SpoolRowRef> rows;
  if (Status stored = spool.enqueue_messages(messages, &rows); !stored) return stored;
  std::vector<JournalEntry> entries;
  for (std::size_t i = 0; i < messages.size() && i < rows.size(); ++i) {
    entries.push_back(JournalEntry{JournalEntry::Event::stored, id, messages[i].sender,
                                   messages[i].body, Route::listener, rows[i],
                                   frames[i].sender_port});
  }
  PerchListener::acknowledge(frames);
  journal.write_soon(entries);  // a row without its record gets one when it is printed
  return Ok{};
}

}  // namespace kiv
