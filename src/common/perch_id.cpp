#include "common/perch_id.h"

#include "base/text.h"

namespace kiv {

bool is_valid_perch_id(std::string_view text) {
  if (text.empty() || text.size() > MAX_PERCH_ID_BYTES) return false;
  if (text == "." || text == "..") return false;
  // An id is also a file name ("<id>.json.lock" must fit 255 bytes), a registry key and text in
  // status lines and event blocks, so it is UTF-8 without control characters (NUL included).
  if (!is_valid_utf8(text) || has_control_character(text)) return false;
  return text.find_first_of("/\\") == std::string_view::npos;
}

std::optional<PerchId> PerchId::parse(std::string_view text) {
  if (!is_valid_perch_id(text)) return std::nullopt;
  return PerchId(std::string(text));
}

std::optional<PerchId> psyche_of(const PerchId& id) { return PerchId::parse(id.str() + "-psyche"); }

}  // namespace kiv
