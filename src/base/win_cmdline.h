// The texts Windows hands a new process: its command line and its environment block. Pure
// text work, so it serves the Windows side of the platform seam and is tested on every system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// Appends `arg` in double quotes, escaped so that CommandLineToArgvW and the C runtime yield it
// unchanged as one argument.
void append_quoted_argument(std::string& out, std::string_view arg);

// The quoted executable, then each argument quoted by append_quoted_argument, separated by
// spaces; UTF-16 with one final NUL.
std::u16string build_command_line(const std::filesystem::path& exe,
                                  const std::vector<std::string>& args);

// "name=value\0" for each pair in order, then one more NUL; nullopt for an empty list.
std::optional<std::u16string> build_environment_block(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kiv
