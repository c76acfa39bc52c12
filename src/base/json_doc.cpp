#include "base/json_doc.h"

#include <exception>

namespace kiv {

namespace {

struct TooDeep {};

}  // namespace

std::optional<JsonDoc> parse_json_doc(std::string_view text, std::string* error,
                                      const JsonDocHook& hook) {
  using Event = nlohmann::json::parse_event_t;
  // The depth given with a start event counts the containers around the one starting.
  JsonDocHook bounded = [&hook](int depth, Event event, JsonDoc& parsed) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH) {
      throw TooDeep{};
    }
    return hook ? hook(depth, event, parsed) : true;
  };
  try {
    return JsonDoc::parse(text.begin(), text.end(), bounded);
  } catch (const TooDeep&) {
    if (error) *error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = e.what();
  }
  return std::nullopt;
}

std::string json_line(const JsonDoc& j) {
  return j.dump(-1, ' ', false, JsonDoc::error_handler_t::replace) + "\n";
}

}  // namespace kiv
