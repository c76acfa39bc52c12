/*
 * Exercises settings storage and lookup: a save and load round trip, input that load_settings must
 * reject, the precedence of the environment over the file, and the place of the files under the
 * home.
 */
#include "bridge/settings.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace kiv {
namespace {

using namespace testing_support;

TEST(BridgeSettings, RoundTripKeepsEverythingButTheToken) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  // The values follow the order of the struct's fields, so a field inserted in the middle of
  // BridgeSettings would shift them here.
  BridgeSettings s{"nats://127.0.0.1:4222", "m1", "/etc/kiv/user.creds",
                   "/etc/kiv/ca.pem",       true, "s3cret",
                   "/etc/kiv/m1.nk"};
  ASSERT_TRUE(save_settings(s, file).ok());
  // Searches the raw text, because a token that was written but ignored by load_settings would
  // still pass the check on back->token below.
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
  // In turn: an empty file, JSON that is no object, a field of the wrong type, and an object cut
  // short.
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
  // No variable names the machine, so it must come through unchanged.
  EXPECT_EQ(s.machine, "m1");
}

TEST(BridgeSettings, FilesLiveUnderTheHome) {
  TempHome home;
  EXPECT_EQ(bridge_settings_path(), home.home() / "bridge" / "settings.json");
  EXPECT_EQ(bridge_store_path().parent_path(), home.home() / "bridge");
}

}  // namespace
}  // namespace kiv
