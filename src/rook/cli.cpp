/*
 * Turns a `rook` command line into one handler call and an exit code. Each row of the command
 * table pairs a function that binds options to fields of one shared argument struct with a
 * function that runs on those fields; rook_main registers the rows, parses, and calls the chosen
 * row's runner. A refused argument is thrown as UsageError or raised by the parser, and rook_main
 * words both in one style and returns 2, while a failure of the work itself is written to standard
 * error and gives 1. Results go to standard output and remarks to standard error, so JSON lines
 * stay parseable.
 */
#include "rook/cli.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/json_doc.h"
#include "base/result.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/bridge_status.h"
#include "bridge/held_back.h"
#include "bridge/presence.h"
#include "bridge/remote_send.h"
#include "bridge/settings.h"
#include "bridge/setup.h"
#include "bridge/wire.h"
#include "common/deliver.h"
#include "common/protocol.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/trace.h"
#include "common/version.h"
#include "common/when.h"
#include "io/files.h"
#include "platform/platform.h"
#include "rook/arrivals.h"
#include "rook/log.h"
#include "rook/mcp.h"
#include "rook/new_alarm.h"
#include "rook/perches.h"
#include "rook/poll.h"
#include "rook/recipes.h"
#include "rook/recipients.h"
#include "rook/render.h"
#include "rook/scheduled.h"
#include "rook/status.h"
#include "rook/top.h"

namespace kiv {

namespace {

// The work was attempted and failed. Several runners return a literal 1 with the same meaning, so
// the two must stay equal; scripts tell it apart from EXIT_USAGE, where the arguments were
// refused.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// The most --interval-ms takes, 2^31 - 1. The range check in define_poll starts at 1, so an
// interval of 0 is refused by the parser before the loop starts.
constexpr uint64_t MAX_INTERVAL_MS = 2147483647;
// The width that help is laid out for: descriptions wrap at 80, option texts at 80 less the name
// column, and example_text breaks its lines from 80 - 4 = 76.
constexpr std::size_t TERMINAL_COLUMNS = 80;
// One day in seconds, the longest wait that `wait`, `ask` and `stop` accept. It also keeps the
// conversion from floating-point seconds to a clock duration well inside its range. The error text
// in define_stop spells the number out, so a change here needs one there.
constexpr double MAX_WAIT_SECS = 86400;

// What a command prints on standard output. A reader that has gone does not fail the command:
// its work is done (as when `rook list | head` stops reading early).
void print_out(std::string_view text) { (void)write_stdout(text); }

// A usage error found after parsing: the argument is named in `what`.
struct UsageError {
  // The problem without the command's name or a newline; usage_error adds both. The struct is no
  // std::exception, so only the handler in rook_main that names it turns it into exit code 2:
  // throw it from code that runs inside that try block.
  std::string what;
};

// The perch id a command line gives, or a usage error naming it.
PerchId checked_perch_id(const std::string& text, const char* role) {
  // Parsing is the whole check: a PerchId in hand means that the text was accepted, so later code
  // takes a PerchId instead of checking a string again. The refused text goes through utf8_lossy
  // because bytes that are not UTF-8 are one of the reasons for refusal.
  std::optional<PerchId> id = PerchId::parse(text);
  if (!id) {
    throw UsageError{std::string("invalid ") + role + " '" + utf8_lossy(text) +
                     "': a perch id is one printable path component (not empty, '.' or "
                     "'..'; no '/', '\\' or control character; UTF-8, at most 200 bytes)"};
  }
  return std::move(*id);
}

// For callers that go on with the text itself, such as the perch part of a remote address, and
// need just the usage error on a bad one.
void check_perch_id(const std::string& text, const char* role) {
  (void)checked_perch_id(text, role);
}

// Argument bytes come from the shell unchecked, while this text ends up in JSON, records or event
// blocks. Refusing bad bytes here makes it a usage error naming the argument, before anything was
// stored or sent.
void check_text(const std::string& text, const char* role) {
  if (!is_valid_utf8(text)) throw UsageError{std::string(role) + " is not valid UTF-8"};
}

// The instant `text` names, read as `sense` says; a usage error naming `what` otherwise.
Instant read_time(const std::string& text, const char* what, TimeSense sense,
                  const TimeContext& context) {
  // `context` is passed in rather than read here, so that a caller with two times to read (--since
  // and --until, or an alarm's start and end) measures both from the same moment.
  Result<Instant> t = parse_time(text, sense, context);
  if (!t) {
    throw UsageError{std::string("invalid ") + what + " '" + utf8_lossy(text) +
                     "': " + t.error().message};
  }
  return *t;
}

// Tells a negative number from an option for parse_problem: "-5" is a number, while "-" (nothing
// left after the sign), "-n" and "-1.5" (the dot is no digit) are not.
bool is_number(std::string_view arg) {
  if (arg.starts_with("-")) arg.remove_prefix(1);
  return !arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos;
}

// "rook" and the words of the deepest command given ("rook bridge setup"), from `cmd` down.
std::string command_words(const CLI::App* cmd) {
  // get_subcommands() without a filter gives the subcommands that were parsed, not those defined,
  // so the loop follows what the user typed. For `rook bridge setup`, `cmd` is bridge and the
  // result grows from "rook" to "rook bridge" to "rook bridge setup". With a null `cmd`, when no
  // command was recognised, it stays "rook".
  std::string words = "rook";
  for (; cmd != nullptr;
       cmd = cmd->get_subcommands().empty() ? nullptr : cmd->get_subcommands().front()) {
    words += " " + cmd->get_name();
  }
  return words;
}

// One line on standard error in every command's style, "rook <command>: <problem>", with the
// help to read.
int usage_error(const std::string& problem, const CLI::App* cmd) {
  // `cmd` may be null, and the hint then reads 'rook --help'. Returning the code lets the handlers
  // in rook_main end with a single return statement.
  const std::string words = command_words(cmd);
  write_err_line(words + ": " + problem + " (see '" + words + " --help')\n");
  return EXIT_USAGE;
}

// The foot of a command's help: its example, a long one broken as a shell line is.
std::string example_text(std::string_view example) {
  // The four columns taken off cover the two-space indent of the first line and the " \" that ends
  // a broken one.
  constexpr std::size_t WIDTH = TERMINAL_COLUMNS - 4;
  std::string out = "Example:\n  ", line;
  for (std::size_t start = 0; start < example.size();) {
    std::size_t end = example.find(' ', start);
    if (end == std::string_view::npos) end = example.size();
    const std::string_view word = example.substr(start, end - start);
    // Steps over the space. After the last word `end` is the size, so `start` becomes size + 1 and
    // the loop ends.
    start = end + 1;
    // The 1 is the space before the word and the 2 the room for " \" should the line break after
    // it. In the bridge example the line is 68 long before "~/m1.nk"; 68 + 1 + 7 + 2 = 78 exceeds
    // 76, so the word starts the next line. A word too long for a line still goes out whole, since
    // an empty line is never broken.
    if (!line.empty() && line.size() + 1 + word.size() + 2 > WIDTH) {
      out += line + " \\\n      ";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + std::string(word);
  }
  return out + line + "\n";
}

// "; did you mean 'x'?" when one of `candidates` is near `word`, else nothing.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  // The result is a tail for an error message, beginning with its own "; ", so callers append it
  // without testing whether something was near.
  auto near = nearest_word(word, candidates);
  return near ? "; did you mean '" + *near + "'?" : "";
}

// Everything the commands parse into; each command's `define` binds only its own fields.
struct CommandArgs {
  // The initial values here and below are the defaults. Options defined with capture_default_str()
  // also print them in the help, so changing a default is done here and nowhere else.
  PollOptions poll;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_secs;
  // Also holds the whole recipient text for `send` and the group name for `group`, so it is not
  // always a perch id: each runner checks it by its own rule before use. Sharing a field between
  // commands works because one command runs per process.
  std::string perch;
  std::optional<std::string> from;             // `rook send`: unset takes ROOK_PERCH
  std::optional<std::string> body, body_file;  // `rook send`
  std::optional<std::string> when, message;    // `rook alarm`
  std::optional<std::string> every;            // `rook alarm --every`
  // `json` is shared by every command that calls add_json_flag, which keeps a reference to it
  // until parsing is over.
  bool json = false, clear = false, all = false, force = false;
  bool past = false, quiet = false;   // `rook alarm`
  std::optional<std::size_t> remove;  // `rook alarms --remove N`
  std::optional<std::string> at, in;  // `rook send --at T | --in SPAN`
  std::optional<std::string> cancel;  // `rook scheduled --cancel ID`
  // For `rook stop --wait`. `wait` and `ask` use timeout_secs, which has a different default.
  double wait_secs = 5;
  BridgeSettings bridge;    // `rook bridge`'s options
  // Empty means plain `rook bridge`, which runs the bridge itself; run_bridge_command decides by
  // this. A parse callback set in define_bridge fills it.
  std::string bridge_verb;  // the subcommand of `rook bridge` given: setup, status, retry, drop
  SetupOptions setup;
  // Kept as text because "#17" is accepted as well as "17"; run_held_back turns them into
  // held_back.dead_letters and names the original text in its error.
  std::vector<std::string> dead_letters;  // `rook bridge retry` and `drop`: numbers as given
  HeldBack held_back;
  // `rook log`
  std::optional<std::string> since, until, log_from, grep;
  std::optional<int64_t> limit;
  bool follow = false;
  bool once = false;  // `rook top --once`
  // `rook mcp`, `rook wait`, `rook ask`
  std::string print_config;
  double timeout_secs = 30;
  // `rook send`, `rook ask`
  std::string to;
  std::string reply_to;
  bool urgent = false;
  // `rook log --thread`
  std::optional<std::string> thread;
  // `rook group`
  std::string group_verb;
  // Empty is meaningful for `group rm`: the parser lets it through, and it stands for the whole
  // group.
  std::vector<std::string> members;
  // `rook help`: the command named, and the whole command line's parser to show it from
  std::vector<std::string> topic;
  // Set by rook_main before parsing. run_help walks down from it, so it has to point at a parser
  // on which every command is defined.
  const CLI::App* app = nullptr;
};

// --json, and -o FORMAT beside it as journalctl has it: "json", or "text" for the default.
void add_json_flag(CLI::App& cmd, bool& json, const std::string& help) {
  // `json` is captured by reference, so the CommandArgs behind it must outlive the parse. The -o
  // callback assigns both ways: "json" writes true and "text" writes false, rather than leaving
  // the field alone.
  cmd.add_flag("--json", json, help);
  cmd.add_option_function<std::string>(
         "-o", [&json](const std::string& format) { json = format == "json"; },
         "output format: json (as --json) or text")
      ->type_name("FORMAT")
      ->check(CLI::Validator(
          [](std::string& format) {
            // A CLI11 validator answers with an empty string for a good value and with the error
            // text for a bad one. It runs before the callback above, which therefore needs to tell
            // only two words apart.
            return format == "json" || format == "text"
                       ? std::string()
                       : "expected json or text, got '" + utf8_lossy(format) + "'";
          },
          ""));
}

// Every check stands before run_poll, so a refused argument or environment variable ends with 2
// before the loop touches the perch. The loop's own ending is then translated by poll_exit_code.
int run_poll_command(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  check_text(a.poll.mode, "<mode>");
  if (a.session_id) check_text(*a.session_id, "--session-id");
  a.poll.session_id = a.session_id;
  a.poll.pulse_secs = a.pulse_secs;
  // The variable can turn attesting on but not off: unset, empty or "0" leaves the flag as the
  // command line set it, so --attest together with KIV_ATTEST=0 still attests.
  if (auto attest = env_text_nonempty("KIV_ATTEST"); attest && *attest != "0") a.poll.attest = true;
  // A rule from the environment that cannot be read stops the command as a usage error, instead of
  // starting a loop under a rule the user did not ask for.
  Result<PeerRule> peers = peer_rule_from_env();
  if (!peers) throw UsageError{peers.error().message};
  a.poll.peers = *peers;
  return poll_exit_code(run_poll(id, a.poll));
}

void define_poll(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  cmd.add_option("mode", a.poll.mode, "free label recorded in info.json and status")
      ->capture_default_str();
  cmd.add_flag("--live", a.poll.live, "record the perch state as live");
  cmd.add_flag("--psyche", a.poll.psyche, "record the perch state as psyche (wins over --live)");
  cmd.add_flag("--force", a.poll.force,
               "take the perch over from a loop that runs it (that loop ends); always reset the "
               "inbox and ready file");
  // CLI::Range includes both ends, so 1 is accepted and 0 is refused.
  cmd.add_option("--interval-ms", a.poll.interval_ms,
                 "longest wait in milliseconds while changes cannot be watched for")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, MAX_INTERVAL_MS));
  cmd.add_option("--session-id", a.session_id,
                 "session id to record (default: $ROOK_SESSION_ID, else a new one)");
  cmd.add_option("--pulse-secs", a.pulse_secs,
                 "end with a PULSE_TRIGGER line this many seconds after start-up");
  cmd.add_flag("--once", a.poll.once, "exit 0 after the first batch of delivered messages");
  cmd.add_flag("--attest", a.poll.attest,
               "say in every message block whether its sender was verified, and name each "
               "message's id and the id it answers (also KIV_ATTEST=1)");
}

