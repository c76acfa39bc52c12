/*
 * Makes message ids by writing two 64-bit random words as 16 hexadecimal digits each, and checks
 * text for that form.
 */
#include "common/message_id.h"

#include <cstdint>
#include <random>

namespace kiv {

std::string new_message_id() {
  static thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  for (int word = 0; word < 2; ++word) {
    uint64_t v = gen();
    // The lowest four bits come first: 0x1F is written as "f1" and fourteen zeros.
    for (int i = 0; i < 16; ++i, v >>= 4) id += HEX[v & 0xF];
  }
  return id;
}

bool is_message_id(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace kiv
