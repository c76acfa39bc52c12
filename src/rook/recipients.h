// Who a message goes to: one perch, a list "a,b,c", a named group "@team" or "@all", and the
// home's groups file (home/groups.json, an object of group names to member lists) that
// `rook group` edits.
//
// Writers of the groups file take its lock and replace it whole, so readers see the old or the
// new file, never a part. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "common/message_id.h"
#include "rook/scheduled.h"

namespace kiv {

// The recipient text that stands for every perch of the home.
inline constexpr std::string_view ALL_PERCHES = "@all";

// True when `name` can name a group: 1 to 64 of A-Z a-z 0-9 "-" "_" ".", and not "all".
bool is_valid_group_name(std::string_view name);

// True when `member` can be a group's member: a perch id, or "<perch>@<machine>".
bool is_valid_member(std::string_view member);

// The groups and their members, in name order. A missing file holds none; an unreadable or
// malformed one is an error (invalid_data), and so is a name or member that is not valid.
using Groups = std::map<std::string, std::vector<std::string>>;
Result<Groups> read_groups();

// Adds `members` (each once, in order, after those it has) to group `name`, creating it.
// Returns the group as it now is. Errors: the lock not taken within a few seconds, the file
// unreadable or not replaced.
Result<std::vector<std::string>> add_to_group(std::string_view name,
                                              const std::vector<std::string>& members);

// Removes `members` from group `name`, or the whole group when `members` is empty; a group left
// with no member is removed. not_found when there is no such group. Returns what is left.
Result<std::vector<std::string>> remove_from_group(std::string_view name,
                                                   const std::vector<std::string>& members);

// The perches `text` names, each once, in the order named:
// - a text that is the id of a perch of this home (its directory exists) is that perch alone,
//   commas and all;
// - else it is split at commas, and each part is a perch id, "<perch>@<machine>", "@<group>"
//   (its members) or "@all" (every perch of the home).
// Groups and "@all" leave out `sender`, who does not write to itself by naming a group it is in.
// Errors (invalid_argument, with a text naming the part): an empty part, a part that is not a
// perch id or address, an unknown group, a group or "@all" with nobody left in it.
Result<std::vector<std::string>> resolve_recipients(std::string_view text, std::string_view sender);

// What became of a message to one recipient.
struct SentTo {
  std::string to;
  std::string id;  // the message's id, made for this recipient
  // "delivered" (its loop or listener took it), "stored" (it waits in its spool; for
  // <perch>@<machine>, the server has it), "outbox" (it waits for the server), "scheduled" (it
  // is kept until its time), or "failed".
  std::string status;
  std::optional<int64_t> record;          // its journal record, when asked for and there is one
  std::string error;                      // why it failed
  std::string note;                       // why it waits in the outbox (for the sender to read)
  std::optional<ScheduledMessage> later;  // when scheduled: its id and time
};

// Sends `body` from `from` (may be empty) to each of `recipients` (as resolve_recipients gives
// them), each its own delivery: one that fails does not keep the others from theirs. With
// `find_record`, a delivered message's journal record is looked for (delivery_record); a stored
// one is recorded and named always. Writes nothing to standard output or error.
// Each recipient's message gets an id of its own; `tags` gives the id it answers and its urgency.
// With `at`, each is kept until then instead (schedule_message), with its id and tags.
std::vector<SentTo> send_to_each(const std::vector<std::string>& recipients, std::string_view from,
                                 std::string_view body, bool find_record,
                                 const MessageTags& tags = {},
                                 std::optional<int64_t> at = std::nullopt);

}  // namespace kiv
