// The UTF-8 helpers on arbitrary bytes: each agrees with the others.
#include <string>

#include "base/text.h"
#include "common/rookery.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  const std::string_view text = kiv::fuzz::input_text(data, size);

  const bool valid = is_valid_utf8(text);
  KIV_FUZZ_CHECK(valid == utf8_error_text(text).empty());
  const std::string lossy = utf8_lossy(text);
  KIV_FUZZ_CHECK(is_valid_utf8(lossy));
  KIV_FUZZ_CHECK(!valid || lossy == text);
  KIV_FUZZ_CHECK(utf8_lossy(lossy) == lossy);
  KIV_FUZZ_CHECK(utf16_to_utf8(utf8_to_utf16(text)) == lossy);

  // Any UTF-16 (here the input's byte pairs) survives WTF-8 unchanged.
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string wtf8 = utf16_to_wtf8(wide);
  KIV_FUZZ_CHECK(wtf8_to_utf16(wtf8) == wide);
  KIV_FUZZ_CHECK(is_valid_utf8(utf16_to_utf8(wide)));

  // The trim returns a part of its input, trimmed again it stays as it is.
  const std::string_view trimmed = trim_unicode_white_space(text);
  KIV_FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= text.data() &&
                                     trimmed.data() + trimmed.size() <= text.data() + text.size()));
  KIV_FUZZ_CHECK(trim_unicode_white_space(trimmed) == trimmed);

  // An accepted perch id is UTF-8, short and without a control character.
  if (is_valid_perch_id(text)) {
    KIV_FUZZ_CHECK(valid && text.size() <= MAX_PERCH_ID_BYTES);
    KIV_FUZZ_CHECK(!has_control_character(text));
  }
  return 0;
}