void define_send(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("recipient", a.perch,
                 "recipient perch id, <perch>@<machine> for a perch on another machine, a list "
                 "a,b,c, @<group> or @all (every perch of this home)")
      ->required();
  // Not marked required, because --body-file may take its place. The parser cannot express that,
  // so body_of demands exactly one of the two.
  cmd.add_option("body", a.body, "message text; - reads it from standard input");
  cmd.add_option("--body-file", a.body_file, "read the message text from FILE instead")
      ->type_name("FILE");
  cmd.add_option("--from", a.from,
                 "sender perch id that replies should go to (default: $ROOK_PERCH; '' for none)");
  cmd.add_option("--reply-to", a.reply_to, "the id of the message this one answers")
      ->type_name("ID");
  cmd.add_flag("--urgent", a.urgent, "print at once, even while the recipient's host is busy");
  add_json_flag(cmd, a.json,
                "print one JSON object per recipient: to, status (delivered, stored, outbox or "
                "scheduled), the message's id and the journal's record; for a message sent "
                "later also scheduled (its id for 'rook scheduled') and at");
  // The option is kept in a variable so that --in can exclude it. Given both, the parser fails
  // before run_send starts, and parse_problem words the error; send_time may therefore look at one
  // and then the other.
  auto* at =
      cmd.add_option("--at", a.at, "keep the message until this time, as 'rook alarm' reads <when>")
          ->type_name("T");
  cmd.add_option("--in", a.in, "keep the message for this span (90, 30s, 5m, 2h, 1h30m)")
      ->type_name("SPAN")
      ->excludes(at);
}

// HelpFormatter shows the text up to the first ". " as this subcommand's summary in lists, with a
// small first letter: here "write the keys and the server configuration". The first sentence of
// each of these help texts must therefore make sense alone.
constexpr const char* SETUP_HELP =
    "Write the keys and the server configuration. Makes a user nkey per machine as "
    "DIR/<machine>.nk (mode 0600; an existing one is kept, so a longer list adds machines), the "
    "administrator's DIR/.admin.nk, and DIR/nats-server.conf, which puts each machine in a NATS "
    "account of its own that reaches only its own messages, consumer and presence key, bounds "
    "every stream, and lets only the administrator make streams; what it was given is kept in "
    "DIR/setup.json, so that a later run changes only what it is told. Then prints how to start "
    "or reload the server, create the streams (--create-streams URL, on the running server) and "
    "the command to run on each machine. --public-key FILE only prints that seed's public key. "
    "Exits 0 when done, 1 when a file cannot be read or written or the server refuses, 2 for a "
    "refused option.";

// Its first sentence serves as the summary of "bridge status". The top-level `status` command has
// a summary of its own in COMMANDS, and the two are kept apart in make_subcommand.
constexpr const char* STATUS_HELP =
    "Show the link, the outbox and the dead letters. Prints this home's machine and "
    "server, whether its bridge runs and how its link is (connected, retrying, refused, with "
    "the last error and its time), the messages waiting in its outbox by destination and age, "
    "and the messages it set aside (malformed, refused for good, beyond a bound, or failed too "
    "often), the newest 20 by number with their reasons. Exits 0, or 1 when the bridge's store "
    "cannot be read.";

constexpr const char* RETRY_HELP =
    "Give messages set aside another chance. Each dead letter named goes back: one this machine "
    "sent to the outbox, one from another machine to its perch through the running bridge (set "
    "aside again, with its reason, if it still cannot go). Then the running bridge tries its "
    "link and its whole outbox at once, whatever pauses it was in. Exits 0, 1 when a number is "
    "no dead letter (nothing given back) or the store fails, 2 for a refused argument.";

constexpr const char* DROP_HELP =
    "Remove held-back messages for good. Removes dead letters by number (or all), and what "
    "waits in the outbox for one machine. Exits 0, 1 when a number is no dead letter (nothing "
    "removed) or the store fails, 2 for a refused argument or nothing named.";

void define_bridge_setup(CLI::App& cmd, CommandArgs& a) {
  SetupOptions& o = a.setup;
  // The delimiter splits one argument, so "m1,m2" arrives in o.machines as the two entries m1 and
  // m2. Left out, the list stays empty and the help promises the names of the last run.
  cmd.add_option("--machines", o.machines,
                 "the machines' names, separated by commas (default: those of the last run)")
      ->delimiter(',')
      ->type_name("NAMES");
  cmd.add_option("--dir", o.dir, "folder for the keys and nats-server.conf (made 0700)")
      ->type_name("DIR");
  cmd.add_option("--listen", o.listen, "the server's address (default: 127.0.0.1:4222)")
      ->type_name("HOST:PORT");
  cmd.add_option("--public-url", o.public_url,
                 "the server's URL as the machines reach it, in every printed command (default: "
                 "made from --listen)")
      ->type_name("URL");
  cmd.add_option("--tls-cert", o.tls_cert,
                 "the server's certificate (PEM): the machines then connect with TLS")
      ->type_name("FILE");
  cmd.add_option("--tls-key", o.tls_key, "the private key of that certificate (PEM)")
      ->type_name("FILE");
  cmd.add_option("--max-messages", o.max_messages,
                 "messages each machine's stream holds (default: 10000)")
      ->type_name("N");
  // AsSizeValue(false) counts in steps of 1024 whether the unit is written KB or KiB. So 256MiB
  // and 256MB both become 256 * 1024 * 1024 = 268435456 bytes, and a plain number is taken as
  // bytes.
  cmd.add_option("--max-bytes", o.max_bytes, "bytes each machine's stream holds (default: 256MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->type_name("SIZE");
  cmd.add_option("--max-message-size", o.max_message_bytes,
                 "the largest message a stream takes (default and most: 16MiB+8KiB)")
      ->transform(CLI::AsSizeValue(false))
      ->type_name("SIZE");
  cmd.add_option("--max-messages-per-sender", o.max_messages_per_sender,
                 "messages from one sending machine that each stream holds (default: 2000)")
      ->type_name("N");
  cmd.add_option("--public-key", o.public_key,
                 "print the public key of this seed file, and nothing else")
      ->type_name("FILE");
  cmd.add_option("--create-streams", o.create_streams,
                 "then, as the administrator on this running server, create each machine's "
                 "stream and consumer and the presence, and remove those of machines no longer "
                 "named")
      ->type_name("URL");
  cmd.add_option("--tls-ca", o.tls_ca, "CA certificate file to check that server")
      ->type_name("FILE");
}

// Shared by `retry` and `drop`. Only `drop` gets --outbox, so outbox_for stays unset for `retry`,
// and run_held_back can test it without asking which verb it serves.
void define_bridge_held_back(CLI::App& cmd, CommandArgs& a, bool drop) {
  cmd.add_option("numbers", a.dead_letters,
                 "the dead letters' numbers, as 'rook bridge status' shows them (17 or #17)")
      ->type_name("N");
  cmd.add_flag("--all", a.held_back.all_dead_letters, "every dead letter");
  if (drop) {
    cmd.add_option("--outbox", a.held_back.outbox_for, "what waits in the outbox for this machine")
        ->type_name("MACHINE");
  }
}

void define_bridge(CLI::App& cmd, CommandArgs& a) {
  // Described as required but not marked so for the parser, since the subcommands go without it.
  // run_bridge_command insists on it when no subcommand was given.
  cmd.add_option("--server", a.bridge.server, "server URL (nats:// or tls://); required");
  cmd.add_option("--machine", a.bridge.machine,
                 "this machine's name (default: the host name up to its first '.')");
  cmd.add_option("--nkey", a.bridge.nkey, "user nkey seed file (from 'rook bridge setup')")
      ->type_name("FILE");
  cmd.add_option("--creds", a.bridge.creds, "NATS credentials file");
  cmd.add_option("--tls-ca", a.bridge.tls_ca, "CA certificate file to check the server");
  cmd.add_flag("--insecure", a.bridge.insecure,
               "allow a server that is not on this machine without --tls-ca");
  CLI::App* setup = cmd.add_subcommand("setup", SETUP_HELP);
  define_bridge_setup(*setup, a);
  setup->footer(example_text("rook bridge setup --machines m1,m2 --dir ~/kiv-nats"));
  cmd.add_subcommand("status", STATUS_HELP)->footer(example_text("rook bridge status"));
  CLI::App* retry = cmd.add_subcommand("retry", RETRY_HELP);
  define_bridge_held_back(*retry, a, false);
  retry->footer(example_text("rook bridge retry 17"));
  CLI::App* drop = cmd.add_subcommand("drop", DROP_HELP);
  define_bridge_held_back(*drop, a, true);
  drop->footer(example_text("rook bridge drop --outbox m2"));
  // The filter that accepts everything asks CLI11 for the subcommands defined; without a filter it
  // would give those parsed, which are none yet. The callback runs for the verb on the command
  // line and records its name. A verb added above is picked up by this loop but still needs its
  // branch in run_bridge_command.
  for (CLI::App* verb : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    verb->parse_complete_callback([&a, verb] { a.bridge_verb = verb->get_name(); });
  }
}

// One line on standard error for `rook <command>`; the exit code `code`.
int say_and_exit(const char* command, const std::string& text, int code) {
  // `command` goes without "rook", and may be two words such as "bridge retry". `text` brings no
  // newline of its own.
  write_err_line(std::string("rook ") + command + ": " + text + "\n");
  return code;
}

// Says on standard error when `id` has never run in this home (a typo, most likely, though a
// perch may start later); true when it said so.
bool warn_if_never_ran(const char* command, const PerchId& id) {
  // This is a remark and not a refusal: callers go on with their work, and most ignore the result.
  // `send` uses it to mark the recipient in its JSON output.
  std::optional<std::string> note = never_ran_note(id);
  if (note) write_err_line("rook " + std::string(command) + ": " + *note + "\n");
  return note.has_value();
}

// The exit code of a bridge command that failed for `e`: 1, the reason said.
int bridge_failed(const char* command, const Error& e) {
  // Taken for failures of the work; refused options are answered with EXIT_USAGE by the callers
  // themselves.
  return say_and_exit(command, e.message, EXIT_FAILED);
}

// `rook bridge retry` and `rook bridge drop`: the dead letters by their numbers.
int run_held_back(CommandArgs& a, const std::string& command) {
  // Parses the numbers, then refuses contradictory requests, then acts. As the store is touched
  // last, one bad number among several means that nothing was given back or removed.
  HeldBack& which = a.held_back;
  for (const std::string& n : a.dead_letters) {
    std::string_view digits(n);
    if (digits.starts_with('#')) digits.remove_prefix(1);
    int64_t seq = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
    // Each condition catches something else: "" or "#" leaves no digits, "x" and a number beyond
    // 64 bits set `ec`, "17x" leaves `end` before the end of the text, and "0" or "-3" is below
    // the first number. "#17" passes as 17.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || seq < 1) {
      throw UsageError{"invalid dead letter number '" + utf8_lossy(n) + "'"};
    }
    which.dead_letters.push_back(seq);
  }
  // --outbox is not part of this contradiction: `drop` may take numbers, or --all, along with it.
  if (which.all_dead_letters && !which.dead_letters.empty()) {
    throw UsageError{"give dead letter numbers or --all, not both"};
  }
  if (which.outbox_for && !is_valid_machine_name(*which.outbox_for)) {
    throw UsageError{"invalid machine name '" + utf8_lossy(*which.outbox_for) + "'"};
  }
  const bool drop = a.bridge_verb == "drop";
  // Only `drop` has to name something. A bare `rook bridge retry` goes through with an empty list,
  // which still asks the running bridge to try its link and outbox again.
  if (drop && which.dead_letters.empty() && !which.all_dead_letters && !which.outbox_for) {
    throw UsageError{"name dead letters by number, --all, or --outbox MACHINE"};
  }
  // Tested after the arguments, so that a wrong argument gives 2 even in a build without the
  // bridge; a right one gives 1 there.
  if (!bridge_built()) return say_and_exit(command.c_str(), BRIDGE_ABSENT, EXIT_FAILED);
  auto done = drop ? drop_held_back(which) : retry_held_back(which);
  if (!done) return bridge_failed(command.c_str(), done.error());
  print_out(*done);
  return 0;
}

