// The tools of `rook mcp`, and the listener that stands in for the perch's poll loop.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "base/text.h"
#include "bridge/presence.h"
#include "common/listener.h"
#include "common/markers.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/when.h"
#include "io/files.h"
#include "journal/journal.h"
#include "platform/platform.h"
#include "rook/arrivals.h"
#include "rook/frame_store.h"
#include "rook/log.h"
#include "rook/mcp.h"
#include "rook/mcp_internal.h"
#include "rook/new_alarm.h"
#include "rook/perches.h"
#include "rook/recipients.h"

namespace kiv {

namespace {

using std::chrono::steady_clock;

// Used by `wait` and `ask` when the call gives no "timeout". The schemas in TOOLS state this
// default and the history limit below as plain text in their descriptions, so a change here has to
// be made there too.
constexpr double DEFAULT_WAIT_SECS = 30;
constexpr int64_t DEFAULT_HISTORY_LIMIT = 50;

// The outcome of a tool that did not do its work: an empty structured object, the failed flag set,
// and the reason as text.
ToolOutcome failure(std::string text) {
  return ToolOutcome{JsonDoc::object(), true, std::move(text)};
}

// A journal record as `rook log --json` has it, with the names of `wait`'s arrivals: `id` for
// the message's id (what `reply_to` takes) and `record` for the record's.
JsonDoc record_json(const JournalRecord& r) {
  JsonDoc j = log_record_json(r);
  // The order matters: the record's id has to leave "id" before the message's id moves in, or it
  // would be overwritten. A record with id 7 and message_id M ends as record 7, id M. The emptied
  // "message_id" key is then erased.
  j["record"] = std::move(j["id"]);
  j["id"] = std::move(j["message_id"]);
  j.erase("message_id");
  j.erase("route");
  return j;
}

// The tags a `send` or `ask` asks for, or why they cannot be.
std::optional<std::string> tags_problem(const JsonDoc& args, MessageTags& tags) {
  // An empty "reply_to" counts as none given, so it skips the id check and the message goes out as
  // an answer to nothing.
  tags.reply_to = args.value("reply_to", "");
  tags.urgent = args.value("urgent", false);
  if (!tags.reply_to.empty() && !is_message_id(tags.reply_to)) {
    return "reply_to: not a message id (the id of a message 'wait' returned)";
  }
  return std::nullopt;
}

// What one recipient's send came to, as `send` and `ask` report it. "record" is present even when
// there is none, as null, while "scheduled" and "at" appear just for a message kept for later and
// "error" just for a failed one.
JsonDoc sent_json(const SentTo& s) {
  JsonDoc j{{"to", s.to},
            {"status", s.status},
            {"id", s.id},
            {"record", s.record ? JsonDoc(*s.record) : JsonDoc(nullptr)}};
  if (s.later) {
    j["scheduled"] = s.later->id;
    j["at"] = s.later->at;
  }
  if (s.status == "failed") j["error"] = s.error;
  return j;
}

// Turns a timeout in seconds into a point on the steady clock, so a change of the system's time
// neither shortens nor stretches the wait. Fractions count: 0.5 ends half a second from now. The
// clamp holds the wait between nothing and MCP_MAX_WAIT_SECS whatever the schema let through, and
// 0 gives a deadline that has already come.
steady_clock::time_point deadline_in(const JsonDoc& args, const char* key, double fallback) {
  const double secs = std::clamp(args.value(key, fallback), 0.0, MCP_MAX_WAIT_SECS);
  return steady_clock::now() +
         std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(secs));
}

// When the arguments' "at" (a time) or "in" (a span) says a message goes, nullopt for now, or
// why neither can be read.
Result<std::optional<int64_t>> send_time(const JsonDoc& args) {
  // Read once, so that parsing the time and judging whether it is long past use the same present.
  const TimeContext now = system_time_context();
  if (args.contains("at") && args.contains("in")) {
    return Error{ErrorKind::invalid_argument, "give 'at' or 'in', not both"};
  }
  if (args.contains("in")) {
    const std::string text = args["in"];
    Result<int64_t> span = parse_span(text);
    if (!span) {
      return Error{ErrorKind::invalid_argument,
                   "invalid in '" + one_line_text(text) + "': " + span.error().message};
    }
    // The span is added in whole seconds to the current second: a span of 300 asked for at second
    // 1000 gives 1300.
    return std::optional<int64_t>(Instant::from_ms(now.now_ms).secs + *span);
  }
  if (!args.contains("at")) return std::optional<int64_t>();
  const std::string text = args["at"];
  Result<Instant> at = parse_time(text, TimeSense::ahead, now);
  if (!at) {
    return Error{ErrorKind::invalid_argument,
                 "invalid at '" + one_line_text(text) + "': " + at.error().message};
  }
  // A time too far back is refused with the reason, rather than passed on as a time to send at.
  if (auto why = long_past(at->secs, now)) {
    return Error{ErrorKind::invalid_argument, "at '" + one_line_text(text) + "' " + *why};
  }
  return std::optional<int64_t>(at->secs);
}

// Every argument is checked and every recipient resolved before send_to_each runs, so a refusal
// from one of these checks means that nobody has been sent the message. After that point a failure
// can concern some recipients and not others.
ToolOutcome run_send(ToolCall& call) {
  const std::string to = call.args()["to"];
  const std::string body = call.args()["body"];
  if (!is_valid_utf8(body)) return failure("the body is not valid UTF-8");
  MessageTags tags;
  if (auto problem = tags_problem(call.args(), tags)) return failure(*problem);
  Result<std::optional<int64_t>> later = send_time(call.args());
  if (!later) return failure(later.error().message);
  auto recipients = resolve_recipients(to, call.perch());
  if (!recipients) return failure(recipients.error().message);
  ToolOutcome out;
  JsonDoc sent = JsonDoc::array();
  bool any_failed = false;
  // The outer `*` opens the Result. What is passed on is still an optional, empty when the message
  // goes now.
  for (const SentTo& s : send_to_each(*recipients, call.perch(), body, true, tags, *later)) {
    any_failed = any_failed || s.status == "failed";
    sent.push_back(sent_json(s));
  }
  out.structured["sent"] = std::move(sent);
  // One failed recipient marks the whole call as failed, but the structured list still holds
  // everyone. With a list a,b where b fails, the caller sees a's status beside b's error and can
  // send again to b alone. The text repeats the list for a client that shows just the text of a
  // failure.
  if (any_failed) {
    out.failed = true;
    out.text = "not every recipient has the message: " + out.structured.dump();
  }
  return out;
}

ToolOutcome run_wait(ToolCall& call) {
  const auto deadline = deadline_in(call.args(), "timeout", DEFAULT_WAIT_SECS);
  // The callback answers the call itself, from inside take_arrivals, and hands the result of
  // answer() back to it. The messages are thus given to the client while take_arrivals is still in
  // charge of them, not after it has returned.
  auto shown = take_arrivals(
      call.perch(), deadline,
      [&](const std::vector<Arrival>& arrivals) {
        ToolOutcome out;
        out.structured["messages"] = JsonDoc::array();
        for (const auto& a : arrivals) out.structured["messages"].push_back(arrival_json(a));
        return call.answer(out);
      },
      &call.cancel_flag());
  if (!shown)
    return failure("cannot read what reached " + call.perch() + ": " + shown.error().message);
  // Reached on time-out and also after the callback has answered, since `shown` is tested for an
  // error and nothing else. Running out of time is an empty list, not a failure.
  ToolOutcome empty;
  empty.structured["messages"] = JsonDoc::array();
  return empty;
}

ToolOutcome run_ask(ToolCall& call) {
  const std::string to = call.args()["to"];
  const std::string body = call.args()["body"];
  if (!is_valid_utf8(body)) return failure("the body is not valid UTF-8");
  auto recipients = resolve_recipients(to, call.perch());
  if (!recipients) return failure(recipients.error().message);
  // A list or group that resolves to several perches is refused, as is one that resolves to none.
  // The front() calls below rely on exactly one recipient.
  if (recipients->size() != 1) return failure("ask one perch at a time");
  // Set before the question is sent, so the time spent sending counts against the timeout.
  const auto deadline = deadline_in(call.args(), "timeout", DEFAULT_WAIT_SECS);
  // Noted before the send, so that a reply recorded before the wait begins still counts as new. If
  // the newest record is 40 and the reply arrives as 42 while the send is finishing, a mark taken
  // afterwards could already be 42 and hide it.
  const int64_t before = newest_record_id();
  const SentTo question = send_to_each(*recipients, call.perch(), body, true).front();
  // Without a question sent there is no reply to wait for, so this returns at once instead of
  // using up the timeout.
  if (question.status == "failed") return failure("the question was not sent: " + question.error);
  // The question stays delivered or stored whatever comes of the wait.
  auto shown = take_arrivals(
      call.perch(), deadline,
      [&](const std::vector<Arrival>& replies) {
        ToolOutcome out;
        // One reply ends the wait, and the first of those handed over is the one reported. The
        // question goes with it, so the caller has its id and status in the same answer.
        out.structured =
            JsonDoc{{"question", sent_json(question)}, {"reply", arrival_json(replies.front())}};
        return call.answer(out);
      },
      &call.cancel_flag(), reply_to_question(question.id), before);
  if (!shown) {
    return failure("cannot read what reached " + call.perch() + ": " + shown.error().message);
  }
  ToolOutcome none;
  // A time-out is not a failure: the question was sent, and its id is given here so that a later
  // reply can be matched to it.
  none.structured = JsonDoc{{"question", sent_json(question)}, {"reply", nullptr}};
  return none;
}

ToolOutcome run_history(ToolCall& call) {
  const JsonDoc& args = call.args();
  JournalQuery q;
  if (args.contains("since")) {
    const std::string text = args["since"];
    auto since = parse_time(text, TimeSense::back);
    if (!since)
      return failure("invalid since '" + one_line_text(text) + "': " + since.error().message);
    q.since_ms = since->ms();
  }
  if (args.contains("from")) q.from = args["from"].get<std::string>();
  if (args.contains("grep")) q.grep = args["grep"].get<std::string>();
  // Set on each call, by the argument or the default, which is why it can be dereferenced below
  // without a check.
  q.newest = args.value("limit", DEFAULT_HISTORY_LIMIT);
  // The perch's conversations: what reached it, and what it sent to others.
  std::vector<JournalRecord> records;
  // One query cannot ask for "received by or sent by", so the journal is read twice, first for the
  // perch as recipient and then as sender. Both reads carry the same limit: whichever side the
  // newest records are on, they are among those read.
  for (int side = 0; side < 2; ++side) {
    JournalQuery one = q;
    if (side == 0) {
      one.perch = call.perch().str();
    } else {
      // With "from" naming another sender, nothing this perch sent can match, so the second read
      // is left out. Without this, the next line would replace the caller's filter with the perch
      // itself.
      if (q.from && *q.from != call.perch().str()) continue;
      one.from = call.perch().str();
    }
    auto view = read_journal(locate_journal_path(), one);
    if (!view) return failure("cannot read the journal: " + view.error().message);
    for (auto& r : view->records) {
      // A message the perch sent to itself matches both reads and is kept from the first.
      if (side == 1 && r.perch == call.perch().str()) continue;  // already in
      records.push_back(std::move(r));
    }
  }
  // The two reads come one after the other, so they are merged by time here. The id settles
  // records of the same millisecond and keeps their order the same from call to call.
  std::sort(records.begin(), records.end(), [](const JournalRecord& a, const JournalRecord& b) {
    return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.id < b.id;
  });
  // Two reads of up to N records can give 2N. With a limit of 50 and 50 records from each side,
  // the oldest 50 are dropped from the front, which works because the sort put the oldest first.
  if (records.size() > static_cast<std::size_t>(*q.newest)) {
    records.erase(records.begin(), records.end() - *q.newest);
  }
  ToolOutcome out;
  out.structured["records"] = JsonDoc::array();
  for (const auto& r : records) out.structured["records"].push_back(record_json(r));
  return out;
}

ToolOutcome run_perches(ToolCall&) {
  ToolOutcome out;
  JsonDoc list = JsonDoc::array();
  for (const PerchView& p : list_perches()) {
    list.push_back(JsonDoc{{"id", p.id},
                           {"machine", nullptr},
                           {"state", liveness_name(p.state)},
                           {"undelivered", p.undelivered ? JsonDoc(*p.undelivered) : JsonDoc()}});
  }
  // Other machines, as their bridges publish them; a home without a bridge has none.
  if (auto machines = all_machine_perches()) {
    // These are listed as id@machine, the form `send` takes as a recipient, so an entry's id can
    // be used as it is. Their undelivered count is null, meaning not known here, which is
    // different from 0.
    for (const auto& m : *machines) {
      for (const auto& id : m.perches) {
        list.push_back(JsonDoc{{"id", id + "@" + m.machine},
                               {"machine", m.machine},
                               {"state", "live"},
                               {"undelivered", nullptr}});
      }
    }
  }
  out.structured["perches"] = std::move(list);
  return out;
}

ToolOutcome run_alarm(ToolCall& call) {
  const std::string when = call.args()["when"];
  const std::string message = call.args()["message"];
  // The same present serves "when", "until", the long-past check and the local time. With both
  // given as '+1h' they come out equal, and the check below lets that pass.
  const TimeContext now = system_time_context();
  auto at = parse_time(when, TimeSense::ahead, now);
  if (!at) return failure("invalid when '" + one_line_text(when) + "': " + at.error().message);
  Alarm alarm{at->secs, message};
  if (auto why = long_past(alarm.epoch, now)) {
    return failure("when '" + one_line_text(when) + "' " + *why);
  }
  if (call.args().contains("every")) {
    const std::string text = call.args()["every"];
    Result<int64_t> every = parse_period(text);
    if (!every)
      return failure("invalid every '" + one_line_text(text) + "': " + every.error().message);
    // Stays at 0 for an alarm that fires once, and the "until" check below relies on that.
    alarm.every = *every;
  }
  if (call.args().contains("until")) {
    const std::string text = call.args()["until"];
    auto until = parse_time(text, TimeSense::ahead, now);
    if (!until)
      return failure("invalid until '" + one_line_text(text) + "': " + until.error().message);
    // Tested after "until" has been parsed, so an unreadable time is reported ahead of a missing
    // "every".
    if (alarm.every == 0) return failure("'until' goes with 'every'");
    // An "until" equal to "when" is allowed and gives a single firing. With when 1000, every 600
    // and until 2500, on-time firings fall at 1000, 1600 and 2200; the next would be 2800, which
    // is past the end.
    if (until->secs < alarm.epoch)
      return failure("until '" + one_line_text(text) + "' is before when");
    alarm.until = until->secs;
  }
  // The alarm file is rewritten under a lock that other processes may hold. The wait for it is
  // bounded, and running out is reported as a failure with nothing added.
  if (Status added = add_alarm(call.perch(), alarm, NEW_ALARM_LOCK_WAIT); !added) {
    return failure("the alarm could not be set: " + added.error().message);
  }
  ToolOutcome out;
  // Returns the time as it was understood, both as an epoch and as local text, so the caller can
  // see what 'friday' or '17:30' was taken to mean.
  out.structured = JsonDoc{{"perch", call.perch().str()},
                           {"epoch", alarm.epoch},
                           {"local", local_time_text(alarm.epoch, now)},
                           {"message", message},
                           {"every", alarm.every > 0 ? JsonDoc(alarm.every) : JsonDoc(nullptr)},
                           {"until", alarm.until ? JsonDoc(*alarm.until) : JsonDoc(nullptr)}};
  return out;
}

// Each entry holds a name, a description, an argument schema as JSON text, and the function that
// runs the tool. The functions read required arguments without testing for them, so "required" and
// the types must match what they read. schema_violation knows just the keywords used here: adding
// another, such as "enum" or "pattern", would check nothing until it is handled there.
constexpr McpTool TOOLS[] = {
    {"send",
     "Send a message as this perch to a perch, perch@machine, a list a,b,c or @group, now or "
     "later ('at' or 'in'); returns each recipient's status and the message's id.",
     R"json({"type":"object","properties":{
        "to":{"type":"string","minLength":1,
              "description":"a perch, perch@machine, a list a,b,c, @group or @all"},
        "body":{"type":"string","description":"the message"},
        "reply_to":{"type":"string","description":"the id of the message this one answers"},
        "urgent":{"type":"boolean",
                  "description":"print at once, even while the recipient's host is busy"},
        "at":{"type":"string","minLength":1,
              "description":"keep it until then, a time as the alarm's 'when': '17:00', 'tomorrow 09:00', '+2h'"},
        "in":{"type":"string","minLength":1,
              "description":"keep it for this span: '90', '30s', '5m', '2h', '1h30m'"}},
      "required":["to","body"],"additionalProperties":false})json",
     run_send},
    {"ask",
     "Send a question to a perch and wait for the reply that names it; the reply, or null on "
     "time-out.",
     R"json({"type":"object","properties":{
        "to":{"type":"string","minLength":1,"description":"a perch or perch@machine"},
        "body":{"type":"string","description":"the question"},
        "timeout":{"type":"number","minimum":0,"maximum":300,
                   "description":"seconds to wait for the reply (default 30, at most 300)"}},
      "required":["to","body"],"additionalProperties":false})json",
     run_ask},
    {"wait",
     "Wait for the messages that reached this perch since the last wait; empty on time-out.",
     R"json({"type":"object","properties":{
        "timeout":{"type":"number","minimum":0,"maximum":300,
                   "description":"seconds to wait (default 30, at most 300)"}},
      "additionalProperties":false})json",
     run_wait},
    {"history", "Read the journal of this perch's messages, received and sent, oldest first.",
     R"json({"type":"object","properties":{
        "since":{"type":"string","description":"a time: '1 hour ago', '17:30', '2026-11-01'"},
        "from":{"type":"string","description":"only messages from this sender"},
        "grep":{"type":"string","description":"only messages whose body holds this text"},
        "limit":{"type":"integer","minimum":1,"maximum":1000,
                 "description":"the newest N records (default 50)"}},
      "additionalProperties":false})json",
     run_history},
    {"perches",
     "List the perches: those of this machine with their state, and the live ones of others.",
     R"json({"type":"object","properties":{},"additionalProperties":false})json", run_perches},
    {"alarm",
     "Set an alarm that wakes this perch with a message at a time ('+10m', '17:30', "
     "'tomorrow 09:00').",
     R"json({"type":"object","properties":{
        "when":{"type":"string","minLength":1,
                "description":"'+90s', '+10m', 'in 2 hours', '17:30', 'tomorrow 09:00', 'friday', '2026-11-01T09:00:00+01:00', '@<Unix seconds>'"},
        "message":{"type":"string","description":"what the alarm says"},
        "every":{"type":"string","minLength":1,
                 "description":"fire again every span from 'when' on: '30m', '1h', '1d'"},
        "until":{"type":"string","minLength":1,
                 "description":"with 'every': the last time it may fire, as 'when'"}},
      "required":["when","message"],"additionalProperties":false})json",
     run_alarm},
};

