/*
 * Builds the text an agent's host reads: a server configuration in the host's own format, and a
 * paragraph for the agent's instruction file. The JSON hosts start from one shared server entry
 * and add their own keys, while the codex TOML is put together by hand. A perch id or path placed
 * in JSON, TOML or a shell command is quoted for that language. Nothing here reads or writes a
 * file, so the output depends on the arguments alone.
 */
#include "rook/recipes.h"

#include <algorithm>

#include "base/json_doc.h"

namespace kiv {

namespace {

// Seconds a host should let one tool call take: the longest `wait` and a margin.
constexpr int TOOL_TIMEOUT_SECS = 310;

// A TOML basic string: JSON's escapes are TOML's.
std::string toml_string(std::string_view s) {
  // Dumped on one line with non-ASCII text kept as it is; bytes that are not valid UTF-8 become
  // the replacement character, where the default handler would throw.
  return JsonDoc(std::string(s)).dump(-1, ' ', false, JsonDoc::error_handler_t::replace);
}

// `s` as one word of a POSIX shell command line.
std::string shell_word(std::string_view s) {
  std::string out = "'";
  // Only a single quote is special inside single quotes: it closes the string, adds an escaped
  // quote and opens it again, so it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `s` as it is when the shell reads it as one word, else quoted.
std::string shell_word_if_needed(std::string_view s) {
  // An empty text must be quoted, or the word would vanish from the command line and shift the
  // ones after it.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@';
  });
  return plain ? std::string(s) : shell_word(s);
}

// Each argument is an array element of its own, so a perch id with a space needs no shell quoting
// here, unlike in the hook's command.
JsonDoc server_entry(std::string_view perch, std::string_view rook) {
  return JsonDoc{{"command", rook}, {"args", JsonDoc::array({"mcp", "--perch", perch})}};
}

}  // namespace

// The test compares each result with the README character for character, so a change in keys,
// spacing or the last newline needs the README changed with it.
std::optional<std::string> host_config(std::string_view host, std::string_view perch,
                                       std::string_view rook) {
  if (host == "claude") {
    JsonDoc entry = server_entry(perch, rook);
    entry["type"] = "stdio";
    // Before each prompt, what reached the perch while the agent worked; nothing waits (a
    // time-out's exit 3 is no error to the host).
    const std::string wait =
        shell_word(rook) + " wait " + shell_word(perch) + " --timeout 0 || true";
    JsonDoc hook{{"hooks", JsonDoc::array({JsonDoc{{"type", "command"}, {"command", wait}}})}};
    JsonDoc doc{{"mcpServers", JsonDoc{{"kiv", entry}}},
                {"hooks", JsonDoc{{"UserPromptSubmit", JsonDoc::array({hook})}}}};
    return doc.dump(2) + "\n";
  }
  if (host == "gemini") {
    JsonDoc entry = server_entry(perch, rook);
    // This host counts in milliseconds, so 310 seconds are written as 310000; codex below takes
    // the seconds themselves.
    entry["timeout"] = TOOL_TIMEOUT_SECS * 1000;
    return JsonDoc{{"mcpServers", JsonDoc{{"kiv", entry}}}}.dump(2) + "\n";
  }
  if (host == "codex") {
    return "[mcp_servers.kiv]\ncommand = " + toml_string(rook) +
           "\nargs = [\"mcp\", \"--perch\", " + toml_string(perch) +
           "]\ntool_timeout_sec = " + std::to_string(TOOL_TIMEOUT_SECS) + "\n";
  }
  return std::nullopt;
}

std::string agents_paragraph(std::string_view perch, const std::vector<std::string>& peers,
                             const std::vector<std::string>& groups) {
  std::string who;
  for (const auto& p : peers) {
    // The perch may be in its own list: alice with peers alice, bob, carol reads "`bob`, `carol`",
    // and with alice alone `who` stays empty and the text says no other perch is known.
    if (p == perch) continue;
    who += (who.empty() ? "`" : ", `") + p + "`";
  }
  std::string in_groups;
  for (const auto& g : groups) in_groups += (in_groups.empty() ? "`@" : ", `@") + g + "`";
  std::string text = "## Messages between agents (kiv)\n\nYou are the kiv perch `" +
                     std::string(perch) +
                     "`: other agents reach you by that name, and you reach them by theirs. ";
  text += who.empty() ? std::string("No other perch is known on this machine yet. ")
                      : "Your peers on this machine: " + who + ". ";
  if (!in_groups.empty()) text += "You belong to " + in_groups + ". ";
  // Used only inside the example commands, which the agent may paste into a shell; the prose above
  // shows the id unquoted.
  const std::string me = shell_word_if_needed(perch);
  text +=
      "A perch on another machine is `name@machine`, a list is `a,b,c`, a group is `@group` and "
      "`@all` is every perch here.\n\n"
      "Messages reach you as lines `<EVENT type=\"msg\" from=\"SENDER\" id=\"ID\">BODY</EVENT>` "
      "(the id shows when the loop runs with `--attest`; an alarm you set comes as "
      "`<EVENT type=\"alarm\" ...>`), or through the kiv MCP tool `wait`, which gives each "
      "message's `id`. To answer a message, send to its sender alone and name what you answer: "
      "the MCP tool `send` with `to` set to the sender and `reply_to` set to the message's id, or "
      "`rook send SENDER 'TEXT' --from " +
      me +
      " --reply-to ID`. To ask a peer and wait for the answer, use the tool `ask` or `rook ask "
      "PEER 'QUESTION' --from " +
      me +
      "`. Use `perches` to see who is live, `history` to read what was said, and `alarm` to be "
      "woken later. A message is stored when its recipient is not running and reaches it when "
      "it starts, so you need not wait for a peer to be up.\n";
  return text;
}

}  // namespace kiv
