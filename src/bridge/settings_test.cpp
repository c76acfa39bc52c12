/*
 * Tests the settings file, the environment's overrides, the shared check and the waiting bounds,
 * against temporary directories and scoped environment variables. The round trip and the malformed
 * files cover save_settings and load_settings; a table of refusals then drives check_settings with
 * both sources, followed by the cases it accepts. The expected texts are fragments of the
 * messages, so rewording a message in settings.cpp can break a row here.
 */
#include "bridge/settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;

TEST(BridgeSettings, RoundTripKeepsEverythingButTheToken) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  // The values go by position in the struct's order: server, machine, creds, tls_ca, insecure,
  // token, nkey. Moving a member of BridgeSettings silently shifts them.
  BridgeSettings s{"nats://127.0.0.1:4222", "m1", "/etc/kiv/user.creds",
                   "/etc/kiv/ca.pem",       true, "s3cret",
                   "/etc/kiv/m1.nk"};
  ASSERT_TRUE(save_settings(s, file).ok());
  // Searches the raw text, so the token would be found under whatever key it was written.
  EXPECT_EQ(read_file(file).find("s3cret"), std::string::npos);

  auto back = load_settings(file);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->server, s.server);
  EXPECT_EQ(back->machine, s.machine);
  EXPECT_EQ(back->creds, s.creds);
  EXPECT_EQ(back->tls_ca, s.tls_ca);
  EXPECT_EQ(back->nkey, s.nkey);
  EXPECT_TRUE(back->insecure);
  EXPECT_EQ(back->token, "");
}

TEST(BridgeSettings, MissingOrMalformedFilesAreErrors) {
  TempDir dir;
  EXPECT_FALSE(load_settings(dir.path() / "none.json").ok());
  // The empty text and "{" fail in the parser, "[1]" parses but is no object, and the number 5
  // reaches the type check of a text field.
  for (const char* bad : {"", "[1]", "{\"server\": 5}", "{"}) {
    write_file(dir.path() / "bad.json", bad);
    EXPECT_FALSE(load_settings(dir.path() / "bad.json").ok()) << bad;
  }
}

TEST(BridgeSettings, EnvironmentOverridesTheFileAndCarriesTheToken) {
  BridgeSettings s{"nats://127.0.0.1:1", "m1", "file.creds", "ca.pem", false, "", "m1.nk"};
  ScopedEnv url(ENV_NATS_URL, "nats://127.0.0.1:2");
  ScopedEnv creds(ENV_NATS_CREDS, "");  // empty: the file's value stays
  ScopedEnv ca(ENV_NATS_TLS_CA, std::nullopt);
  ScopedEnv token(ENV_NATS_TOKEN, "t0k");
  ScopedEnv nkey(ENV_NATS_NKEY, "/keys/m1.nk");
  apply_environment(s);
  EXPECT_EQ(s.nkey, "/keys/m1.nk");
  EXPECT_EQ(s.server, "nats://127.0.0.1:2");
  EXPECT_EQ(s.creds, "file.creds");
  EXPECT_EQ(s.tls_ca, "ca.pem");
  EXPECT_EQ(s.token, "t0k");
  // No variable overrides the machine name, so it stays as the file gave it.
  EXPECT_EQ(s.machine, "m1");
}

