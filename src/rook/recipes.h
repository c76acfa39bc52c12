// What an agent's host needs to reach kiv: its configuration for `rook mcp` (and, for Claude
// Code, the hook that shows what came while the agent worked), and the paragraph of an
// instruction file that tells the agent who it is and how to answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The hosts `rook mcp --print-config` knows.
inline constexpr std::string_view RECIPE_HOSTS[] = {"claude", "codex", "gemini"};

// The configuration text of `host` (one of RECIPE_HOSTS) for perch `perch`, run as `rook` (the
// path of the messenger to name): JSON for claude (its "mcpServers" entry and its "hooks") and
// gemini (its settings' "mcpServers"), TOML for codex (its "mcp_servers" table). nullopt for a
// host it does not know.
std::optional<std::string> host_config(std::string_view host, std::string_view perch,
                                       std::string_view rook);

// The paragraph for `perch`'s instruction file (AGENTS.md, CLAUDE.md, GEMINI.md): who it is,
// its peers (`peers`, itself left out) and its groups, and how to read and answer messages.
std::string agents_paragraph(std::string_view perch, const std::vector<std::string>& peers,
                             const std::vector<std::string>& groups);

}  // namespace kiv
