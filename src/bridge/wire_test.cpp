#include "bridge/wire.h"

#include <gtest/gtest.h>


namespace kiv {
namespace {

TEST(Wire, RemoteAddressSplitsAtTheLastAt) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  const Case cases[] = {
      {"bob", std::nullopt},
      {"bob@m2", std::pair<std::string, std::string>{"bob", "m2"}},
      {"bob@work@m2", std::pair<std::string, std::string>{"bob@work", "m2"}},
      {"bob@", std::pair<std::string, std::string>{"bob", ""}},
      {"@m2", std::pair<std::string, std::string>{"", "m2"}},
  };
  for (const auto& c : cases) {
    auto r = split_remote_address(c.text);
    ASSERT_EQ(r.has_value(), c.parts.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->perch, c.parts->first) << c.text;
      EXPECT_EQ(r->machine, c.parts->second) << c.text;
    }
  }
}

TEST(Wire, MachineNamesComeFromTheHostNameUpToItsFirstDot) {
  EXPECT_EQ(machine_from_host_name("web1.example.com"), "web1");
  EXPECT_EQ(machine_from_host_name("box"), "box");
  EXPECT_EQ(machine_from_host_name("my box"), std::nullopt);
  EXPECT_EQ(machine_from_host_name(""), std::nullopt);
}

TEST(Wire, MessagesSurviveTheRoundTripByteForByte) {
  using namespace std::string_literals;
  for (const WireMessage& m :
       {WireMessage{"bob@work", "al\"ice", "line one\nline two \xE2\x9C\x93 {\"json\":1}"},
        WireMessage{"b", "", "\xFF\xFE not utf-8, a NUL \0 and \r\n"s},
        WireMessage{"b", "a", ""}}) {
    auto back = decode_message(encode_message(m));
    ASSERT_TRUE(back.has_value()) << m.body;
    EXPECT_EQ(back->to, m.to);
    EXPECT_EQ(back->from, m.from);
    EXPECT_EQ(back->body, m.body);
  }
  // The body travels as it is: the payload is the body and one short line.
  const std::string big(100000, '\x01');
  EXPECT_LT(encode_message(WireMessage{"b", "a", big}).size(), big.size() + 64);

  // The older single-object form is still read; its machine counts for nothing.
  auto older = decode_message(R"({"to":"b","from":"a","from_machine":"m1","body":"x\ny"})");
  ASSERT_TRUE(older.has_value());
  EXPECT_EQ(older->body, "x\ny");
}

TEST(Wire, MalformedPayloadsAreRefused) {
  for (const char* bad :
       {"", "not json", "[]\nbody", "{\"to\":\"b\"}\nbody",
        "{\"to\":\"b\",\"from\":\"a\",\"body\":\"x\"}", "{\"to\":1,\"from\":\"a\"}\nx",
        "{\"to\":1,\"from\":\"a\",\"from_machine\":\"m\",\"body\":\"x\"}"}) {
    EXPECT_FALSE(decode_message(bad).has_value()) << bad;
  }
}

// What another machine sends is measured before it is parsed: a route line too long or nested
// too deep is refused whole, whatever it holds besides the two names.
TEST(Wire, ARouteLineIsBoundedInSizeAndNestingBeforeItIsRead) {
  const std::string route = R"({"to":"b","from":"a")";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string padded = route + R"(,"pad":")" + std::string(MAX_ROUTE_LINE_BYTES, 'p') + "\"}";
  for (const std::string& bad :
       {route + R"(,"x":)" + deep + "}\nbody", padded + "\nbody",
        std::string(8 * 1024 * 1024, '[') + std::string(8 * 1024 * 1024, ']') + "\nbody",
        R"({"to":"b","from":"a","from_machine":"m1","body":")" +
            std::string(MAX_OLDER_FORM_BYTES, 'x') + "\"}"}) {
    EXPECT_FALSE(decode_message(bad).has_value()) << bad.substr(0, 80);
  }
  // The longest names, escaped at their longest, still fit.
  const std::string id(200, '\x01');
  auto longest = decode_message(encode_message({id, id, "body"}));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->to, id);
  EXPECT_EQ(longest->body, "body");
}

TEST(Wire, AMessageMustFitOneFrameAsItsRecipientGetsIt) {
  const std::string room(MAX_MESSAGE_BYTES - payload_size("a@m1", ""), 'x');
  EXPECT_EQ(message_size_problem("a", room, "m1"), std::nullopt);
  EXPECT_NE(message_size_problem("a", room + "x", "m1"), std::nullopt);
  // A longer machine name leaves less room.
  EXPECT_NE(message_size_problem("a", room, "m12"), std::nullopt);
}

TEST(Wire, SubjectsNameBothMachinesAndOnlyValidSendersAreRead) {
  EXPECT_EQ(message_subject("m2", "m1"), "kiv.to.m2.from.m1");
  EXPECT_EQ(sender_machine("kiv.to.m2.from.m1", "m2"), "m1");
  for (const char* bad : {"kiv.to.m2", "kiv.to.m2.from.", "kiv.to.m3.from.m1",
                          "kiv.to.m2.from.m1.x", "kiv.to.m2.from.m 1"}) {
    EXPECT_EQ(sender_machine(bad, "m2"), std::nullopt) << bad;
  }
}

TEST(Wire, ServerUrlsAreCheckedForSecretsSchemeAndReach) {
  struct Case {
    const char* urls;
    bool tls_ca;
    bool insecure;
    bool accepted;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", false, false, true},
      {"nats://localhost:4222", false, false, true},
      {"nats://[::1]:4222", false, false, true},
      {"nats://127.0.0.1:4222,nats://127.0.0.2:4223", false, false, true},
      {"nats://nats.example.com:4222", false, false, false},
      {"nats://127.0.0.1:4222, nats://10.0.0.5:4222", false, false, false},
      {"nats://127.example.com:4222", false, false, false},
      {"tls://nats.example.com:4222", true, false, true},
      {"nats://nats.example.com:4222", false, true, true},
      {"nats://user:secret@127.0.0.1:4222", false, false, false},
      {"nats://token@nats.example.com", true, true, false},
      {"http://127.0.0.1:4222", false, false, false},
      {"127.0.0.1:4222", false, false, false},
      {"", false, false, false},
      {"nats://:4222", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!server_url_problem(c.urls, c.tls_ca, c.insecure).has_value(), c.accepted) << c.urls;
  }
  EXPECT_NE(server_url_problem("nats://u:p@127.0.0.1", false, false)->find("creds"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv
