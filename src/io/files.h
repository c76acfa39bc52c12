// Small file-system jobs that every module needs, each done one way: quiet tests and removals,
// reading a whole file, writing a whole file, and replacing a file in one rename.
//
// The quiet helpers never throw and never report; the writers report a failure as an Error
// carrying the system's text. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv {

// True when `p` names an existing file or directory (links followed); false on any error.
bool path_exists(const std::filesystem::path& p) noexcept;

// True when there is a directory entry at `p` of any kind, a dangling link included.
bool entry_exists(const std::filesystem::path& p) noexcept;

// The refusal of a symbolic link at `p` ("<p> is a symbolic link, which is not followed;
// remove it"), or Ok when what stands there (if anything) is no link.
Status refuse_link(const std::filesystem::path& p) noexcept;

// What identifies one version of a file that is replaced or appended to: its modification time,
// and its size, so that two writes within one tick of the file system's clock still differ.
struct FileStamp {
  std::filesystem::file_time_type time;
  std::uintmax_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path`, or nullopt when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept;

// File times move in steps of the file system's clock, so a write in the step of the one a stamp
// saw may leave the stamp as it was. True when `stamp`, read at `taken` (file clock), lies far
// enough behind that instant that any write after it shows as a new stamp.
bool stamp_settled(const FileStamp& stamp, std::filesystem::file_time_type taken) noexcept;

// Removes the file `p`; a missing file and every other failure are ignored.
void remove_quietly(const std::filesystem::path& p) noexcept;

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& p);

// At most the first `max_bytes` of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file_head(const std::filesystem::path& p, std::size_t max_bytes);

// Creates or truncates `p` and writes `content`; the file is the user's alone (0600). A link at
// `p` is not followed, and only a regular file is written. The error names the reason.
Status write_whole_file(const std::filesystem::path& p, std::string_view content);

// Writes `content` to `temp`, renames it over `p` and asks for a flush to stable storage, so
// that readers see the old or the new content, never a part. `temp` is written as
// write_whole_file writes; a link at `p` is replaced, not followed. A failed write or rename
// leaves `p` as it was (and possibly `temp` beside it).
Status replace_file(const std::filesystem::path& p, const std::filesystem::path& temp,
                    std::string_view content);

}  // namespace kiv
