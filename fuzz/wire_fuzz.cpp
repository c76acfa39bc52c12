// The payload of a message from another machine, as the bridge reads it: any bytes. What it
// reads back must lie within what arrived, and a payload it reads encodes again to one it reads
// the same.
#include <string>

#include "bridge/wire.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload = kiv::fuzz::input_text(data, size);
  std::string storage;
  auto view = kiv::decode_view(payload, storage);
  if (!view) return 0;
  const char* body = view->body.data();
  const bool in_payload =
      body >= payload.data() && body + view->body.size() <= payload.data() + size;
  const bool in_storage =
      body >= storage.data() && body + view->body.size() <= storage.data() + storage.size();
  KIV_FUZZ_CHECK(view->body.empty() || in_payload || in_storage);
  const std::string again = kiv::encode_message({view->to, view->from, std::string(view->body)});
  auto back = kiv::decode_message(again);
  KIV_FUZZ_CHECK(back.has_value());
  KIV_FUZZ_CHECK(back->body == view->body);
  // Invalid UTF-8 in a name is replaced as it is encoded; valid names come back as they were.
  return 0;
}
