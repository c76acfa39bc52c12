// JSON documents read from files that anyone with access to the home may have written, and the
// one-line form every program prints JSON in.
//
// Nesting is bounded: a document nested deeper than MAX_JSON_DEPTH is unreadable, so neither
// the reader nor a later writer of the same value can run out of stack on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kiv {

// Arrays and objects nested deeper than this make a document unreadable.
constexpr int MAX_JSON_DEPTH = 128;

using JsonDoc = nlohmann::ordered_json;

// The parser's per-event hook (see nlohmann::basic_json::parser_callback_t).
using JsonDocHook = JsonDoc::parser_callback_t;

// Parses `text` as one JSON document nested at most MAX_JSON_DEPTH deep, calling `hook` (when
// given) for each parse event as nlohmann's parser would. On failure returns nullopt and, when
// `error` is given, the reason; an exception thrown by `hook` propagates. Linear in the text's
// length without a hook; with one, nlohmann's callback parser costs the square of an array's
// length, so hooks are for small documents. Any thread.
std::optional<JsonDoc> parse_json_doc(std::string_view text, std::string* error = nullptr,
                                      const JsonDocHook& hook = nullptr);

// `j` as one line of compact JSON ending in "\n"; invalid UTF-8 in strings becomes U+FFFD.
std::string json_line(const JsonDoc& j);

}  // namespace kiv
