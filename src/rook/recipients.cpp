/*
 * Expands recipient text into a list of addresses, edits the groups it may name, and sends a
 * message to each address. resolve_recipients produces the list and fails as a whole on the first
 * bad part; send_to_each then takes it one address at a time and notes a failure in that address's
 * own entry. Both group edits pass through change_groups, which holds the file lock from reading
 * to replacing, while plain reads take no lock.
 */
#include "rook/recipients.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/json_doc.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/remote_send.h"
#include "bridge/wire.h"
#include "common/deliver.h"
#include "common/rookery.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_GROUP_NAME_BYTES = 64;
constexpr std::chrono::seconds GROUPS_LOCK_WAIT{5};
// A groups file is a few names; anything larger is not one of ours.
constexpr std::size_t MAX_GROUPS_FILE_BYTES = 4 << 20;

Error invalid(std::string text) { return Error{ErrorKind::invalid_argument, std::move(text)}; }

// Groups from the file's text; the error names what is wrong.
Result<Groups> parse_groups(std::string_view text) {
  std::string why;
  auto doc = parse_json_doc(text, &why);
  if (!doc || !doc->is_object()) {
    return Error{ErrorKind::invalid_data,
                 "the groups file is not a JSON object" + (why.empty() ? "" : ": " + why)};
  }
  Groups groups;
  // One bad name or member refuses the whole file. Skipping it instead would let the next edit
  // write the file back without that entry.
  for (const auto& [name, members] : doc->items()) {
    if (!is_valid_group_name(name) || !members.is_array()) {
      return Error{ErrorKind::invalid_data,
                   "the groups file holds a bad entry '" + one_line_text(name) + "'"};
    }
    auto& list = groups[name];
    for (const auto& m : members) {
      if (!m.is_string() || !is_valid_member(m.get<std::string>())) {
        return Error{ErrorKind::invalid_data,
                     "group '" + name + "' in the groups file holds a bad member"};
      }
      list.push_back(m.get<std::string>());
    }
  }
  return groups;
}

Result<Groups> read_groups_at(const fs::path& file) {
  if (!entry_exists(file)) return Groups{};
  // One byte more than the limit is asked for, so a file of exactly 4194304 bytes is accepted
  // while a longer one shows itself by the extra byte, without being read whole.
  auto text = read_file_head(file, MAX_GROUPS_FILE_BYTES + 1);
  if (!text) return Error{ErrorKind::io, "cannot read " + single_quoted(path_text(file))};
  if (text->size() > MAX_GROUPS_FILE_BYTES) {
    return Error{ErrorKind::too_large, single_quoted(path_text(file)) + " is too large"};
  }
  return parse_groups(*text);
}

// Runs `change` on the groups under the file's lock and writes the result back.
template <typename Change>
Result<std::vector<std::string>> change_groups(std::string_view name, Change change) {
  const fs::path file = groups_path();
  // Taken before the read and held until the return: two edits that both started from the old file
  // would otherwise lose the one written first.
  Result<FileLock> lock = lock_file(groups_lock_path(), GROUPS_LOCK_WAIT);
  if (!lock) return lock.error();
  Result<Groups> groups = read_groups_at(file);
  if (!groups) return groups.error();
  // `change` returns the group's new member list, and an error from it leaves the file untouched.
  Result<std::vector<std::string>> left = change(*groups);
  if (!left) return left;
  // A group with no members is never written back by an edit of it; this also drops the empty
  // entry that adding nobody to a new group creates.
  if (left->empty()) {
    groups->erase(std::string(name));
  } else {
    (*groups)[std::string(name)] = *left;
  }
  JsonDoc doc = JsonDoc::object();
  for (const auto& [n, members] : *groups) doc[n] = members;
  // The temporary file lies beside the real one, and its fixed name is shared by all editors,
  // which works because only the holder of the lock writes it.
  fs::path temp = file;
  temp += ".tmp";
  if (Status written = replace_file(file, temp, json_line(doc)); !written) {
    return written.error();
  }
  return left;
}

