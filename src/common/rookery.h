// Where every file of the messaging layer lives.
//
// home/ holds rookery/ (the registry ".registry" and one directory per perch), pulses/ (one
// alarm file per perch) and journal.db (the message journal). Nothing is cached: each call reads
// the environment and the file system afresh and creates the home, rookery and pulses directories
// when they are missing. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/perch_id.h"

namespace kiv {

// True when `name` can name a machine: 1 to 64 of A-Z a-z 0-9 "-" "_" (one token of a NATS
// subject and one key of the presence bucket).
bool is_valid_machine_name(std::string_view name);

// How a perch on another machine is shown as a sender: "<perch>@<machine>", or "@<machine>"
// when it gave no perch.
std::string remote_sender(std::string_view perch, std::string_view machine);

// True when `sender` ends in "@" and a valid machine name, the form of remote_sender. Such a
// sender's body is only ever shown as a message, never as an event block or an alarm of ours.
bool is_remote_sender(std::string_view sender);

// Stops the thread with "Unsafe kiv directory: <why and the fix>" when `dir` (links followed)
// belongs to another user or is writable by group or others. A missing directory passes.
void check_private_dir(const std::filesystem::path& dir);

// The perch directory's own check: as check_private_dir, and a link at `dir` is refused too
// (what is written below it would land wherever the link points). Returns the same text as an
// Error instead of stopping; a missing directory passes.
Status check_perch_dir(const std::filesystem::path& dir);

// The home directory: KIV_HOME, else LOCALAPPDATA/kiv, else USERPROFILE/AppData/Local/kiv, else
// (POSIX builds) $XDG_DATA_HOME/kiv or $HOME/.local/share/kiv. Created when missing.
// Throws ThreadStop "Failed to create KIV_HOME directory" / "Failed to create kiv home
// directory" / "LOCALAPPDATA or USERPROFILE must be set on Windows"; each directory is then
// checked by check_private_dir (home_dir the home, rookery_dir and pulses_dir also their own).
std::filesystem::path home_dir();

// The home, rookery and pulses directories as home_dir, rookery_dir and pulses_dir resolve
// them, without creating anything: for readers that must leave the disk as it is. Throw
// ThreadStop only when the environment names no home at all.
std::filesystem::path locate_home_dir();

// The home as locate_home_dir names it, and the variable that named it ("KIV_HOME",
// "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME" or "HOME"), to show which home is in use.
struct LocatedHome {
  std::filesystem::path dir;
  std::string from;
};
LocatedHome locate_home();

// As locate_home, for a reader that must not show an unusable home as an empty one: an error
// naming the path and the fix when the home, its rookery or its pulses directory is there but
// is no directory or cannot be listed. A home not made yet is no error. Creates nothing.
Result<LocatedHome> locate_readable_home();
std::filesystem::path locate_rookery_dir();
std::filesystem::path locate_pulses_dir();

// home/groups.json, the home's named groups of perches (`rook group`), and the lock its writers
// take; the home is created (and checked) as home_dir does. locate_groups_path names it without
// creating anything, for readers.
std::filesystem::path groups_path();
std::filesystem::path groups_lock_path();
std::filesystem::path locate_groups_path();

// home/rookery, created when missing; throws ThreadStop "Failed to create rookery directory".
std::filesystem::path rookery_dir();

// The home and its rookery for one operation, resolved (created when missing, and checked) once
// as home_dir and rookery_dir do, so that everything the operation touches lies in one home.
struct Home {
  std::filesystem::path dir;
  std::filesystem::path rookery;
};
// Throws ThreadStop as home_dir and rookery_dir do.
Home resolve_home();

// home/journal.db, the home's record of every message that reached a perch. The home is resolved
// (and created) as home_dir does; locate_journal_path names it without creating anything, for
// readers.
std::filesystem::path journal_path(const Home& home);
std::filesystem::path journal_path();
std::filesystem::path locate_journal_path();

// rookery/<perch_id>; not created. Throws ThreadStop "Unsafe kiv directory" when
// check_perch_dir refuses the directory. Without `rookery`, the one rookery_dir resolves.
std::filesystem::path perch_dir(const std::filesystem::path& rookery, const PerchId& perch_id);
std::filesystem::path perch_dir(const PerchId& perch_id);

// The names of the perch record, the ready marker and the listener's local socket (which kiv's
// own senders reach it by) inside a perch directory.
inline constexpr std::string_view INFO_JSON_FILE = "info.json";
inline constexpr std::string_view READY_FILE = "ready";
inline constexpr std::string_view LISTENER_SOCKET_FILE = "listener.sock";

// perch_dir/info.json and perch_dir/ready.
std::filesystem::path info_json_path(const PerchId& perch_id);
std::filesystem::path ready_file_path(const PerchId& perch_id);

// home/pulses, created when missing; throws ThreadStop "Failed to create pulse directory".
std::filesystem::path pulses_dir();

// "<epoch nanoseconds>-<pid>". Throws ThreadStop "System clock before UNIX epoch".
std::string new_session_id();

// Backslashes to "/", then a leading "//?/" removed.
std::string normalize_path_text(std::string_view text);

}  // namespace kiv