std::string type_of(const JsonDoc& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  // Asked before is_number, which is true of integers as well.
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

// Whether a value may stand where the schema asks for `type`. Numbers need their own rules:
// type_of calls 30 an "integer", so comparing names alone would refuse it for a "number" timeout.
// For "integer", a float with no fraction is accepted, so 5.0 passes and 5.5 does not.
bool has_type(const JsonDoc& v, const std::string& type) {
  if (type == "number") return v.is_number();
  if (type == "integer") {
    return v.is_number_integer() ||
           (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
  }
  return type_of(v) == type;
}

}  // namespace

std::span<const McpTool> mcp_tools() { return TOOLS; }

// The match is exact, case included. The pointer is into the constant table, so it stays valid and
// is not the caller's to free; nullptr means there is no such tool.
const McpTool* find_mcp_tool(std::string_view name) {
  for (const auto& t : TOOLS) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// Checks a value against the schema and returns the first violation found, or nullopt. It calls
// itself for each known property and puts the key in front of what comes back: {"timeout":400}
// fails in the inner call with "above the maximum 300" and is reported as "'timeout': above the
// maximum 300".
std::optional<std::string> schema_violation(const JsonDoc& schema, const JsonDoc& value) {
  const std::string type = schema.value("type", "");
  // The type comes first, as the later checks pick their rules by the value's own type and would
  // pass over a value of the wrong kind. A schema without "type" accepts every type.
  if (!type.empty() && !has_type(value, type))
    return "expected " + type + ", got " + type_of(value);
  if (value.is_object()) {
    const JsonDoc props = schema.value("properties", JsonDoc::object());
    for (const auto& r : schema.value("required", JsonDoc::array())) {
      if (!value.contains(r.get<std::string>()))
        return "'" + r.get<std::string>() + "' is required";
    }
    for (const auto& [key, v] : value.items()) {
      if (!props.contains(key)) {
        // Unknown keys are let through unless the schema forbids them. The tools here do forbid
        // them, so a misspelt optional argument is reported instead of being silently ignored.
        if (schema.value("additionalProperties", true) == false) {
          return "unknown argument '" + one_line_text(key) + "'";
        }
        continue;
      }
      if (auto broken = schema_violation(props[key], v)) return "'" + key + "': " + *broken;
    }
  }
  if (value.is_number()) {
    const double n = value.get<double>();
    if (schema.contains("minimum") && n < schema["minimum"].get<double>()) {
      return "below the minimum " + schema["minimum"].dump();
    }
    if (schema.contains("maximum") && n > schema["maximum"].get<double>()) {
      return "above the maximum " + schema["maximum"].dump();
    }
  }
  // The length is counted in bytes. For the minLength of 1 used in TOOLS, this refuses just the
  // empty string.
  if (value.is_string() && schema.contains("minLength") &&
      value.get<std::string>().size() < schema["minLength"].get<std::size_t>()) {
    return "too short";
  }
  return std::nullopt;
}

// ---- The stand-in listener ---------------------------------------------------------------

struct StandInListener::Bound {
  // The alarms fire through the spool connection and the journal writer beside them, as a
  // loop's do.
  Bound(PerchListener l, const PerchId& perch, const Home& home,
        std::chrono::milliseconds lock_wait, std::filesystem::path takeover_marker,
        std::filesystem::path stand_in_file)
      : listener(std::move(l)),
        spool(perch, home.rookery),
        journal(journal_path(home)),
        alarms(perch, PulseStore{spool, journal}, lock_wait),
        takeover(std::move(takeover_marker)),
        stand_in(std::move(stand_in_file)) {}
  PerchListener listener;
  // This and the journal must stay declared ahead of `alarms`, whose PulseStore is built from
  // them. Members are constructed in the order of declaration and destroyed in reverse, so both
  // exist for as long as the alarm cache does.
  SpoolConnection spool;
  JournalWriter journal;
  AlarmCache alarms;
  std::filesystem::path takeover;
  std::filesystem::path stand_in;
};

namespace {

// How long one wait of the stand-in lasts before it looks at its stop flag and the alarms.
constexpr std::chrono::milliseconds STAND_IN_WAIT{250};
// How long it waits for the alarm file's lock before it leaves the firing to its next look.
constexpr std::chrono::milliseconds STAND_IN_LOCK_WAIT{1000};

}  // namespace

StandInListener::StandInListener(PerchId perch) : perch_(std::move(perch)) {
  // A running loop already listens for the perch. Nothing is bound and no thread starts, which the
  // destructor allows for.
  if (loop_runs_for(perch_)) return;
  const Home home = resolve_home();
  const std::filesystem::path dir = perch_dir(home.rookery, perch_);
  // Named before the listener is registered, so that other sessions and `rook wait` for this
  // perch read its spool, as this one does, and never take it for a loop.
  const std::filesystem::path stand_in = stand_in_file(dir);
  std::filesystem::path temp = stand_in;
  temp += ".tmp";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  (void)replace_file(stand_in, temp, std::to_string(current_pid()) + "\n");
  // A KIV_PEERS it cannot read asks for no less than attribution.
  const PeerRule peers = peer_rule_from_env().value_or(PeerRule::attributed);
  auto listener = PerchListener::bind(perch_, STAND_IN_WAIT, MIN_FRAME_WAIT, peers);
  if (!listener) {
    remove_quietly(stand_in);
    write_err_line("rook mcp: cannot listen for " + perch_ + ": " + listener.error().message +
                   "; messages wait in its spool\n");
    return;
  }
  // run() dereferences bound_ without a test, so it has to be filled before the thread starts. The
  // alarms' start_up() is also done first, while no other thread uses them.
  bound_ = std::make_unique<Bound>(std::move(*listener), perch_, home, STAND_IN_LOCK_WAIT,
                                   loop_markers(dir).takeover, stand_in);
  bound_->alarms.start_up();
  // The thread works on this object through `this`, so the object has to outlive it; the
  // destructor's join sees to that.
  thread_ = std::thread([this] { run(); });
}

StandInListener::~StandInListener() {
  // The flag has to be set before the join, or the join would wait for a loop that has no reason
  // to end. The thread looks at it between rounds, so destruction can take as long as the round in
  // progress: up to the 250 ms wait for frames, plus firing or storing.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void StandInListener::run() {
  Bound& b = *bound_;
  while (!stop_) {
    // The try is inside the loop, so an exception ends one round and not the listener.
    try {
      // A poll loop started with --force takes the perch over: it listens from then on, and
      // the session reads what it prints from the journal.
      if (auto asked = read_takeover(b.takeover); asked && asked->replaced == current_pid()) {
        // The marker is removed once it has been accepted. One that names another process is left
        // alone, because the test compares it with this process's id.
        remove_quietly(b.takeover);
        write_err_line("rook mcp: a poll loop took " + perch_ +
                       " over; its messages come from "
                       "the journal now\n");
        break;
      }
      // The file is looked at before firing, so an alarm added or removed since the last round is
      // taken into account. Both steps come before the wait for frames, which holds them up by
      // about STAND_IN_WAIT when nothing arrives.
      b.alarms.reload_if_changed();
      b.alarms.drain_due();
      auto deadline = steady_clock::now() + STAND_IN_WAIT;
      std::vector<ReceivedFrame> frames = b.listener.receive_all(deadline);
      // Has to come before the test for empty and before the store: it can leave no frames at all,
      // and what it drops must not reach the spool.
      PerchListener::drop_taken_back(frames);
      if (frames.empty()) {
        // An idle round still gives the journal its turn, so entries left waiting do not depend on
        // another message arriving.
        b.journal.write_waiting();
        continue;
      }
      if (Status stored = store_frames(perch_, b.spool, b.journal, frames); !stored) {
        // A failed store is reported and the loop carries on, so later messages and alarms are
        // still served.
        write_err_line("rook mcp: cannot store a message for " + perch_ + ": " +
                       stored.error().message + "\n");
      }
      b.journal.write_waiting();
    } catch (const std::exception& e) {
      // The frames' senders store what was not acknowledged; the session goes on.
      write_err_line(std::string("rook mcp: ") + e.what() + "\n");
    }
  }
  // A last turn for the journal, reached both when the stop flag is set and when a poll loop takes
  // over.
  b.journal.write_waiting();
  // Only the registry row, and only while it is ours: the perch record is a loop's, not ours.
  b.listener.unregister();
  remove_quietly(b.stand_in);
}

}  // namespace kiv
