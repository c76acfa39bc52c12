#include "base/json_doc.h"

#include <exception>

namespace kiv {

namespace {

// True when the arrays and objects of `text` nest at most `limit` deep. Brackets inside strings
// are text; for text that is not JSON the answer is whatever its brackets say, and the parser
// then gives the reason it is not JSON.
bool nests_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<JsonDoc> parse_json_doc(std::string_view text, std::string* error,
                                      const JsonDocHook& hook) {
  // Checked before parsing rather than through the parser's callback: with a callback nlohmann
  // looks through the whole parent array at the end of every element, which makes a long array
  // cost the square of its length.
  if (!nests_within(text, MAX_JSON_DEPTH)) {
    if (error) *error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return std::nullopt;
  }
  try {
    return hook ? JsonDoc::parse(text.begin(), text.end(), hook)
                : JsonDoc::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
  }
  return std::nullopt;
}

std::string json_line(const JsonDoc& j) {
  return j.dump(-1, ' ', false, JsonDoc::error_handler_t::replace) + "\n";
}

}  // namespace kiv
