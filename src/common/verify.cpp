#include "common/verify.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/text.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/types.h"
#include "common/win_spawn.h"
#include "platform/platform.h"

namespace kiv {

namespace {

// Deeper than any host's tree of shells and tools; a chain longer than this is not followed.
constexpr std::size_t MAX_LINEAGE = 64;

// Processes that start the sessions of a machine rather than belong to one.
constexpr std::array<std::string_view, 24> SESSION_MANAGERS = {
    "systemd",
    "init",
    "launchd",
    "sshd",
    "login",
    "tmux",
    "screen",
    "gnome-session",
    "gnome-session-binary",
    "ksmserver",
    "xfce4-session",
    "lightdm",
    "gdm",
    "gdm-session-worker",
    "sddm",
    "sddm-helper",
    "explorer.exe",
    "services.exe",
    "svchost.exe",
    "wininit.exe",
    "winlogon.exe",
    "smss.exe",
    "csrss.exe",
    "userinit.exe",
};

bool has(const std::vector<ProcessEntry>& line, uint32_t pid) {
  return std::any_of(line.begin(), line.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
}

}  // namespace

bool is_session_manager(std::string_view exe_name) {
  const std::string name = ascii_lower(exe_name);
  return std::find(SESSION_MANAGERS.begin(), SESSION_MANAGERS.end(), name) !=
         SESSION_MANAGERS.end();
}

Voucher sender_voucher(const std::filesystem::path& rookery, const PerchId& claimed, uint32_t pid,
                       RegistryReader* registry) {
  try {
    const std::optional<uint32_t> loop =
        registry ? registry->pid(claimed) : lookup_pid(claimed, rookery);
    if (!loop || *loop <= 1 || !is_process_alive(*loop)) return Voucher::none;
    const std::vector<ProcessEntry> sender = process_lineage(pid, MAX_LINEAGE);
    if (has(sender, *loop)) return Voucher::loop;
    const std::optional<InfoJson> info =
        read_info_record(perch_dir(rookery, claimed) / INFO_JSON_FILE);
    if (!info || !info->parent_pid || *info->parent_pid <= 1) return Voucher::none;
    const uint32_t host = *info->parent_pid;
    // Still the loop's ancestor: a host that has ended may have its id handed out again.
    const std::vector<ProcessEntry> loop_line = process_lineage(*loop, MAX_LINEAGE);
    const auto h = std::find_if(loop_line.begin(), loop_line.end(),
                                [&](const ProcessEntry& e) { return e.pid == host; });
    if (h == loop_line.end() || is_session_manager(h->exe_name)) return Voucher::none;
    return has(sender, host) ? Voucher::host : Voucher::none;
  } catch (...) {
    // The perch directory is refused, or memory ran out: nothing vouches for the sender.
    return Voucher::none;
  }
}

bool sender_vouched(const std::filesystem::path& rookery, const PerchId& claimed, uint32_t pid) {
  return sender_voucher(rookery, claimed, pid) != Voucher::none;
}

}  // namespace kiv
