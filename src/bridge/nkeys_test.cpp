/*
 * Checks the nkey code from the encoding up to a real login. Fixed vectors pin the exact text of a
 * seed and its public key, and fresh random pairs are checked for their shape and for a repeatable
 * derivation. Altered, cut or swapped texts must be rejected, and seed files are read from a
 * temporary directory. The last test gives a running NATS server one public key and connects
 * through NatsLink with the matching seed, another seed and none.
 */
#include "bridge/nkeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "testing/nats_test_server.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;

// The first key pair of RFC 8032 (section 7.1), and its seed and public key encoded with
// Python's base64.b32encode and binascii.crc_hqx (CRC-16/XMODEM): prefix bytes 0x95 0x00 for
// a user seed, 0xA0 for a user public key, the checksum little-endian.
constexpr std::array<uint8_t, 32> RFC_PRIVATE = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr const char* RFC_SEED = "SUAJ2YNRTXX72WTAXKCEV5ES5QWMIRCJYVUXWMTJDFYDXLADDSXH6YALCA";
constexpr const char* RFC_PUBLIC = "UDLVVGABQKYQVN6VJP7NHSLEA45A5YLS6PNKMIZFV4BBU2HXA5IRUVAL";

// `text` with its character at `at` replaced by another of the alphabet.
std::string with_changed_char(std::string text, std::size_t at) {
  // The new character is always different and still base32, so the alphabet check cannot be what
  // rejects the text.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

TEST(NKeys, TheEncodingOfAKnownKeyPair) {
  EXPECT_EQ(user_seed_of(RFC_PRIVATE), RFC_SEED);
  auto key = user_public_key(RFC_SEED);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(*key, RFC_PUBLIC);
  EXPECT_TRUE(is_user_public_key(RFC_PUBLIC));
}

TEST(NKeys, NewSeedsDifferAndEachYieldsAUserPublicKey) {
  auto a = new_user_seed(), b = new_user_seed();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const auto& seed : {*a, *b}) {
    EXPECT_EQ(seed.size(), 58u);
    // The prefix bytes 0x95 0x00 begin with the five-bit groups 10010 and 10100, 18 and 20 in the
    // alphabet, which are S and U whatever the key.
    EXPECT_TRUE(seed.starts_with("SU")) << seed;
    auto key = user_public_key(seed);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_TRUE(is_user_public_key(*key)) << *key;
    EXPECT_EQ(*user_public_key(seed), *key);
  }
  EXPECT_NE(*user_public_key(*a), *user_public_key(*b));
}

TEST(NKeys, DamagedOrForeignTextIsNoKey) {
  // Positions 0 and 1 would already fail the "SU" test. The 36 bytes of a seed fill 288 of the 290
  // bits in 58 characters, so at 57 the final A becoming B sets a leftover bit, and base32_decode
  // refuses it before any checksum is compared.
  for (std::size_t at : {2u, 30u, 57u}) {
    EXPECT_FALSE(user_public_key(with_changed_char(RFC_SEED, at)).ok()) << at;
  }
  for (std::size_t at : {1u, 30u, 55u}) {
    EXPECT_FALSE(is_user_public_key(with_changed_char(RFC_PUBLIC, at))) << at;
  }
  // Each of these fails on length or on the capital "SU", before anything is decoded.
  for (const std::string& text :
       std::vector<std::string>{"", "SU", "su" + std::string(RFC_SEED).substr(2),
                                std::string(RFC_SEED) + "A", RFC_PUBLIC}) {
    EXPECT_FALSE(user_public_key(text).ok()) << text;
  }
  EXPECT_FALSE(is_user_public_key(RFC_SEED));
  EXPECT_FALSE(is_user_public_key(std::string(RFC_PUBLIC).substr(0, 55)));
}

TEST(NKeys, ASeedFileIsReadByItsFirstSeedLine) {
  TempDir dir;
  // Still 58 base32 characters from "SU", so it passes for a seed line and fails only at the
  // checksum.
  const std::string damaged = with_changed_char(RFC_SEED, 40);
  struct Case {
    std::string content;
    bool found;
    std::string says;
  };
  // The second case needs the comment and blank lines skipped and the blanks and carriage return
  // trimmed. In the last, a good seed follows the damaged one, yet the read must fail: the first
  // line that looks like a seed decides.
  const Case cases[] = {
      {std::string(RFC_SEED) + "\n", true, ""},
      {"# the key of m1\n\n  " + std::string(RFC_SEED) + " \r\nSUother\n", true, ""},
      {"", false, "holds no user nkey seed"},
      {std::string(RFC_PUBLIC) + "\n", false, "holds no user nkey seed"},
      {damaged + "\n" + RFC_SEED + "\n", false, "checksum"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "m1.nk";
    write_file(file, c.content);
    auto seed = read_user_seed(file);
    ASSERT_EQ(seed.ok(), c.found) << c.content;
    if (c.found) {
      EXPECT_EQ(*seed, RFC_SEED);
      EXPECT_EQ(*seed_file_public_key(file), RFC_PUBLIC);
    } else {
      EXPECT_EQ(seed.error().kind, ErrorKind::invalid_data);
      EXPECT_NE(seed.error().message.find(c.says), std::string::npos) << seed.error().message;
      EXPECT_NE(seed.error().message.find(path_text(file)), std::string::npos);
      // The error names the file but must not repeat any of the seed, even a damaged one.
      EXPECT_EQ(seed.error().message.find(damaged.substr(2, 20)), std::string::npos);
    }
  }
  // An unreadable file has its own error kind, apart from a file without a usable seed.
  auto missing = read_user_seed(dir.path() / "none.nk");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

// The server knows a user by the public key alone and asks for a signature made with the seed:
// a seed whose encoding or key derivation were wrong would not get in.
TEST(NKeys, AServerConfiguredWithThePublicKeyAdmitsItsSeedAlone) {
  TempDir dir;
  auto seed = new_user_seed(), stranger = new_user_seed();
  ASSERT_TRUE(seed.ok() && stranger.ok());
  const std::string key = *user_public_key(*seed);
  NatsTestServer server([&](uint16_t port, const fs::path& store) {
    return "listen: \"127.0.0.1:" + std::to_string(port) + "\"\njetstream { store_dir: \"" +
           path_text(store) + "\" }\nauthorization { users: [ { nkey: \"" + key + "\" } ] }\n";
  });
  write_file(dir.path() / "m1.nk", *seed + "\n");
  write_file(dir.path() / "other.nk", *stranger + "\n");

  BridgeSettings s;
  s.server = server.url();
  s.machine = "m1";
  s.nkey = path_text(dir.path() / "m1.nk");
  auto link = NatsLink::connect(s, NatsLink::Mode::kOneShot, 5000ms);
  ASSERT_TRUE(link.ok()) << link.error().message;
  EXPECT_TRUE(link->ensure_stream("m1", StreamLimits{}).ok());

  // The empty name stands for a connection with no nkey set at all.
  for (const char* refused : {"other.nk", ""}) {
    s.nkey = *refused == '\0' ? "" : path_text(dir.path() / refused);
    auto other = NatsLink::connect(s, NatsLink::Mode::kOneShot, 5000ms);
    ASSERT_FALSE(other.ok()) << refused;
    // Without its first letter the word matches whether or not it is capitalised.
    EXPECT_NE(other.error().message.find("uthorization"), std::string::npos)
        << other.error().message;
  }
}

}  // namespace
}  // namespace kiv
