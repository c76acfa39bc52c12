// The id every message gets at its sender: unique within the home (and beyond: 128 random
// bits), kept with the message wherever it goes (the spool, the journal, another machine), and
// named by a reply (`--reply-to`) to say which message it answers.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// 32 lower-case hexadecimal digits from a generator seeded by the system's random source, once
// per thread. Any thread.
std::string new_message_id();

// True when `text` has the form new_message_id makes.
bool is_message_id(std::string_view text);

// What a message carries besides its sender and body.
struct MessageTags {
  std::string id;        // made by its sender; empty where none came (a listener then makes one)
  std::string reply_to;  // the id of the message it answers; empty: none
  bool urgent = false;   // printed at once, even while its host is busy
  friend bool operator==(const MessageTags&, const MessageTags&) = default;
};

}  // namespace kiv