// One check for the options of `rook bridge` and for what later commands read back: each refusal
// says how to mend it where the settings came from.
TEST(BridgeSettings, OneCheckRefusesWhatCannotWorkInTheWordsOfItsSource) {
  TempDir dir;
  const std::string ca = path_text(dir.path() / "ca.pem");
  // The content is no certificate, which is enough: check_settings asks only whether a regular
  // file is there.
  write_file(ca, "not read here");
  const std::string local = "nats://127.0.0.1:4222";
  auto given = [](std::string server, std::string machine, std::string creds = "",
                  std::string tls_ca = "", std::string nkey = "") {
    BridgeSettings s;
    s.server = std::move(server);
    s.machine = std::move(machine);
    s.creds = std::move(creds);
    s.tls_ca = std::move(tls_ca);
    s.nkey = std::move(nkey);
    return s;
  };
  struct Case {
    BridgeSettings settings;
    SettingsSource from;
    ErrorKind kind;
    std::string says;
  };
  const auto options = SettingsSource::options, recorded = SettingsSource::recorded;
  // Each row must pass the checks that come before the one it aims at. The rows with both x.creds
  // and x.nk name files that need not exist, because the pair is refused before any file is looked
  // for.
  const Case cases[] = {
      {given("", "m1"), recorded, ErrorKind::invalid_argument,
       "run 'rook bridge --server URL' once"},
      {given(local, "a.b"), options, ErrorKind::invalid_argument,
       "invalid machine name 'a.b': use"},
      {given(local, "a.b"), recorded, ErrorKind::invalid_argument, "'rook bridge --machine NAME'"},
      {given("nats://nats.example.com:4222", "m1"), options, ErrorKind::invalid_argument,
       "--tls-ca"},
      {given("nats://u:pw@127.0.0.1:4222", "m1"), recorded, ErrorKind::invalid_argument, "creds"},
      {{local, "m1", "x.creds", "", false, "", "x.nk"},
       options,
       ErrorKind::invalid_argument,
       "give --nkey or --creds, not both"},
      {{local, "m1", "x.creds", "", false, "", "x.nk"},
       recorded,
       ErrorKind::invalid_argument,
       "keep one"},
      {given(local, "m1", "", path_text(dir.path() / "none.pem")), options, ErrorKind::not_found,
       "cannot read '"},
  };
  for (const auto& c : cases) {
    auto checked = check_settings(c.settings, c.from);
    // Asserted rather than expected, since the lines below read the error, which a success does
    // not have.
    ASSERT_FALSE(checked.ok()) << c.says;
    EXPECT_EQ(checked.error().kind, c.kind) << checked.error().message;
    EXPECT_NE(checked.error().message.find(c.says), std::string::npos) << checked.error().message;
  }

  // Options name files that must be there, recorded as absolute paths; what is read back keeps
  // its paths, as its files are opened when they are needed.
  const std::string relative = path_text(std::filesystem::relative(ca));
  // Guards the premise: with a path that is already absolute, the next checks would pass without
  // any conversion.
  ASSERT_FALSE(std::filesystem::path(relative).is_absolute());
  auto checked = check_settings(given(local, "m1", "", relative), options);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_TRUE(std::filesystem::path(checked->tls_ca).is_absolute()) << checked->tls_ca;
  // Compares the files rather than the spelling, because making a path absolute can leave ".."
  // parts in it.
  EXPECT_TRUE(std::filesystem::equivalent(checked->tls_ca, ca)) << checked->tls_ca;
  // No such file was made, yet recorded settings pass and the path stays relative.
  checked = check_settings(given(local, "m1", "", "gone.pem"), recorded);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked->tls_ca, "gone.pem");
}

TEST(BridgeSettings, WaitingBoundsComeFromTheEnvironmentOrTheirDefaults) {
  {
    ScopedEnv messages("KIV_BRIDGE_NEVER_RAN_MESSAGES", "7");
    ScopedEnv never_ran("KIV_BRIDGE_NEVER_RAN_MB", "3");
    ScopedEnv stopped("KIV_BRIDGE_STOPPED_MB", std::nullopt);
    const WaitingBounds b = waiting_bounds();
    EXPECT_EQ(b.never_ran_messages, 7);
    // 3 MiB become 3145728 bytes; the message count above has a unit of 1 and stays 7.
    EXPECT_EQ(b.never_ran_bytes, 3 << 20);
    EXPECT_EQ(b.stopped_bytes, WaitingBounds{}.stopped_bytes);
    EXPECT_TRUE(b.problems.empty());
  }
  // "0" and "-1" parse but lie below 1, "12x" and "1.5" leave characters unread, and the twenty
  // digits overflow int64_t.
  for (const char* bad : {"0", "-1", "12x", "1.5", "99999999999999999999"}) {
    ScopedEnv stopped("KIV_BRIDGE_STOPPED_MB", bad);
    const WaitingBounds b = waiting_bounds();
    EXPECT_EQ(b.stopped_bytes, WaitingBounds{}.stopped_bytes) << bad;
    // Exactly one: the bad variable is reported once and the other two add nothing. Asserted
    // because the next line reads the first entry.
    ASSERT_EQ(b.problems.size(), 1u) << bad;
    EXPECT_NE(b.problems[0].find("KIV_BRIDGE_STOPPED_MB"), std::string::npos);
  }
}

TEST(BridgeSettings, FilesLiveUnderTheHome) {
  TempHome home;
  // Asking for the path also creates the bridge directory, here inside the temporary home.
  EXPECT_EQ(bridge_settings_path(), home.home() / "bridge" / "settings.json");
  EXPECT_EQ(bridge_store_path().parent_path(), home.home() / "bridge");
}

}  // namespace
}  // namespace kiv