// Sorts out four uses: no verb runs the bridge, `retry` and `drop` go to run_held_back, and
// `status` and `setup` are handled here. The mix of options and verb is checked first, because the
// parser accepts `rook bridge --server URL status`.
int run_bridge_command(CommandArgs& a) {
  const std::string command = "bridge" + (a.bridge_verb.empty() ? "" : " " + a.bridge_verb);
  if (!a.bridge_verb.empty()) {
    const BridgeSettings& b = a.bridge;
    // Lists the fields that define_bridge binds on `bridge` itself. An option added there has to
    // be added here too, or it would be ignored without a word when a verb follows it.
    if (!b.server.empty() || !b.machine.empty() || !b.nkey.empty() || !b.creds.empty() ||
        !b.tls_ca.empty() || b.insecure) {
      throw UsageError{"the options of 'rook bridge' go without '" + a.bridge_verb + "'"};
    }
  } else if (a.bridge.server.empty()) {
    throw UsageError{"--server is required"};
  }
  // Goes before the test for a built bridge because run_held_back makes that test itself, after
  // checking its own arguments.
  if (a.bridge_verb == "retry" || a.bridge_verb == "drop") return run_held_back(a, command);
  if (!bridge_built()) return say_and_exit(command.c_str(), BRIDGE_ABSENT, EXIT_FAILED);
  if (a.bridge_verb == "status") {
    auto report = bridge_status_report();
    if (!report) return bridge_failed(command.c_str(), report.error());
    print_out(*report);
    return 0;
  }
  if (a.bridge_verb == "setup") {
    // The kind of error picks the exit code: invalid_argument is the user's mistake and gives 2,
    // anything else, such as a file that cannot be written or a server that refuses, gives 1.
    Status done = run_bridge_setup(a.setup);
    if (done) return 0;
    // A refused option wrote nothing.
    return say_and_exit(
        command.c_str(), done.error().message,
        done.error().kind == ErrorKind::invalid_argument ? EXIT_USAGE : EXIT_FAILED);
  }
  // Every error from this check counts as a refused option and gives 2. Once the settings have
  // passed, a failure of run_bridge gives 1, so a supervisor can tell a configuration to correct
  // from a run that failed.
  auto settings = check_settings(a.bridge, SettingsSource::options);
  if (!settings) return say_and_exit(command.c_str(), settings.error().message, EXIT_USAGE);
  Status ran = run_bridge(std::move(*settings));
  return ran ? 0 : bridge_failed(command.c_str(), ran.error());
}

// One recipient as the command line named it: a perch of this home, checked once, or a perch on
// another machine.
struct Recipient {
  // The address as it was given, which is what gets sent to; `local` exists beside it for
  // questions about this home.
  std::string text;
  // Unset for a perch on another machine, about which this home cannot say whether it ever ran.
  std::optional<PerchId> local;
};

Recipient checked_recipient(const std::string& text) {
  // The remote form is tried first. "bob@m2" has its perch part "bob" checked and comes back
  // without `local`; "bob" is checked whole and comes back with it. Either throws a usage error
  // when the id is bad.
  if (auto remote = split_remote_address(text)) {
    check_perch_id(remote->perch, "recipient perch");
    return Recipient{text, std::nullopt};
  }
  return Recipient{text, checked_perch_id(text, "recipient")};
}

// The text to send: the argument, standard input for "-", or the file --body-file names; at
// most what one message holds. An error says why it cannot be had.
Result<std::string> body_of(const CommandArgs& a) {
  // Two kinds of failure leave this function: a wrong combination of arguments is thrown and ends
  // in 2, while input that cannot be read or is too large is returned and ends in 1.
  if (a.body && a.body_file) throw UsageError{"give <body> or --body-file, not both"};
  if (!a.body && !a.body_file) throw UsageError{"<body> is required"};
  const std::string too_large = "the body is more than " + std::to_string(MAX_MESSAGE_BYTES) +
                                " bytes, the most a message holds";
  if (a.body && *a.body != "-") return *a.body;
  // Here the body can only be "-", since other texts were returned above. To send a lone "-" as
  // the message, it has to come through standard input or a file.
  if (a.body) {
    Result<std::string> in = read_stdin(MAX_MESSAGE_BYTES);
    // Only the size error is reworded, so that standard input and --body-file complain in the same
    // sentence. Other errors keep their kind and say which input failed.
    if (!in && in.error().kind == ErrorKind::too_large)
      return Error{ErrorKind::too_large, too_large};
    if (!in) return Error{in.error().kind, "cannot read standard input: " + in.error().message};
    return in;
  }
  // Asks for one byte more than a message holds. A file of exactly MAX_MESSAGE_BYTES comes back at
  // that size and passes; a larger one comes back one byte over and is refused below, without
  // reading the rest of it.
  std::optional<std::string> text = read_file_head(utf8_path(*a.body_file), MAX_MESSAGE_BYTES + 1);
  if (!text) {
    return Error{ErrorKind::io, "cannot read the body file " + single_quoted(*a.body_file)};
  }
  if (text->size() > MAX_MESSAGE_BYTES) return Error{ErrorKind::too_large, too_large};
  return std::move(*text);
}

// When --at or --in says the message goes, or nullopt to send it now.
std::optional<int64_t> send_time(const CommandArgs& a) {
  // One reading of the clock serves the whole function. run_send calls it after the body was read,
  // so --in counts from then and not from when the command was started.
  const TimeContext now = system_time_context();
  if (a.in) {
    Result<int64_t> span = parse_span(*a.in);
    if (!span)
      throw UsageError{"invalid --in '" + utf8_lossy(*a.in) + "': " + span.error().message};
    // Works in whole Unix seconds: with the clock at 1000 and --in 5m, the message is due at 1000
    // + 300 = 1300.
    return Instant::from_ms(now.now_ms).secs + *span;
  }
  if (!a.at) return std::nullopt;
  const int64_t at = read_time(*a.at, "--at", TimeSense::ahead, now).secs;
  // Refused outright; unlike `rook alarm`, `send` has no --past to allow it.
  if (auto why = long_past(at, now)) throw UsageError{"--at '" + utf8_lossy(*a.at) + "' " + *why};
  return at;
}

