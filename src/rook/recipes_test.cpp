#include "rook/recipes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kiv {
namespace {

// A path with what JSON and the shell must escape still names the same program.
constexpr const char* ROOK = "/opt/my tools/it's \"rook\"";

TEST(HostConfig, JsonHostsNameTheServerForThePerch) {
  for (const char* host : {"claude", "gemini"}) {
    SCOPED_TRACE(host);
    auto text = host_config(host, "alice", ROOK);
    ASSERT_TRUE(text);
    const auto doc = nlohmann::json::parse(*text);
    const auto& server = doc.at("mcpServers").at("kiv");
    EXPECT_EQ(server.at("command"), ROOK);
    EXPECT_EQ(server.at("args"), nlohmann::json::array({"mcp", "--perch", "alice"}));
  }
  const auto claude = nlohmann::json::parse(*host_config("claude", "alice", ROOK));
  const std::string hook =
      claude.at("hooks").at("UserPromptSubmit").at(0).at("hooks").at(0).at("command");
  EXPECT_EQ(hook, "'/opt/my tools/it'\\''s \"rook\"' wait 'alice' --timeout 0 || true");
  EXPECT_FALSE(host_config("vim", "alice", ROOK));
}

// The README gives each host's configuration as rook prints it, for a rook in /usr/bin.
TEST(HostConfig, IsWhatTheReadmeShows) {
  std::ifstream in(KIV_README, std::ios::binary);
  ASSERT_TRUE(in) << KIV_README;
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  for (std::string_view host : RECIPE_HOSTS) {
    SCOPED_TRACE(host);
    const std::string command = "`rook mcp --print-config " + std::string(host) + " --perch alice`";
    const auto at = readme.find(command);
    ASSERT_NE(at, std::string::npos);
    const auto open = readme.find("```", at);
    const auto start = readme.find('\n', open) + 1;
    const auto end = readme.find("```", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(readme.substr(start, end - start), *host_config(host, "alice", "/usr/bin/rook"));
  }
}

TEST(AgentsParagraph, NamesThePerchItsPeersAndHowToAnswer) {
  const std::string text = agents_paragraph("alice", {"alice", "bob", "carol"}, {"team"});
  EXPECT_NE(text.find("You are the kiv perch `alice`"), std::string::npos) << text;
  EXPECT_NE(text.find("`bob`, `carol`"), std::string::npos) << text;
  EXPECT_EQ(text.find("`alice`, "), std::string::npos) << text;  // not its own peer
  EXPECT_NE(text.find("`@team`"), std::string::npos) << text;
  // An answer names the message it answers, by either way of sending.
  EXPECT_NE(text.find("`reply_to` set to the message's id"), std::string::npos) << text;
  EXPECT_NE(text.find("rook send SENDER 'TEXT' --from alice --reply-to ID"), std::string::npos)
      << text;
  EXPECT_NE(text.find("rook ask PEER 'QUESTION' --from alice`"), std::string::npos) << text;
  // A perch id the shell would split is quoted in the commands.
  const std::string spaced = agents_paragraph("a b's", {}, {});
  EXPECT_NE(spaced.find("--from 'a b'\\''s' --reply-to ID"), std::string::npos) << spaced;
}

}  // namespace
}  // namespace kiv
