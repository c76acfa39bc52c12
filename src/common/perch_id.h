// The perch id: the text naming one perch, used unchanged as a path component, a registry key
// and a sender. Only a valid text becomes a PerchId, so what takes one need not check it again:
// an id is checked once, where it enters (a command line, another machine, a file on disk).
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The longest perch id, in bytes.
constexpr std::size_t MAX_PERCH_ID_BYTES = 200;

// True when `text` is one path component: not empty, not "." or "..", free of "/" and "\",
// valid UTF-8 without control characters (C0, DEL, C1), at most MAX_PERCH_ID_BYTES long.
bool is_valid_perch_id(std::string_view text);

class PerchId {
 public:
  // The id `text` names, or nullopt when is_valid_perch_id refuses it.
  static std::optional<PerchId> parse(std::string_view text);

  const std::string& str() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }

  // For status lines and messages: the id's text joined to other text.
  friend std::string operator+(std::string_view text, const PerchId& id) {
    return std::string(text) + id.text_;
  }
  friend std::string operator+(const PerchId& id, std::string_view text) {
    return id.text_ + std::string(text);
  }

  friend bool operator==(const PerchId&, const PerchId&) = default;
  friend std::strong_ordering operator<=>(const PerchId&, const PerchId&) = default;

 private:
  explicit PerchId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "<id>-psyche": the companion perch that a perch reports its host's documents to. Still one
// path component only when the id leaves room for the suffix; nullopt otherwise.
std::optional<PerchId> psyche_of(const PerchId& id);

}  // namespace kiv