int run_send(CommandArgs& a) {
  // A shell that acts as a perch sends as it; `--from ''` sends without a sender.
  const std::string from = a.from ? *a.from : env_text_nonempty("ROOK_PERCH").value_or("");
  // Names the source in the error, so that a bad ROOK_PERCH is not taken for a bad option. An
  // empty sender is allowed and skips the check.
  if (!from.empty()) check_perch_id(from, a.from ? "--from perch id" : "ROOK_PERCH perch id");
  Result<std::string> body = body_of(a);
  if (!body) {
    write_err_line("rook send: " + body.error().message + "\n");
    return 1;
  }
  // Done here for argument, standard input and file alike, as each can bring bytes that are not
  // UTF-8.
  check_text(*body, a.body_file ? "the body file" : "<body>");
  // One recipient is checked as it always was, in the words every command uses for a perch id.
  if (a.perch.find(',') == std::string::npos && !a.perch.starts_with('@')) {
    (void)checked_recipient(a.perch);
  }
  auto recipients = resolve_recipients(a.perch, from);
  // Only invalid_argument is a usage error. Other failures, such as a groups file that cannot be
  // read, are no mistake in the command line and give 1.
  if (!recipients) {
    if (recipients.error().kind == ErrorKind::invalid_argument) {
      throw UsageError{recipients.error().message};
    }
    write_err_line("rook send: " + recipients.error().message + "\n");
    return 1;
  }
  if (!a.reply_to.empty() && !is_message_id(a.reply_to)) {
    throw UsageError{"invalid --reply-to '" + utf8_lossy(a.reply_to) +
                     "': expected a message id (32 hexadecimal digits, as send --json prints)"};
  }
  // Recipients of this home that have never run. They are still sent to; the set only decides who
  // gets "known": false in the JSON below.
  std::set<std::string> never_ran;
  for (const auto& to : *recipients) {
    // Lists and groups have been expanded by now, so this checks every single recipient. A bad one
    // throws before the first is sent to, and no part of a list goes out.
    const Recipient r = checked_recipient(to);
    if (r.local && warn_if_never_ran("send", *r.local)) never_ran.insert(to);
  }
  // The last step that can throw a usage error. It has to stay before send_to_each, or a bad --at
  // would be reported after messages had gone.
  const std::optional<int64_t> later = send_time(a);
  // Turns to 1 at the first failure and stays so. The loop still goes through the remaining
  // recipients, so each gets its line and one failure does not hide the outcome of the others.
  int code = 0;
  const MessageTags tags{"", a.reply_to, a.urgent};
  for (const SentTo& sent : send_to_each(*recipients, from, *body, a.json, tags, later)) {
    if (!sent.note.empty()) write_err_line("rook send: " + sent.note + "\n");
    if (sent.later) {
      write_err_line("rook send: " + utf8_lossy(sent.to) + " gets it at " +
                     when_text(sent.later->at, system_time_context()) +
                     "; 'rook scheduled --cancel " + sent.later->id + "' withdraws it\n");
    }
    // A failed recipient gets a line on standard error and no JSON object. A script that counts
    // objects sees fewer than it has recipients, and the exit code says why.
    if (sent.status == "failed") {
      // With several recipients, the line names the one it is about.
      const std::string who = recipients->size() > 1 ? "to " + utf8_lossy(sent.to) + ": " : "";
      write_err_line("rook send: " + who + sent.error + "\n");
      code = 1;
    } else if (a.json) {
      // ordered_json keeps the keys in the order written here. "record" is there in every object,
      // null without a journal record, while "known", "scheduled" and "at" appear only when they
      // apply.
      nlohmann::ordered_json j{
          {"to", sent.to}, {"status", sent.status}, {"id", sent.id}, {"record", nullptr}};
      if (sent.record) j["record"] = *sent.record;
      if (never_ran.count(sent.to) != 0) j["known"] = false;
      if (sent.later) {
        j["scheduled"] = sent.later->id;
        j["at"] = sent.later->at;
      }
      print_out(json_line(j));
    }
  }
  return code;
}

void define_group(CLI::App& cmd, CommandArgs& a) {
  // Exactly one verb must follow. A bare `rook group` is then refused by the parser, and
  // parse_problem answers with the verbs to choose from.
  cmd.require_subcommand(1);
  auto* add = cmd.add_subcommand("add", "Add perches to group NAME, making it.");
  add->footer(example_text("rook group add reviewers bob carol"));
  add->add_option("name", a.perch, "group name")->required();
  add->add_option("perches", a.members, "perch ids or <perch>@<machine>")->required();
  auto* rm = cmd.add_subcommand("rm", "Remove perches from group NAME, or all of it.");
  rm->footer(example_text("rook group rm reviewers carol"));
  rm->add_option("name", a.perch, "group name")->required();
  // Deliberately without required(): `rook group rm reviewers` reaches remove_from_group with an
  // empty list and takes the whole group away, while `add` with no perches is refused.
  rm->add_option("perches", a.members, "perch ids or <perch>@<machine>");
  auto* list = cmd.add_subcommand("list", "List the groups and their members.");
  list->footer(example_text("rook group list"));
  for (auto* sub : {add, rm, list}) {
    sub->parse_complete_callback([&a, sub] { a.group_verb = sub->get_name(); });
  }
}

int run_group(CommandArgs& a) {
  // Handled before the name check below, because `list` takes no name and a.perch is empty for it.
  if (a.group_verb == "list") {
    auto groups = read_groups();
    if (!groups) {
      write_err_line("rook group: " + groups.error().message + "\n");
      return 1;
    }
    std::string out;
    for (const auto& [name, members] : *groups) {
      out += name + ":";
      for (const auto& m : members) out += " " + m;
      out += "\n";
    }
    print_out(out);
    return 0;
  }
  if (!is_valid_group_name(a.perch)) {
    throw UsageError{"invalid group name '" + utf8_lossy(a.perch) +
                     "': 1 to 64 of A-Z a-z 0-9 - _ . (and not 'all')"};
  }
  // Checks all members before the file is changed, so a bad one in the middle of the list does not
  // leave half of them added. An empty list passes, as `rm` needs.
  for (const auto& m : a.members) {
    if (!is_valid_member(m)) {
      throw UsageError{"invalid member '" + utf8_lossy(m) +
                       "': expected a perch id or <perch>@<machine>"};
    }
  }
  auto changed = a.group_verb == "add" ? add_to_group(a.perch, a.members)
                                       : remove_from_group(a.perch, a.members);
  if (!changed) {
    write_err_line("rook group: " + changed.error().message + "\n");
    return 1;
  }
  return 0;
}

// The perch a command acts as: its argument, else ROOK_PERCH.
PerchId own_perch(const std::string& given, const char* role) {
  std::string perch = given;
  // An empty argument counts as not given, so `--perch ''` also falls back to the variable. An
  // empty variable is no perch either, and the next line then says what to give.
  if (perch.empty()) perch = env_text_nonempty("ROOK_PERCH").value_or("");
  if (perch.empty()) throw UsageError{std::string("no perch: give ") + role + " or set ROOK_PERCH"};
  return checked_perch_id(perch, "perch id");
}

// Makes the check for time-outs given in seconds, fractions allowed. `most` is copied into the
// lambda, since the validator is used long after this call has returned.
CLI::Validator seconds_up_to(double most) {
  return CLI::Validator(
      [most](std::string& text) {
        // With a limit of 86400, "0" and "1.5" pass. "60s" stops before the end of the text, "-1"
        // is below 0, and "inf" and "nan", which from_chars does parse, fail the comparisons.
        double secs = -1;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
        const bool ok =
            ec == std::errc() && end == text.data() + text.size() && secs >= 0 && secs <= most;
        // Cast to a whole number because std::to_string would write the double as 86400.000000.
        return ok ? std::string()
                  : "expected seconds from 0 to " + std::to_string(static_cast<int64_t>(most)) +
                        ", got '" + text + "'";
      },
      "");
}

void define_mcp(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("--perch", a.perch, "the perch this session is (default: $ROOK_PERCH)")
      ->type_name("P");
  cmd.add_option("--print-config", a.print_config,
                 "print the host's configuration for this perch and exit: claude (JSON: its MCP "
                 "server and a UserPromptSubmit hook), codex (TOML), gemini (JSON)")
      ->type_name("HOST")
      ->check(CLI::IsMember({"claude", "codex", "gemini"}));
}

int run_mcp_command(CommandArgs& a) {
  const PerchId perch = own_perch(a.perch, "--perch");
  // Printing the configuration needs the perch but starts no server. Should the path of this
  // executable be unknown, the configuration says plain "rook", which the host then has to find on
  // its own search path.
  if (!a.print_config.empty()) {
    const auto exe = current_exe_path();
    print_out(host_config(a.print_config, perch, exe ? path_text(*exe) : "rook").value_or(""));
    return 0;
  }
  // A client that has gone cannot be told; the exit code says it.
  return run_mcp(perch) ? 0 : 1;
}

void define_wait(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id (default: $ROOK_PERCH)");
  cmd.add_option("--timeout", a.timeout_secs, "longest wait in seconds; 0 only looks")
      ->capture_default_str()
      ->type_name("S")
      ->check(seconds_up_to(MAX_WAIT_SECS));
  add_json_flag(cmd, a.json,
                "one JSON object a line (id, reply_to, record, from, verified, via, time, body) "
                "instead of event blocks");
}

// Lets a hook tell "nothing yet, try again" from a failure (1) or a bad argument (2). Shared by
// `wait` and `ask`.
constexpr int EXIT_NOTHING_CAME = 3;

int run_wait(CommandArgs& a) {
  const PerchId perch = own_perch(a.perch, "<perch>");
  // The steady clock does not jump when the system time is set, so the wait keeps its length. The
  // time-out is converted from a double, which lets 0.5 mean half a second; with 0 the deadline is
  // already reached and the call only looks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(a.timeout_secs));
  // The lambda is the `show` step of take_arrivals: it gets a batch, writes it, and reports
  // whether the write was whole. The text is put together first and written in one call.
  auto shown = take_arrivals(perch, deadline, [&](const std::vector<Arrival>& arrivals) {
    std::string out;
    for (const auto& m : arrivals) {
      if (a.json) {
        out += json_line(arrival_json(m));
      } else {
        // The journal names how each came: the route its loop recorded.
        out += event_block(perch, m.from, m.body, parse_route(m.via).value_or(Route::direct));
      }
    }
    // Must return the true result of the write, which is why print_out, which drops it, is not
    // used here. Were true returned after a failed write, the messages would count as shown
    // although the host never saw them, and no later reader would show them again.
    return write_stdout(out).ok();
  });
  if (!shown) {
    write_err_line("rook wait: cannot read what reached " + perch + ": " + shown.error().message +
                   "\n");
    return 1;
  }
  return *shown > 0 ? 0 : EXIT_NOTHING_CAME;
}

void define_ask(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.to, "the perch to ask (or <perch>@<machine>)")->required();
  // Taken literally, unlike the body of `send`: "-" is sent as that text and does not read
  // standard input.
  cmd.add_option("body", a.body, "the question")->required();
  cmd.add_option("--from", a.from,
                 "the perch that asks, to which the reply comes (default: "
                 "$ROOK_PERCH)")
      ->type_name("P");
  cmd.add_option("--timeout", a.timeout_secs, "longest wait for the reply, in seconds")
      ->capture_default_str()
      ->type_name("S")
      ->check(seconds_up_to(MAX_WAIT_SECS));
}

