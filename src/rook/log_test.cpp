#include "rook/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "common/trace.h"
#include "platform/platform.h"

namespace kiv {
namespace {

TEST(LogLines, ARecordIsOneLineOfTextOrOneJsonObject) {
  JournalRecord r;
  r.id = 12;
  r.time_ms = 1'800'000'000'123;
  r.perch = "b";
  r.sender = "a@m2";
  r.via = "bridge";
  r.body = "two\nlines \x1b[31mred";
  r.printed_ms = 1'800'000'001'000;

  const std::string text = record_text_line(r);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.123 b <- a@m2 \[bridge\] two\\nlines )"
                       R"(\\x1b\[31mred\n)")))
      << text;
  r.repeats = 2;
  EXPECT_NE(record_text_line(r).find(" [bridge, printed 3 times] "), std::string::npos);
  r.printed_ms.reset();
  r.sender.clear();
  EXPECT_NE(record_text_line(r).find(" b <- - [bridge, waiting] "), std::string::npos);

  r.printed_ms = 1'800'000'001'000;
  const std::string json = record_json_line(r);
  ASSERT_TRUE(json.ends_with("\n"));
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
  const auto j = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "perch", "from", "via", "body", "printed",
                                            "message_id", "reply_to"}));
  EXPECT_EQ(j["id"], 12);
  EXPECT_EQ(j["body"], r.body);
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), iso)) << j["time"];
  EXPECT_TRUE(j["time"].get<std::string>().find(".123") != std::string::npos);
  EXPECT_TRUE(std::regex_match(j["printed"].get<std::string>(), iso)) << j["printed"];
  r.printed_ms.reset();
  EXPECT_TRUE(nlohmann::json::parse(record_json_line(r))["printed"].is_null());
  // Milliseconds before 1970 count down from the second before.
  EXPECT_TRUE(iso_time_ms_text(-1).find(":59.999") != std::string::npos) << iso_time_ms_text(-1);
}

}  // namespace
}  // namespace kiv
