#include "bridge/nkeys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/text.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace {

constexpr std::string_view BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The first byte of every encoded key says what it is; a seed carries the kind of its key in
// the five bits after its own.
constexpr uint8_t PREFIX_SEED = 18 << 3;  // "S"
constexpr uint8_t PREFIX_USER = 20 << 3;  // "U"

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SEED_CHARS = 58;        // (2 + 32 + 2) bytes
constexpr std::size_t PUBLIC_KEY_CHARS = 56;  // (1 + 32 + 2) bytes

// libcrypto is loaded when a key is first made or read, as libnats is: every other command of
// rook starts without it (linking it cost each start several milliseconds).
#define KIV_CRYPTO_FUNCTIONS(X)   \
  X(EVP_PKEY_free)                \
  X(EVP_PKEY_get_raw_public_key)  \
  X(EVP_PKEY_new_raw_private_key) \
  X(RAND_bytes)

struct CryptoApi {
#define KIV_CRYPTO_POINTER(f) decltype(&::f) f = nullptr;
  KIV_CRYPTO_FUNCTIONS(KIV_CRYPTO_POINTER)
#undef KIV_CRYPTO_POINTER
};

CryptoApi g_crypto;

// The loaded functions, or the reason they cannot be; loads once per process. Any thread.
Result<const CryptoApi*> crypto() {
  static const Status loaded = []() -> Status {
    Result<void*> lib = load_library(KIV_CRYPTO_LIBRARY);
    if (!lib) return Error{lib.error().kind, "cannot load libcrypto: " + lib.error().message};
#define KIV_CRYPTO_LOAD(f)                                                    \
  g_crypto.f = reinterpret_cast<decltype(&::f)>(library_symbol(*lib, #f));    \
  if (g_crypto.f == nullptr) {                                                \
    return Error{ErrorKind::not_found,                                        \
                 std::string(KIV_CRYPTO_LIBRARY) + " has no function " + #f}; \
  }
    KIV_CRYPTO_FUNCTIONS(KIV_CRYPTO_LOAD)
#undef KIV_CRYPTO_LOAD
    return Ok{};
  }();
  if (!loaded) return loaded.error();
  return &g_crypto;
}

// Overwrites a secret; volatile, so that the writes are not dropped as dead stores.
void wipe(void* data, std::size_t size) {
  volatile auto* p = static_cast<volatile uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Bytes that held a secret are overwritten before they are freed.
struct Wiped {
  std::vector<uint8_t> bytes;
  ~Wiped() { wipe(bytes.data(), bytes.size()); }
};

std::string base32_encode(std::span<const uint8_t> bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += BASE32[(buffer >> bits) & 31];
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits > 0) out += BASE32[(buffer << (5 - bits)) & 31];
  return out;
}

// Nullopt for a character outside the alphabet, or trailing bits that make no byte but are
// not zero: each text has one encoding.
std::optional<std::vector<uint8_t>> base32_decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t value = BASE32.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
    buffer &= (1u << bits) - 1;
  }
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

// CRC-16/XMODEM: polynomial 0x1021, starting at 0.
uint16_t crc16(std::span<const uint8_t> bytes) {
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

// `bytes` with their checksum (little-endian), in base32.
std::string encode_checked(std::vector<uint8_t> bytes) {
  const uint16_t crc = crc16(bytes);
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
  std::string text = base32_encode(bytes);
  wipe(bytes.data(), bytes.size());
  return text;
}

// The bytes of `text` without their checksum, or nullopt when it is not base32 or the checksum
// is wrong.
std::optional<std::vector<uint8_t>> decode_checked(std::string_view text) {
  auto bytes = base32_decode(text);
  if (!bytes || bytes->size() < 2) return std::nullopt;
  Wiped all{std::move(*bytes)};
  const std::size_t n = all.bytes.size() - 2;
  const uint16_t crc = static_cast<uint16_t>(all.bytes[n] | (all.bytes[n + 1] << 8));
  if (crc16(std::span(all.bytes).first(n)) != crc) return std::nullopt;
  return std::vector<uint8_t>(all.bytes.begin(), all.bytes.begin() + static_cast<long>(n));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { g_crypto.EVP_PKEY_free(p); }
};

Result<std::string> public_key_of(std::span<const uint8_t> key) {
  auto api = crypto();
  if (!api) return api.error();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      (*api)->EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::vector<uint8_t> out(1 + KEY_BYTES);
  out[0] = PREFIX_USER;
  std::size_t len = KEY_BYTES;
  if (!pkey || (*api)->EVP_PKEY_get_raw_public_key(pkey.get(), out.data() + 1, &len) != 1 ||
      len != KEY_BYTES) {
    return Error{ErrorKind::other, "OpenSSL cannot make an ed25519 key"};
  }
  return encode_checked(std::move(out));
}

bool looks_like_seed(std::string_view line) {
  return line.size() == SEED_CHARS && line.starts_with("SU") &&
         line.find_first_not_of(BASE32) == std::string_view::npos;
}

}  // namespace

std::string user_seed_of(const std::array<uint8_t, 32>& key) {
  std::vector<uint8_t> raw{static_cast<uint8_t>(PREFIX_SEED | (PREFIX_USER >> 5)),
                           static_cast<uint8_t>((PREFIX_USER & 31) << 3)};
  raw.insert(raw.end(), key.begin(), key.end());
  return encode_checked(std::move(raw));
}

Result<std::string> new_user_seed() {
  auto api = crypto();
  if (!api) return api.error();
  std::array<uint8_t, KEY_BYTES> key{};
  if ((*api)->RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Error{ErrorKind::other, "the system's random generator failed"};
  }
  std::string seed = user_seed_of(key);
  wipe(key.data(), key.size());
  return seed;
}

Result<std::string> user_public_key(std::string_view seed) {
  const Error invalid{ErrorKind::invalid_data, "not a user nkey seed"};
  if (!looks_like_seed(seed)) return invalid;
  auto raw = decode_checked(seed);
  if (!raw) return invalid;
  Wiped bytes{std::move(*raw)};
  const auto& b = bytes.bytes;
  if (b.size() != 2 + KEY_BYTES || (b[0] & 0xF8) != PREFIX_SEED ||
      (((b[0] & 7) << 5) | ((b[1] & 0xF8) >> 3)) != PREFIX_USER) {
    return invalid;
  }
  return public_key_of(std::span(b).subspan(2));
}

bool is_user_public_key(std::string_view key) {
  if (key.size() != PUBLIC_KEY_CHARS || !key.starts_with("U")) return false;
  auto raw = decode_checked(key);
  return raw && raw->size() == 1 + KEY_BYTES && (*raw)[0] == PREFIX_USER;
}

Result<std::string> read_user_seed(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  if (!text) return Error{ErrorKind::not_found, "cannot read '" + path_text(file) + "'"};
  struct WipedText {
    std::string& text;
    ~WipedText() { wipe(text.data(), text.size()); }
  } wiped{*text};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    if (!looks_like_seed(line)) continue;
    if (!user_public_key(line)) {
      return Error{ErrorKind::invalid_data, single_quoted(path_text(file)) +
                                                " holds a damaged user nkey seed (wrong checksum)"};
    }
    return std::string(line);
  }
  return Error{ErrorKind::invalid_data, single_quoted(path_text(file)) +
                                            " holds no user nkey seed (a line starting with SU)"};
}

Result<std::string> seed_file_public_key(const std::filesystem::path& file) {
  auto seed = read_user_seed(file);
  if (!seed) return seed.error();
  auto key = user_public_key(*seed);
  wipe(seed->data(), seed->size());
  return key;
}

}  // namespace kiv