int run_ask(CommandArgs& a) {
  // Here an empty --from falls back to ROOK_PERCH, whereas for `send` it means no sender: a
  // question needs a perch to which its reply can come.
  const PerchId asker = own_perch(a.from.value_or(""), "--from");
  const std::string question = a.body.value_or("");
  check_text(question, "<body>");
  // Goes past resolve_recipients, so a list or a group is not spread over its members: a question
  // has one recipient, and the call of front() below counts on one result.
  const Recipient to = checked_recipient(a.to);
  // Set before the question is sent, so the time spent on delivery comes out of the same time-out
  // as the wait for the reply.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(a.timeout_secs));
  // Has to be read before the question is sent. A quick reply could be recorded before
  // take_arrivals starts; since the search begins after this record, it is still found. Read after
  // sending, the number could already include the reply, which would then be passed over until the
  // time-out.
  const int64_t before = newest_record_id();
  const SentTo sent = send_to_each({to.text}, asker, question, false).front();
  if (!sent.note.empty()) write_err_line("rook ask: " + sent.note + "\n");
  // Without a delivered or stored question no reply can come, so the command ends here instead of
  // waiting out the deadline.
  if (sent.status == "failed") {
    write_err_line("rook ask: " + sent.error + "\n");
    return 1;
  }
  // The question stays delivered or stored whatever comes of the wait.
  auto shown = take_arrivals(
      asker, deadline,
      [](const std::vector<Arrival>& replies) {
        // The filter given below accepts the reply to this question alone, so the first arrival is
        // the answer. As in run_wait, the result of the write decides whether it counts as shown;
        // the body goes out without its sender.
        return write_stdout(replies.front().body + "\n").ok();
      },
      nullptr, reply_to_question(sent.id), before);
  if (!shown) {
    write_err_line("rook ask: cannot read what reached " + asker + ": " + shown.error().message +
                   "\n");
    return 1;
  }
  return *shown > 0 ? 0 : EXIT_NOTHING_CAME;
}

void define_agents_md(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
}

int run_agents_md(CommandArgs& a) {
  check_perch_id(a.perch, "perch id");
  // Takes the perches as they are listed, without leaving out a.perch here; the paragraph is given
  // its own name separately.
  std::vector<std::string> peers;
  for (const auto& p : list_perches()) peers.push_back(p.id);
  std::vector<std::string> groups;
  // A groups file that cannot be read is passed over: the paragraph is still printed, only without
  // groups, and the exit code stays 0.
  if (auto all = read_groups()) {
    for (const auto& [name, members] : *all) {
      // Compares the member text exactly, so an entry written as <perch>@<machine> does not count
      // as this perch.
      if (std::find(members.begin(), members.end(), a.perch) != members.end()) {
        groups.push_back(name);
      }
    }
  }
  print_out(agents_paragraph(a.perch, peers, groups));
  return 0;
}

void define_alarm(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  // Neither <when> nor <message> is marked required, since --every lets one of them go. alarm_of
  // works out which was meant.
  cmd.add_option("when", a.when,
                 "when it fires (first, with --every, which may go without it: one period from "
                 "now): " +
                     time_forms(TimeSense::ahead));
  cmd.add_option("message", a.message, "alarm message");
  cmd.add_option("--every", a.every,
                 "fire again every period (90, 30s, 5m, 2h, 1d, 1h30m), as one entry of the "
                 "alarm file")
      ->type_name("SPAN");
  cmd.add_option("--until", a.until, "with --every: the last time it may fire, as <when>")
      ->type_name("T");
  cmd.add_flag("--past", a.past, "allow a time more than a day ago (it fires at once)");
  cmd.add_flag("-q,--quiet", a.quiet, "print nothing when the alarm is set");
}

// The alarm the arguments describe: its first time, message and recurrence.
Alarm alarm_of(CommandArgs& a, const TimeContext& now) {
  // Puts the alarm together and checks it without writing anything; run_alarm stores it only once
  // this has returned. `now` is the one moment from which all its times are measured.
  if (a.until && !a.every) throw UsageError{"--until goes with --every"};
  // With --every, "perch message" is enough: the first firing is one period from now.
  if (a.every && a.when && !a.message) std::swap(a.when, a.message);
  if (!a.message) {
    // Names what is really lacking: with neither argument and no --every it is <when>, and once
    // one of them was given it is <message>.
    throw UsageError{a.when || a.every ? "<message> is required" : "<when> is required"};
  }
  check_text(*a.message, "<message>");
  Alarm alarm{0, *a.message};
  if (a.every) {
    Result<int64_t> every = parse_period(*a.every);
    if (!every) {
      throw UsageError{"invalid --every '" + utf8_lossy(*a.every) + "': " + every.error().message};
    }
    alarm.every = *every;
  }
  if (a.when) {
    alarm.epoch = read_time(*a.when, "<when>", TimeSense::ahead, now).secs;
    // The test is made even with --past, which only keeps the result from being an error. A time
    // less than a day back is not "long past" and needs no flag.
    if (auto why = long_past(alarm.epoch, now); why && !a.past) {
      throw UsageError{"<when> '" + utf8_lossy(*a.when) + "' " + *why +
                       "; give --past to set it anyway"};
    }
  } else {
    // Reached only with --every, since a message cannot be given without <when> otherwise. With
    // the clock at 1000 and a period of 3600 the first firing is at 4600.
    alarm.epoch = Instant::from_ms(now.now_ms).secs + alarm.every;
  }
  if (a.until) {
    alarm.until = read_time(*a.until, "--until", TimeSense::ahead, now).secs;
    // An end equal to the first firing is allowed and gives one pulse. At 12:00, `--every 1h
    // --until 12:30` is refused, because the first firing would be at 13:00, after the end.
    if (*alarm.until < alarm.epoch) {
      throw UsageError{"--until '" + utf8_lossy(*a.until) + "' is " +
                       local_time_text(*alarm.until, now) + ", before the first firing at " +
                       local_time_text(alarm.epoch, now)};
    }
  }
  return alarm;
}

int run_alarm(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  const TimeContext now = system_time_context();
  // Throws for a bad argument, and so comes before the warning and before the alarm file's lock is
  // taken.
  const Alarm alarm = alarm_of(a, now);
  if (!a.quiet) (void)warn_if_never_ran("alarm", id);
  // Waits for another writer of the file for at most NEW_ALARM_LOCK_WAIT. --quiet silences the
  // confirmation and the never-ran remark but not this failure.
  if (Status added = add_alarm(id, alarm, NEW_ALARM_LOCK_WAIT); !added) {
    write_err_line("rook alarm: failed to write the alarm file of " + a.perch + ": " +
                   added.error().message + "\n");
    return 1;
  }
  if (a.quiet) return 0;
  std::string line = utf8_lossy(a.perch) + " at " + when_text(alarm.epoch, now);
  if (alarm.every > 0) line += ", then every " + span_text(alarm.every);
  if (alarm.until) line += " until " + local_time_text(*alarm.until, now);
  // The confirmation goes to standard error, leaving standard output empty for scripts that set
  // alarms.
  write_err_line(line + "\n");
  return 0;
}

void define_peek(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
}

int run_peek(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  (void)warn_if_never_ran("peek", id);
  auto rows = peek_messages(id, rookery_dir());
  if (!rows) {
    write_err_line("rook peek: " + rows.error().message + "\n");
    return 1;
  }
  // All lines are gathered before the one write, so a spool error, reported above, never follows
  // half a list.
  std::string out;
  for (const auto& m : *rows) {
    nlohmann::ordered_json j{
        {"id", m.id}, {"from", m.sender}, {"body", m.body}, {"created_at", m.created_at}};
    out += json_line(j);
  }
  print_out(out);
  return 0;
}

void define_list(CLI::App& cmd, CommandArgs& a) {
  add_json_flag(cmd, a.json, "one JSON object a line instead of columns");
  cmd.add_flag("-a,--all", a.all,
               "then every machine's live perches, as the NATS bridges publish them");
}

// Every machine's live perches: "<machine> <perch>" a line, or JSON objects with --json.
int run_list_all(bool json) {
  // run_list has already printed this home's perches when this runs. A failure here therefore
  // gives exit code 1 after a complete local list.
  auto machines = all_machine_perches();
  if (!machines) {
    write_err_line(
        "rook list: cannot read the other machines' perches: " + machines.error().message + "\n");
    return 1;
  }
  std::string out;
  for (const auto& m : *machines) {
    for (const auto& perch : m.perches) {
      if (json) {
        // "live" is a constant because the bridges publish live perches only; stopped ones on
        // other machines do not show up.
        nlohmann::ordered_json j{{"machine", m.machine}, {"id", perch}, {"state", "live"}};
        out += json_line(j);
      } else {
        out += m.machine + " " + perch + "\n";
      }
    }
  }
  print_out(out);
  // Sent to standard error so that it does not mix with the lines above. A backlog that cannot be
  // read is ignored: the list itself has succeeded.
  if (auto backlog = bridge_backlog(0); backlog && backlog->dead_letters > 0) {
    write_err_line("rook list: " + std::to_string(backlog->dead_letters) +
                   " message(s) set aside by this machine's bridge; see 'rook bridge status'\n");
  }
  return 0;
}

// The home a reader looks at, or the exit code after saying why it cannot be read.
std::optional<LocatedHome> readable_home(const char* command, int& code) {
  // Writes `code` only on failure. Callers start it at 0 and return it when they get no home,
  // after the reason was already printed.
  Result<LocatedHome> home = locate_readable_home();
  if (home) return std::move(*home);
  code = say_and_exit(command, home.error().message, EXIT_FAILED);
  return std::nullopt;
}

// "home: <path> (<the variable that named it>)", the line that says which home is shown.
std::string home_line(const LocatedHome& home) {
  // The path is put through one_line_text so that a directory name with a line break cannot spread
  // the heading over several lines.
  return "home: " + one_line_text(path_text(home.dir)) + " (" + home.from + ")\n";
}

int run_list(CommandArgs& a) {
  int code = 0;
  const auto home = readable_home("list", code);
  if (!home) return code;
  const std::vector<PerchView> perches = list_perches();
  // The home line is left out with --json, where every line has to be a JSON object.
  print_out(a.json ? perches_json_lines(perches) : home_line(*home) + perches_table(perches));
  return a.all ? run_list_all(a.json) : 0;
}

void define_log(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "only this perch's records (default: every perch)");
  cmd.add_option("--since", a.since, "records from this time on: " + time_forms(TimeSense::back))
      ->type_name("T");
  cmd.add_option("--until", a.until, "records up to this time, in the forms of --since")
      ->type_name("T");
  cmd.add_option("--from", a.log_from, "only messages from this sender (perch or perch@machine)")
      ->type_name("P");
  cmd.add_option("--grep", a.grep,
                 "only messages whose body holds TEXT (ASCII case ignored unless TEXT has an "
                 "upper-case letter)")
      ->type_name("TEXT");
  cmd.add_option("--thread", a.thread,
                 "only the conversation of message ID: it, what it answers and what answers it")
      ->type_name("ID");
  cmd.add_option("-n,--limit", a.limit, "only the newest N records")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) {
            // The whole text has to be a number of at least 1: "0", "-5", "10x" and "+5" are
            // refused, the last because from_chars takes no plus sign.
            int64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            const bool ok = ec == std::errc() && end == text.data() + text.size() && n >= 1;
            return ok ? std::string() : "expected a whole number from 1, got '" + text + "'";
          },
          ""));
  add_json_flag(cmd, a.json,
                "one JSON object a line: id, time, perch, from, via, route, verified, body, "
                "printed, message_id, reply_to");
  cmd.add_flag("-f,--follow", a.follow,
               "after the newest records (10 unless --limit) print new ones as they land, until "
               "interrupted");
}

