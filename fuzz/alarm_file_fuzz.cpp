// The alarm-file reader on arbitrary text; what it accepts must survive a write and a read,
// and the written text stays in proportion with the alarms it holds.
#include <string>

#include "fuzz_check.h"
#include "rook/new_alarm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  std::optional<std::vector<Alarm>> alarms = parse_alarms_text(kiv::fuzz::input_text(data, size));
  if (!alarms) return 0;
  const std::string text = alarms_text(*alarms);
  size_t payload = 0;
  for (const Alarm& a : *alarms) payload += a.message.size();
  // Indent, keys, an epoch and escapes (at most 6 bytes for each byte of message) per alarm.
  KIV_FUZZ_CHECK(text.size() <= 2 + alarms->size() * 80 + payload * 6);
  std::optional<std::vector<Alarm>> again = parse_alarms_text(text);
  KIV_FUZZ_CHECK(again.has_value());
  KIV_FUZZ_CHECK(*again == *alarms);
  return 0;
}
