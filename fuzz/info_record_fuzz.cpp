// The perch record reader on arbitrary text; what it accepts must survive a write and a read.
#include <string>

#include "common/types.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  std::string error;
  std::optional<InfoJson> info = parse_info(kiv::fuzz::input_text(data, size), &error);
  if (!info) {
    KIV_FUZZ_CHECK(!error.empty());
    return 0;
  }
  const std::string once = serialize_info(*info);
  std::optional<InfoJson> again = parse_info(once, &error);
  KIV_FUZZ_CHECK(again.has_value());
  KIV_FUZZ_CHECK(serialize_info(*again) == once);
  return 0;
}