int run_log_command(CommandArgs& a) {
  LogOptions o;
  if (!a.perch.empty()) {
    o.query.perch = checked_perch_id(a.perch, "perch id").str();
  }
  // Shared by both bounds, so that `--since '2 hours ago' --until '1 hour ago'` spans exactly one
  // hour however long the parsing takes. TimeSense::back is the sense for times gone by, as
  // opposed to the one alarms use.
  const TimeContext now = system_time_context();
  if (a.since) o.query.since_ms = read_time(*a.since, "--since", TimeSense::back, now).ms();
  if (a.until) o.query.until_ms = read_time(*a.until, "--until", TimeSense::back, now).ms();
  if (a.log_from) {
    check_text(*a.log_from, "--from");
    o.query.from = a.log_from;
  }
  if (a.grep) {
    check_text(*a.grep, "--grep");
    if (a.grep->size() > MAX_GREP_BYTES) {
      throw UsageError{"invalid --grep: longer than " + std::to_string(MAX_GREP_BYTES) + " bytes"};
    }
    o.query.grep = a.grep;
  }
  if (a.thread) {
    if (!is_message_id(*a.thread)) {
      throw UsageError{"invalid --thread '" + utf8_lossy(*a.thread) +
                       "': expected a message id (32 hexadecimal digits)"};
    }
    o.query.thread = a.thread;
  }
  // Left unset when no --limit was given. The ten records with which --follow starts are not
  // filled in here.
  o.query.newest = a.limit;
  o.json = a.json;
  o.follow = a.follow;
  int code = 0;
  // Comes after the argument checks, so a bad --since gives 2 even when the home cannot be read.
  if (!readable_home("log", code)) return code;
  if (o.query.perch) (void)warn_if_never_ran("log", checked_perch_id(*o.query.perch, "perch id"));
  if (Status read = run_log(o); !read) {
    write_err_line("rook log: " + read.error().message + "\n");
    return 1;
  }
  return 0;
}

void define_top(CLI::App& cmd, CommandArgs& a) {
  cmd.add_flag("--once", a.once, "print one plain snapshot and exit");
}

int run_top_command(CommandArgs& a) {
  int code = 0;
  // Checked up front so that an unreadable home is reported on a plain line, before the view can
  // take over the terminal. After this the command ends with 0.
  if (!readable_home("top", code)) return code;
  run_top(a.once);
  return 0;
}

void define_stop(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  cmd.add_option("--wait", a.wait_secs, "longest wait for the loop to end, in seconds")
      ->capture_default_str()
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](std::string& text) {
            double secs = -1;
            // The same rule as seconds_up_to(MAX_WAIT_SECS), with the limit written into the
            // message. 0 is allowed: the request is made without a wait for its effect.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
            const bool ok = ec == std::errc() && end == text.data() + text.size() && secs >= 0 &&
                            secs <= MAX_WAIT_SECS;
            return ok ? std::string() : "expected seconds from 0 to 86400, got '" + text + "'";
          },
          ""));
}

int run_stop(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  // The cast drops what is below a millisecond: 1.5 becomes 1500 ms, and 0.0005 becomes 0.
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(a.wait_secs));
  const std::string who = "rook stop: perch '" + utf8_lossy(a.perch) + "' ";
  // A loop that was not running counts as success, since the state asked for already holds; so
  // `stop` can be repeated in scripts. In the still_running case the request is not taken back,
  // and the loop may yet end after this command has returned 1.
  switch (stop_perch(id, wait)) {
    case StopOutcome::not_running:
      write_err_line(who + "is not running\n");
      return 0;
    case StopOutcome::stopped:
      return 0;
    case StopOutcome::still_running:
      write_err_line(who + "is still running; its stop request stays in place\n");
      return 1;
    case StopOutcome::request_failed:
      // Leaves the switch for the failure message below it; the other cases return on their own.
      break;
  }
  write_err_line(who + "could not be asked to stop (the .stop file cannot be written)\n");
  return 1;
}

void define_alarms(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  add_json_flag(cmd, a.json, "one JSON object a line instead of columns");
  auto* clear = cmd.add_flag("--clear", a.clear, "remove the alarms shown from the alarm file");
  // PositiveNumber refuses 0, as the list counts from 1. Excluding --clear keeps one call from
  // asking for both one alarm and all of them.
  cmd.add_option("--remove", a.remove, "remove alarm N (as the list numbers them) and show it")
      ->type_name("N")
      ->check(CLI::PositiveNumber)
      ->excludes(clear);
}

int run_alarms(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  (void)warn_if_never_ran("alarms", id);
  // Works on the number from an earlier listing. Numbers follow the order of the file, so once
  // alarm 2 is gone the former 3 is listed as 2; whoever removes several by an old list should go
  // from the highest number down.
  if (a.remove) {
    Result<Alarm> removed = remove_pending_alarm(id, *a.remove);
    if (!removed) {
      write_err_line("rook alarms: " + utf8_lossy(a.perch) + ": " + removed.error().message +
                     (removed.error().kind == ErrorKind::not_found ? "; nothing removed\n" : "\n"));
      return 1;
    }
    // The tables take a list, so the one alarm is wrapped in a vector. Its number goes along, and
    // the row shows N rather than 1.
    const std::vector<Alarm> one{*removed};
    print_out(a.json ? alarms_json_lines(one, *a.remove) : alarms_table(one, *a.remove));
    return 0;
  }
  // Clearing returns the alarms it removed, so one print statement shows either what is pending or
  // what has just been taken out.
  Result<std::vector<Alarm>> alarms = a.clear ? clear_pending_alarms(id) : pending_alarms(id);
  if (!alarms) {
    write_err_line("rook alarms: failed to rewrite the alarm file of " + utf8_lossy(a.perch) +
                   ": " + alarms.error().message + "\n");
    return 1;
  }
  print_out(a.json ? alarms_json_lines(*alarms) : alarms_table(*alarms));
  return 0;
}

void define_status(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  add_json_flag(cmd, a.json,
                "one JSON object: id, state, pid, started, uptime_secs, home, home_from, "
                "address, mode, queued, alarms, next_alarm, last_in, last_out, last_warning");
}

int run_status(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  int code = 0;
  const auto home = readable_home("status", code);
  if (!home) return code;
  std::optional<PerchStatus> status = perch_status(id);
  // No status means that this home knows no such perch, which is an error. The suggestion draws
  // only on perches that have run, so a mistyped name left behind by a `send` or an `alarm` is not
  // offered as the right one.
  if (!status) {
    std::vector<std::string> ran;
    for (const PerchView& p : list_perches()) {
      if (has_run(p)) ran.push_back(p.id);
    }
    return say_and_exit(
        "status",
        "no perch '" + one_line_text(a.perch) + "' in this home" + suggestion(a.perch, ran),
        EXIT_FAILED);
  }
  // The home has something for this perch although it never ran. The remark goes to standard error
  // and the status is still printed.
  if (!has_run(status->perch)) (void)warn_if_never_ran("status", id);
  const TimeContext now = system_time_context();
  print_out(a.json ? status_json_line(*status, *home, now) : status_text(*status, *home, now));
  return 0;
}

void define_forget(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  cmd.add_flag("--force", a.force, "forget its undelivered messages too");
}

int run_forget(CommandArgs& a) {
  const PerchId id = checked_perch_id(a.perch, "perch id");
  // The refusals (a running perch, or undelivered messages without --force) come back as errors
  // whose text already says why, so they are printed as they are with exit code 1.
  Result<Forgotten> gone = forget_perch(id, a.force);
  if (!gone) return say_and_exit("forget", gone.error().message, EXIT_FAILED);
  // Messages can be lost here only with --force, and the count is then reported rather than passed
  // over.
  if (gone->undelivered > 0) {
    write_err_line("rook forget: " + one_line_text(a.perch) + ": " +
                   std::to_string(gone->undelivered) + " undelivered message(s) forgotten\n");
  }
  return 0;
}

// "rook bridge setup": the words that name `cmd`.
std::string command_path(const CLI::App& cmd) {
  // Climbs through the parents, where command_words goes down through parsed subcommands. `rook
  // help bridge setup` needs this direction, because there "bridge" and "setup" were not parsed as
  // commands but are words given to `help`.
  return cmd.get_parent() == nullptr ? cmd.get_name()
                                     : command_path(*cmd.get_parent()) + " " + cmd.get_name();
}

void define_help(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("command", a.topic, "the command, and its subcommand where it has them");
}

// The names of `app`'s commands (or subcommands), in the order they were defined.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  // The accepting filter is needed to get the defined subcommands; the call without one gives
  // those on the command line.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

int run_help(CommandArgs& a) {
  // Goes one level down per word. With no words it stays at the root and shows the help of rook
  // itself. rook_main defines the whole table when the command is `help`, or the walk would find
  // no other command.
  const CLI::App* at = a.app;
  for (const std::string& word : a.topic) {
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : at->get_subcommands([](const CLI::App*) { return true; })) {
      if (s->get_name() == word) sub = s;
    }
    if (sub == nullptr) {
      // The error names the level reached: `rook help foo` gives "unknown command 'foo'", and
      // `rook help bridge foo` gives "unknown bridge command 'foo'", with suggestions from that
      // level's names.
      const std::string where = at == a.app ? "command" : at->get_name() + " command";
      throw UsageError{"unknown " + where + " '" + utf8_lossy(word) + "'" +
                       suggestion(word, command_names(*at))};
    }
    at = sub;
  }
  // Through the formatter: help() would show the help of `rook help` itself, the command parsed.
  print_out(at->get_formatter()->make_help(at, command_path(*at), CLI::AppFormatMode::Normal));
  return 0;
}

void define_scheduled(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "only the messages for or from this perch");
  add_json_flag(cmd, a.json, "one JSON object a line instead of columns");
  cmd.add_option("--cancel", a.cancel, "withdraw the message with this id and show it")
      ->type_name("ID");
}

int run_scheduled(CommandArgs& a) {
  if (a.cancel) {
    // An id names one message already, so a perch beside it would be either redundant or
    // contradictory; it is refused rather than ignored.
    if (!a.perch.empty()) throw UsageError{"--cancel takes no perch"};
    if (!is_send_id(*a.cancel)) {
      throw UsageError{"invalid --cancel '" + utf8_lossy(*a.cancel) + "': expected an id as " +
                       "'rook scheduled' shows it"};
    }
    Result<ScheduledMessage> gone = cancel_scheduled(*a.cancel);
    // not_found is worded apart because it is the usual case: the message may have gone out
    // between the listing and this call.
    if (!gone) {
      write_err_line("rook scheduled: " + gone.error().message +
                     (gone.error().kind == ErrorKind::not_found
                          ? " (delivered or withdrawn already?); nothing withdrawn\n"
                          : "\n"));
      return 1;
    }
    const std::vector<ScheduledMessage> one{*gone};
    print_out(a.json ? scheduled_json_lines(one) : scheduled_table(one));
    return 0;
  }
  // Unset asks for the messages of every perch.
  std::optional<PerchId> only;
  if (!a.perch.empty()) only = checked_perch_id(a.perch, "perch id");
  const Result<std::vector<ScheduledMessage>> waiting = scheduled_messages(only);
  if (!waiting) {
    write_err_line("rook scheduled: cannot read the bridge's store: " + waiting.error().message +
                   "\n");
    return 1;
  }
  print_out(a.json ? scheduled_json_lines(*waiting) : scheduled_table(*waiting));
  return 0;
}