// The perches of the home: its perch directories, in name order.
std::vector<std::string> home_perches() {
  std::vector<std::string> ids;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, and an error partway ends the scan with
  // the names found so far.
  for (fs::directory_iterator it(locate_rookery_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Kept apart from `ec`, so that one entry whose type cannot be read is passed over without
    // ending the loop.
    std::error_code dir_ec;
    const std::string name = path_text(it->path().filename());
    if (it->is_directory(dir_ec) && is_valid_perch_id(name)) ids.push_back(name);
  }
  // Directory iteration has no set order; sorting gives "@all" the same order each time.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Empty parts are kept for the caller to refuse: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty part.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is huge, and substr cuts it to what remains of the text.
    parts.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// Keeps the order of first mention; the search is linear, which suits short lists.
void add_once(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

bool is_valid_group_name(std::string_view name) {
  // Refuses "all", since resolve_recipients matches "@all" before it looks at groups and a group
  // of that name could never be reached. The comparison is case-sensitive, so "All" is allowed.
  if (name.empty() || name.size() > MAX_GROUP_NAME_BYTES || name == ALL_PERCHES.substr(1)) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool is_valid_member(std::string_view member) {
  if (auto remote = split_remote_address(member)) {
    return is_valid_perch_id(remote->perch) && is_valid_machine_name(remote->machine);
  }
  return is_valid_perch_id(member);
}

Result<Groups> read_groups() { return read_groups_at(locate_groups_path()); }

// Names and members must have passed is_valid_group_name and is_valid_member beforehand: nothing
// on this path checks them, and parse_groups refuses a file holding a bad one.
Result<std::vector<std::string>> add_to_group(std::string_view name,
                                              const std::vector<std::string>& members) {
  return change_groups(name, [&](Groups& groups) -> Result<std::vector<std::string>> {
    // Works on a copy, empty for a new group. Adding a and b to a group holding b gives b, a.
    std::vector<std::string> list = groups[std::string(name)];
    for (const auto& m : members) add_once(list, m);
    return list;
  });
}

Result<std::vector<std::string>> remove_from_group(std::string_view name,
                                                   const std::vector<std::string>& members) {
  return change_groups(name, [&](Groups& groups) -> Result<std::vector<std::string>> {
    auto found = groups.find(std::string(name));
    if (found == groups.end()) {
      return Error{ErrorKind::not_found, "there is no group '" + std::string(name) + "'"};
    }
    std::vector<std::string> left;
    // With no members given, `left` stays empty, which change_groups takes as removing the group.
    // Names that are not in the group are ignored.
    if (!members.empty()) {
      for (const auto& m : found->second) {
        if (std::find(members.begin(), members.end(), m) == members.end()) left.push_back(m);
      }
    }
    return left;
  });
}

Result<std::vector<std::string>> resolve_recipients(std::string_view text,
                                                    std::string_view sender) {
  // Tried before splitting, so if a perch "a,b" has a directory, the text means that one perch and
  // not two. The validity check comes first because the text is then used as a path. The sender is
  // not left out here.
  if (is_valid_perch_id(text) && path_exists(locate_rookery_dir() / utf8_path(text))) {
    return std::vector<std::string>{std::string(text)};
  }
  std::vector<std::string> out;
  // Read at the first group part and at most once, so sending to plain ids or "@all" does not
  // depend on the groups file being readable.
  std::optional<Groups> groups;
  for (const std::string& part : split_commas(text)) {
    if (part.empty()) return invalid("empty recipient in '" + one_line_text(text) + "'");
    if (!part.starts_with('@')) {
      if (!is_valid_member(part)) {
        return invalid("invalid recipient '" + one_line_text(part) +
                       "': expected a perch id, <perch>@<machine>, @<group> or @all");
      }
      // A sender who names itself outright stays in the list; only groups and "@all" leave it out.
      add_once(out, part);
      continue;
    }
    std::vector<std::string> members;
    if (part == ALL_PERCHES) {
      members = home_perches();
    } else {
      if (!groups) {
        Result<Groups> read = read_groups();
        if (!read) return read.error();
        groups = std::move(*read);
      }
      // Looked up without its "@". A bare "@" searches for the empty name, which no group can
      // have, and is reported as unknown.
      auto found = groups->find(part.substr(1));
      if (found == groups->end()) {
        return invalid("unknown group '" + one_line_text(part) + "' (see 'rook group list')");
      }
      // Members are taken as they stand and not expanded again, so groups do not nest.
      members = found->second;
    }
    // Done before the check for emptiness: a group holding only alice is an error when alice sends
    // to it. The match is on the exact text, so an address such as alice@box is kept.
    std::erase(members, std::string(sender));
    if (members.empty()) return invalid("nobody to send to in '" + one_line_text(part) + "'");
    // Overlapping parts merge: "bob,@team" with bob and carol in the team gives bob, carol.
    for (const auto& m : members) add_once(out, m);
  }
  return out;
}

std::vector<SentTo> send_to_each(const std::vector<std::string>& recipients, std::string_view from,
                                 std::string_view body, bool find_record, const MessageTags& tags,
                                 std::optional<int64_t> at) {
  std::vector<SentTo> out;
  // Resolved once for every local recipient, and only when there is one.
  std::optional<Home> home;
  for (const auto& to : recipients) {
    // Starts out as "failed", so the paths that give up early need only set the error. The
    // reference holds for this turn of the loop, as the next emplace_back may move the entries.
    SentTo& sent = out.emplace_back(
        SentTo{to, new_message_id(), "failed", std::nullopt, {}, {}, std::nullopt});
    // The tags are shared by all recipients except for the id, which must be this recipient's own.
    MessageTags mine = tags;
    mine.id = sent.id;
    // Kept until its time: what was kept, or why not.
    auto kept = [&](Result<ScheduledMessage> later) {
      if (!later) {
        sent.error = "the message could not be kept for later: " + later.error().message;
        return;
      }
      sent.status = "scheduled";
      sent.later = std::move(*later);
    };
    if (auto remote = split_remote_address(to)) {
      // Checked ahead of `at`, so without the bridge a remote message fails now, even one meant
      // for later.
      if (!bridge_built()) {
        sent.error = BRIDGE_ABSENT;
        continue;
      }
      if (at) {
        kept(schedule_remote_message(*remote, from, body, *at));
        continue;
      }
      // Its record is made on the receiving machine.
      auto report = send_remote(*remote, from, body);
      if (!report) {
        sent.error = report.error().message;
        continue;
      }
      sent.status = report->went == RemoteSent::outbox ? "outbox" : "stored";
      sent.note = report->note;
      continue;
    }
    const std::optional<PerchId> id = PerchId::parse(to);
    if (!id) {
      sent.error = "invalid recipient '" + one_line_text(to) + "'";
      continue;
    }
    // Handled before the home is resolved, so a run that only schedules does not resolve it here.
    if (at) {
      kept(schedule_message(*id, from, body, *at, mine));
      continue;
    }
    if (!home) home = resolve_home();
    const OutgoingMessage message{from, body, Route::direct, mine};
    auto delivered = deliver(home->rookery, *id, message);
    if (!delivered) {
      sent.error =
          "the message could be neither delivered nor stored: " + delivered.error().message;
      continue;
    }
    // The sender records a message it stored; one who shows the record also looks up the one
    // the loop made of a delivered message.
    const bool stored = delivered->outcome == Delivery::Outcome::stored;
    sent.status = stored ? "stored" : "delivered";
    // A delivered message that nobody asked the record of skips this step, and its `record` stays
    // empty.
    if (stored || find_record) {
      sent.record =
          delivery_record(journal_path(*home), *id, message, *delivered, FIND_RECORD_WAIT);
    }
  }
  return out;
}

}  // namespace kiv
