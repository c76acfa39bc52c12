// Hands one message to a perch: directly over its registered listener, else into its spool.
#pragma once

#include <chrono>
#include <string_view>

namespace kiv {

// Longest wait for the connection to the recipient's listener.
constexpr std::chrono::seconds CONNECT_TIMEOUT{2};

// Longest wait for the frame to be written once connected; after it the message is spooled.
constexpr std::chrono::seconds WRITE_TIMEOUT{2};

// Delivers `body` from `reply_to` (may be empty) to `recipient`. Reports nothing. A registry row
// whose listener does not answer and whose process has died is removed on the way.
// Throws ThreadStop only when the home directory cannot be resolved.
void deliver(std::string_view recipient, std::string_view reply_to, std::string_view body);

}  // namespace kiv