// One row per command, in the order `rook --help` lists them.
struct Command {
  // Must be unique in COMMANDS, as find_command takes the first match. It is both the word the
  // user types and the key by which rook_main finds the runner after parsing.
  const char* name;
  const char* summary;  // its line in `rook --help`
  const char* help;     // the head of `rook <name> --help`
  const char* example;  // the foot of `rook <name> --help`
  // Binds the options to `args` by reference and does no work. It may run for commands that are
  // not executed, since help defines the whole table.
  void (*define)(CLI::App& cmd, CommandArgs& args);
  // Returns the process's exit code. It runs after a successful parse, inside rook_main's try
  // block, and so may throw UsageError.
  int (*run)(CommandArgs& args);
};

// A row here is what makes a command exist: registering, dispatch, help lists and spelling
// suggestions all read this table. The exit codes promised in a help text are kept by the runner
// named in its row, so the two change together.
constexpr Command COMMANDS[] = {
    {"poll", "run the poll loop of a perch",
     "Run the poll loop of <perch>: print each message reaching it as an event block on "
     "standard output, status lines on standard error. Exits with the code of the loop's "
     "ending (0 for TERMINATED, STOP, PULSE_TRIGGER and a --once delivery; 1 for DUPLICATE, "
     "a failed bind or hand-off, or a lost standard output; 2 for a deferred hand-off; a "
     "hand-off child's own code).",
     "rook poll alice --live", define_poll, run_poll_command},
    {"send", "deliver a message to a perch",
     "Deliver <body> to <recipient>: directly to its listener when one answers, else into "
     "its spool. The body '-' is read from standard input, and --body-file reads it from a "
     "file, up to 16 MiB. A list a,b,c or a group gives each recipient its own delivery (a "
     "recipient "
     "text that is the id of a perch of this home is that perch alone); a group or @all leaves "
     "out the sender. With --at or --in the message is kept until then (see 'rook "
     "scheduled'). Exits 0 once it is delivered, stored or kept for every recipient, 1 with "
     "the reason when it could be none of these for one of them.",
     "rook send bob 'the build is green' --from alice", define_send, run_send},
    {"group", "name groups of perches for send",
     "Edit the home's groups, to which 'rook send @NAME' sends: 'add NAME P...' adds perches "
     "(making the group), 'rm NAME [P...]' removes them (the whole group when none are "
     "named), 'list' prints each group and its members. Exits 0, 1 when the groups file "
     "cannot be read or written, 2 for a bad name.",
     "rook group add reviewers bob carol", define_group, run_group},
    {"wait", "print what reached a perch, for hooks",
     "Wait until something reaches <perch> (default: $ROOK_PERCH) that no earlier 'rook wait' "
     "or MCP wait showed, and print it: event blocks as the poll loop prints them, or with "
     "--json one object a line. Works whether or not a poll loop runs for the perch; each "
     "message is shown once across calls. Exits 0 when something came, 3 when the time-out "
     "passed with nothing, 1 on failure.",
     "rook wait alice --timeout 60", define_wait, run_wait},
    {"ask", "send a question and print its reply",
     "Send <body> to <perch> as --from (default: $ROOK_PERCH) and wait for the reply that names "
     "the question's id (a reply sent with that id as its reply-to), then print the reply's body. "
     "Other messages "
     "that come meanwhile wait for the next 'rook wait'. Exits 0 with the reply, 3 when none "
     "came in time (the question stays delivered or stored), 1 when the question could be "
     "neither delivered nor stored.",
     "rook ask bob 'Is the build green?' --from alice --timeout 120", define_ask, run_ask},
    {"mcp", "serve a perch to an agent's host over MCP",
     "Serve the Model Context Protocol on standard input and output as <perch> (--perch, "
     "else $ROOK_PERCH): tools send, wait, ask, history, perches and alarm. While no poll loop "
     "runs "
     "for the perch, the server listens for it. --print-config HOST prints the host's "
     "configuration instead. Exits 0 when the client closes the session, 1 when standard "
     "output fails.",
     "rook mcp --perch alice", define_mcp, run_mcp_command},
    {"agents-md", "print the instructions for a perch's agent",
     "Print the paragraph for <perch>'s instruction file (AGENTS.md, CLAUDE.md, GEMINI.md): "
     "who it is, its peers and groups, how to read and answer messages. Exits 0.",
     "rook agents-md alice >> AGENTS.md", define_agents_md, run_agents_md},
    {"alarm", "add an alarm to a perch's alarm file",
     "Add an alarm to <perch>'s alarm file and say on standard error when it fires. <when> "
     "is a time as below; one more than a day ago is refused unless --past is given. With "
     "--every it fires every period from then on (until --until), one entry of the file; a "
     "loop that was down through several periods fires one pulse saying how many it "
     "missed. Exits "
     "0 once the alarm is in the file, 1 when the file cannot be written or another writer "
     "holds its lock for 10 seconds, 2 for a refused argument.",
     "rook alarm alice +10m 'stand up'", define_alarm, run_alarm},
    {"bridge", "reach perches on other machines through NATS",
     "Connect this home, as one machine, to a NATS JetStream server and run until "
     "interrupted: hand each message for this machine to its perch, forward the outbox, "
     "publish the live perches. A server that refuses this machine (its key, its "
     "certificate) is tried again once a minute. Exits 0 when interrupted, 1 when another "
     "bridge runs for this home, 2 for a refused option (a key or creds file that others may "
     "read among them). A token may come from KIV_NATS_TOKEN. 'rook bridge setup' writes the "
     "keys and the server's configuration; 'rook bridge status' shows the link, the outbox "
     "and the messages set aside; 'rook bridge retry' and 'drop' act on them.",
     "rook bridge --server tls://nats.example.com:4222 --machine m1 --nkey ~/m1.nk --tls-ca "
     "~/ca.pem",
     define_bridge, run_bridge_command},
    {"peek", "print a perch's undelivered messages as JSON lines",
     "Print <perch>'s undelivered messages, oldest first, one JSON object a line. Exits 1 on "
     "a spool error.",
     "rook peek bob", define_peek, run_peek},
    {"list", "list the perches under the home and their state",
     "List every perch under the home, below a line naming the home and the variable that "
     "chose it: state (live, stopped, or stale: registered but its process is gone), pid, "
     "address, mode, undelivered messages and pending alarms. Changes nothing on disk. Exits "
     "0, 1 when the home cannot be read.",
     "rook list -o json", define_list, run_list},
    {"status", "show a perch: state, queue, alarms, last messages",
     "Show <perch> as it stands: its state and pid and how long it has run, the home in use, "
     "its listener's address, its mode, the messages waiting in its spool, its next alarm, the "
     "last message that reached it and the last it sent, and its loop's last warning. Changes "
     "nothing on disk. Exits 0, 1 when the home cannot be read or holds no such perch.",
     "rook status bob", define_status, run_status},
    {"forget", "remove a stopped perch from the home",
     "Remove <perch> from the home: its directory with its spool and record, its alarm file, "
     "and a registry row whose process is gone; the journal's records of it stay. A running "
     "perch is refused, and one with undelivered messages unless --force. Exits 0 once it is "
     "gone, 1 when it is refused or cannot be removed.",
     "rook forget dd", define_forget, run_forget},
    {"log", "show the messages that reached the perches",
     "Show the home's journal: every message that reached a perch, oldest first, with when "
     "it arrived, its perch, its sender, how it came (direct, spool, alarm, bridge, "
     "file_drop, scheduled, scheduled_late) and whether it was printed to the host or waits "
     "in the spool. Reading "
     "changes nothing. Exits 0, 1 when the home or the journal cannot be read.",
     "rook log bob --since '1 hour ago' -f", define_log, run_log_command},
    {"top", "a live view of the perches",
     "Show every perch of the home, refreshed every second: its state, pid, messages queued, "
     "messages in the last minute, the last message's sender and age, and its next alarm, "
     "below a line of totals. q quits. On a terminal it takes the whole screen and follows "
     "its size; colour only on a terminal and without NO_COLOR. Exits 0, 1 when the home "
     "cannot be read.",
     "rook top", define_top, run_top_command},
    {"stop", "ask a perch's poll loop to stop and wait for it",
     "Ask <perch>'s poll loop to stop (its .stop file) and wait for it to end. Exits 0 "
     "once it has ended or when it was not running, 1 when it still runs at the "
     "deadline.",
     "rook stop alice --wait 10", define_stop, run_stop},
    {"scheduled", "show or withdraw the messages sent later",
     "Print the messages 'rook send' keeps for later, due first first: id, when, "
     "recipient, sender and body; with <perch>, those for or from it. A message waits in its "
     "recipient's alarm file and reaches it at its time, or when the recipient's poll loop "
     "next starts if it is down then (recorded as scheduled_late). --cancel ID withdraws "
     "one and prints it. Exits 0, 1 when no message waits with that id or the file cannot be "
     "rewritten.",
     "rook scheduled --cancel 3fa9c2d1", define_scheduled, run_scheduled},
    {"alarms", "show a perch's pending alarms, or remove them",
     "Print <perch>'s pending alarms in file order, numbered: N, epoch, local time and "
     "message. --remove N removes alarm N, --clear all of them, under the alarm file's lock, "
     "and each prints what it removed. Exits 1 when there is no alarm N or the file cannot "
     "be rewritten.",
     "rook alarms alice --remove 2", define_alarms, run_alarms},
    {"help", "show the help of rook or of one command",
     "Print the help of <command> (with its subcommand: 'rook help bridge setup'), or of rook "
     "itself; the same as 'rook <command> --help'. Exits 0, 2 for an unknown command.",
     "rook help log", define_help, run_help},
};

