#include "io/files.h"

#include <fstream>
#include <system_error>

#include "base/text.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool entry_exists(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

Status refuse_link(const fs::path& p) noexcept {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(p, ec))) return Ok{};
  try {
    return Error{ErrorKind::unsafe_path,
                 path_text(p) + " is a symbolic link, which is not followed; remove it"};
  } catch (...) {
    return Error{ErrorKind::unsafe_path, "a symbolic link, which is not followed"};
  }
}

std::optional<FileStamp> file_stamp(const fs::path& path) noexcept {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{time, size};
}

bool stamp_settled(const FileStamp& stamp, fs::file_time_type taken) noexcept {
  // Far more than any file system's step (ext4 and NTFS: a scheduler tick or less).
  constexpr std::chrono::seconds STEP_BOUND{1};
  return stamp.time + STEP_BOUND <= taken;
}

void remove_quietly(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<std::string> read_whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<std::string> read_file_head(const fs::path& p, std::size_t max_bytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(max_bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(max_bytes));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

Status write_whole_file(const fs::path& p, std::string_view content) {
  return write_private_file(p, content);
}

Status replace_file(const fs::path& p, const fs::path& temp, std::string_view content) {
  if (Status written = write_whole_file(temp, content); !written) return written;
  std::error_code ec;
  fs::rename(temp, p, ec);
  if (ec) return Error{ErrorKind::io, ec.message()};
  flush_to_disk(p);
  return Ok{};
}

}  // namespace kiv
