// User nkeys: the ed25519 keys a NATS server knows its users by. A seed is the secret ("SU...",
// 58 characters), the public key is what the server's configuration names ("U...", 56
// characters). Both are base32 without padding of a prefix, the key bytes and a CRC-16 of them.
//
// A seed is never written to a log or an error text. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv {

// The seed text of the ed25519 private key `key` (its 32 raw bytes).
std::string user_seed_of(const std::array<uint8_t, 32>& key);

// A new seed of 32 random bytes from the system's generator; an Error when it has none.
Result<std::string> new_user_seed();

// The public key of `seed`; invalid_data when `seed` is not a valid user seed.
Result<std::string> user_public_key(std::string_view seed);

// True when `key` is a user public key: "U", base32, its checksum right.
bool is_user_public_key(std::string_view key);

// The seed in `file`: its first line that looks like a user seed (58 base32 characters from
// "SU"; surrounding blanks ignored). not_found when the file cannot be read; invalid_data,
// naming the file, when no line looks like one or its checksum is wrong.
Result<std::string> read_user_seed(const std::filesystem::path& file);

// The public key of the seed in `file`, found as read_user_seed finds it; its errors.
Result<std::string> seed_file_public_key(const std::filesystem::path& file);

}  // namespace kiv