// The pointer leads into the static table and stays valid for the whole run; rook_main compares it
// with row addresses to recognise a row. Names have to match exactly, letter case included.
const Command* find_command(std::string_view name) {
  for (const auto& c : COMMANDS) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The command that was parsed (or is being parsed), or nullptr.
const CLI::App* chosen(const CLI::App& app) {
  // rook_main requires one subcommand, so the first is the one. It is null while none was
  // recognised, as for `rook --help`, and callers in the error handlers must allow for that.
  return app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
}

// `text` broken at spaces into lines of at most `width` characters, joined by "\n".
std::string wrap(std::string_view text, std::size_t width) {
  // Repeated spaces collapse into one, and a word wider than `width` gets a line of its own uncut.
  // With width 7, "run the loop" keeps "run the" (3 + 1 + 3 = 7 still fits) and puts "loop" on the
  // next line. The result does not end in a newline.
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    // Counts characters and not bytes, so that text beyond ASCII is not broken too early.
    if (!line.empty() && utf8_char_count(line) + 1 + utf8_char_count(word) > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + std::string(word);
  }
  return out + line;
}

// `text` with its first letter in lower case, as a summary is written.
std::string lower_first(std::string text) {
  // Touches ASCII capitals only ('A' is 65, 'a' is 97), and the line after it also drops one final
  // full stop. "Add perches to group NAME, making it." becomes "add perches to group NAME, making
  // it".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  if (text.ends_with(".")) text.pop_back();
  return text;
}

// CLI11's layout, with every text wrapped to fit TERMINAL_COLUMNS and each command listed by
// its summary.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    const std::string desc = app->get_description();
    // An empty description stays empty, so that no blank line is printed for it.
    return desc.empty() ? desc : wrap(desc, TERMINAL_COLUMNS) + "\n";
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    // A command's summary from the table; a subcommand's is the first sentence of its help.
    const Command* c = sub->get_parent() != nullptr && sub->get_parent()->get_parent() == nullptr
                           ? find_command(sub->get_name())
                           : nullptr;
    // The test above for a direct child of the root matters because names repeat: `bridge status`
    // and `group list` share theirs with the top-level commands `status` and `list`, and by name
    // alone they would get those commands' summaries.
    const std::string desc = sub->get_description();
    // Without ". " in the text, find gives npos and substr takes everything; lower_first then
    // removes the closing full stop. That is how the one-sentence texts of `group` work.
    const std::string summary =
        c != nullptr ? std::string(c->summary) : lower_first(desc.substr(0, desc.find(". ")));
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), summary, get_column_width());
    // The list of commands names each one's own commands too: "bridge setup".
    if (c != nullptr) {
      for (const CLI::App* child : sub->get_subcommands([](const CLI::App*) { return true; })) {
        const std::string text = child->get_description();
        CLI::detail::format_help(out, sub->get_name() + " " + child->get_name(),
                                 lower_first(text.substr(0, text.find(". "))), get_column_width());
      }
    }
    return out.str();
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    // The text stands to the right of the column of names, so it gets what that leaves of the 80
    // columns.
    return wrap(CLI::Formatter::make_option_desc(opt), TERMINAL_COLUMNS - get_column_width());
  }
};

// The options `cmd` takes, by every name they have ("-f", "--follow").
std::vector<std::string> option_names(const CLI::App& cmd) {
  // CLI11 keeps names without their dashes; they are put back here so that the names compare with
  // what the user typed and can be shown as suggestions.
  std::vector<std::string> names;
  for (const CLI::Option* o : cmd.get_options()) {
    for (const auto& n : o->get_snames()) names.push_back("-" + n);
    for (const auto& n : o->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

// What went wrong in parsing, in the words of kiv's own errors. `innermost` is the deepest
// command given.
std::string parse_problem(const CLI::ParseError& e, const CLI::App& innermost) {
  // A missing argument is often the symptom of an unknown option that took no value; name
  // the option, which is the real mistake.
  for (const auto& arg : innermost.remaining()) {
    // A lone "-" and negative numbers are ordinary values and are passed over. For "--form=alice"
    // the name is cut at "=", so the message and the search for a similar option deal with
    // "--form" alone.
    if (arg.size() > 1 && arg[0] == '-' && !is_number(arg)) {
      const std::string name = arg.substr(0, arg.find('='));
      return "unknown option '" + utf8_lossy(name) + "'" +
             suggestion(name, option_names(innermost));
    }
  }
  // Kept in a named string because `m` holds positions inside it. The patterns below match the
  // wording of CLI11's messages: should the library word one differently, its pattern no longer
  // matches and the text falls through to the last line, less polished but still reported.
  const std::string what = e.what();
  std::smatch m;
  static const std::regex EXTRA(R"(^The following arguments? (?:was|were) not expected: (\S*))");
  static const std::regex MISSING_VALUE(R"(^(\S+): \d+ required \S+ missing$)");
  static const std::regex NOT_CONVERTED(R"(^Could not convert: (\S+) = (.*)$)");
  static const std::regex NOT_ALLOWED(R"(^The value (.*) is not an allowed value for (\S+)$)");
  // A search rather than a full match, because the message goes on to list further arguments; the
  // first one is enough to name.
  if (std::regex_search(what, m, EXTRA))
    return "unexpected argument '" + utf8_lossy(m[1].str()) + "'";
  // "--from: 1 required TEXT missing" becomes "--from needs a value".
  if (std::regex_match(what, m, MISSING_VALUE)) return m[1].str() + " needs a value";
  if (std::regex_match(what, m, NOT_CONVERTED)) {
    return "invalid " + m[1].str() + " '" + utf8_lossy(m[2].str()) + "'";
  }
  // Matches a lower-case word without leading dashes, that is a positional argument: "perch is
  // required" becomes "<perch> is required", in the brackets that the help uses. An option's name
  // begins with "-" and does not match.
  static const std::regex REQUIRED(R"(^([a-z][a-z-]*) is required$)");
  static const std::regex EXCLUDES(R"(^(\S+) excludes (\S+)$)");
  if (std::regex_match(what, m, REQUIRED)) return "<" + m[1].str() + "> is required";
  // "--in excludes --at" becomes "--in and --at go one without the other".
  if (std::regex_match(what, m, EXCLUDES)) {
    return m[1].str() + " and " + m[2].str() + " go one without the other";
  }
  if (std::regex_match(what, m, NOT_ALLOWED)) {
    return "invalid " + m[2].str() + " '" + utf8_lossy(m[1].str()) + "'";
  }
  if (what == "A subcommand is required") {
    // Lists what could have followed at the level where the parse stopped: after `rook group` it
    // reads "a command is required: add, rm, list".
    return "a command is required: " + [&] {
      std::string list;
      for (const auto& n : command_names(innermost)) list += (list.empty() ? "" : ", ") + n;
      return list;
    }();
  }
  return lower_first(utf8_lossy(what));
}

}  // namespace

// Maps each way the loop can end to an exit code. A hand-off that took place passes on the child's
// own code, so whoever started this process sees how its successor ended. There is no default
// label; a value outside the list falls to the final 1 and counts as a failure.
int poll_exit_code(const PollOutcome& ended) {
  switch (ended.kind) {
    case PollEnd::duplicate:
    case PollEnd::bind_failed:
    case PollEnd::handoff_failed:
    case PollEnd::output_failed:
      return 1;
    case PollEnd::handoff_deferred:
      return 2;
    case PollEnd::handoff:
      return ended.child_code;
    case PollEnd::once:
    case PollEnd::pulse_trigger:
    case PollEnd::interrupted:
    case PollEnd::ready_gone:
    case PollEnd::stop_requested:
    case PollEnd::replaced:
    case PollEnd::signoff:
      return 0;
  }
  return 1;
}

// Builds the parser, runs one command, and is the place where the exceptions of parsing and of the
// runners become exit codes. The order is fixed: formatter first, then the commands, then the
// parse, then the runner.
int rook_main(int argc, char** argv) {
  CLI::App app{"rook: the kiv messenger. Runs a perch's poll loop and the small tools around it.",
               "rook"};
  app.require_subcommand(1);
  app.set_help_all_flag("", "");
  // Set before the commands are added, because a CLI11 subcommand takes over its parent's
  // formatter when it is created. Set later, `rook send --help` would come out in the library's
  // own layout.
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("--version", "rook (kiv) " + std::string(VERSION));
  app.footer(example_text("rook send bob 'the build is green' --from alice"));

  // The options keep references into this object, and `app` writes through them while parsing, so
  // both live in this function until the runner has returned.
  CommandArgs args;
  args.app = &app;
  // A command named first is parsed by itself: defining every other command's options would
  // cost a one-shot sender a good part of what it does. Anything else (help, a version, an
  // option or an unknown word first) gets the whole table.
  const Command* named = argc > 1 ? find_command(argv[1]) : nullptr;
  // `help` shows other commands, so it needs all of them defined and gives up the shortcut.
  if (named != nullptr && std::string_view(named->name) == "help") named = nullptr;
  for (const auto& c : COMMANDS) {
    // Compares addresses, which works because find_command returns a pointer to a row of this same
    // array.
    if (named != nullptr && named != &c) continue;
    CLI::App* cmd = app.add_subcommand(c.name, c.help);
    c.define(*cmd, args);
    cmd->footer(example_text(c.example));
    // "-5" is an absolute time before 1970, not an option.
    cmd->allow_extras(false);
  }

  try {
    // `rook` alone: what it can do, as an error a script notices.
    if (argc == 1) {
      print_out(app.help());
      return EXIT_USAGE;
    }
    // Name an unknown command (and the one meant) rather than report that a command is missing.
    if (argv[1][0] != '-' && find_command(argv[1]) == nullptr) {
      // Takes the names from the table and not from `app`, on which no particular set of commands
      // can be relied upon to have been defined.
      std::vector<std::string> names;
      for (const auto& c : COMMANDS) names.emplace_back(c.name);
      throw UsageError{"unknown command '" + utf8_lossy(argv[1]) + "'" +
                       suggestion(argv[1], names)};
    }
    // Leaves by an exception for --help and --version as well as for errors; when it returns, the
    // arguments are complete and exactly one command was parsed.
    app.parse(argc, argv);
    // Neither pointer can be null here: the parse has required a command, and its name was
    // registered from the table that find_command searches.
    return find_command(chosen(app)->get_name())->run(args);
  } catch (const CLI::CallForVersion& e) {
    // In CLI11 the calls for version and help are ParseErrors too, so their handlers must stand
    // before the general one. Below it they would be reported as usage errors with exit code 2.
    // The exception's text is the version line itself.
    print_out(std::string(e.what()) + "\n");
    return 0;
  } catch (const CLI::CallForHelp&) {
    // Nothing chosen means `rook --help`. Otherwise the help is that of the command given, with
    // "rook" put before its name in the usage line.
    print_out(chosen(app) == nullptr ? app.help() : chosen(app)->help("rook"));
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* cmd = chosen(app);
    // parse_problem needs a parser to search for leftover words and option names; the root serves
    // when no command was recognised. The loop after it goes down to the deepest command, so a
    // mistake after `bridge setup` is compared with the options of `setup`.
    const CLI::App* innermost = cmd != nullptr ? cmd : &app;
    while (!innermost->get_subcommands().empty()) innermost = innermost->get_subcommands().front();
    return usage_error(parse_problem(e, *innermost), cmd);
  } catch (const UsageError& e) {
    return usage_error(e.what, chosen(app));
  } catch (const ThreadStop& e) {
    // Reported as a failure of the work, with 1 and without the pointer to --help, since the
    // arguments were not at fault.
    write_err_line(command_words(chosen(app)) + ": " + e.what() + "\n");
    return 1;
  }
}

}  // namespace kiv
