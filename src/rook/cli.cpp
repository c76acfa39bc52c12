#include "rook/cli.h"

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "common/deliver.h"
#include "common/result.h"
#include "common/rookery.h"
#include "common/spool.h"
#include "common/text.h"
#include "common/trace.h"
#include "rook/new_alarm.h"
#include "rook/poll.h"

namespace kiv {

namespace {

constexpr int EXIT_USAGE = 2;
constexpr uint64_t MAX_INTERVAL_MS = 2147483647;

// A usage error found after parsing: the argument is named in `what`.
struct UsageError {
  std::string what;
};

void check_perch_id(const std::string& id, const char* role) {
  if (!is_valid_perch_id(id)) {
    throw UsageError{std::string("invalid ") + role + " '" + utf8_lossy(id) +
                     "': a perch id must be one path component (not empty, '.' or '..', and "
                     "without '/', '\\' or NUL)"};
  }
}

void check_text(const std::string& text, const char* role) {
  if (!is_valid_utf8(text)) throw UsageError{std::string(role) + " is not valid UTF-8"};
}

// "<secs>" (a leading "-" allowed) or "+<secs>" from now.
int64_t parse_when(const std::string& when) {
  const bool relative = when.starts_with("+");
  std::string_view digits(when);
  if (relative) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (relative && digits.starts_with("-"))) {
    throw UsageError{"invalid <when> '" + utf8_lossy(when) +
                     "': expected whole Unix seconds (e.g. 1765700000 or -5) or +seconds from "
                     "now (e.g. +5)"};
  }
  if (!relative) return value;
  int64_t now = alarm_now_secs();
  if (value > std::numeric_limits<int64_t>::max() - now) {
    throw UsageError{"invalid <when> '" + when + "': too far in the future"};
  }
  return now + value;
}

bool is_number(std::string_view arg) {
  if (arg.starts_with("-")) arg.remove_prefix(1);
  return !arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos;
}

// One line on standard error, naming the problem and the help to read.
int usage_error(const std::string& problem, const CLI::App* cmd) {
  const std::string hint = cmd == nullptr ? "rook --help" : "rook " + cmd->get_name() + " --help";
  std::cerr << "rook: " + problem + " (see '" + hint + "')\n" << std::flush;
  return EXIT_USAGE;
}

int run_peek(const std::string& perch) {
  auto rows = peek_messages(perch, rookery_dir());
  if (!rows) {
    std::cerr << "rook peek: " << rows.error().message << "\n";
    return 1;
  }
  std::string out;
  for (const auto& m : *rows) {
    nlohmann::ordered_json j{
        {"id", m.id}, {"from", m.sender}, {"body", m.body}, {"created_at", m.created_at}};
    out += j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  std::cout << out << std::flush;
  return 0;
}

}  // namespace

int rook_main(int argc, char** argv) {
  CLI::App app{"rook: the kiv messenger. Runs a perch's poll loop and the small tools around it.",
               "rook"};
  app.require_subcommand(1);
  app.set_help_all_flag("", "");

  PollOptions poll;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_secs;
  auto* poll_cmd = app.add_subcommand(
      "poll",
      "Run the poll loop of <perch>: print each message reaching it as an event block on "
      "standard output, status lines on standard error. Exits with the code of the loop's "
      "ending (0 for TERMINATED, STOP, PULSE_TRIGGER and a --once delivery; 1 for DUPLICATE, "
      "a failed bind or hand-off; 2 for a deferred hand-off; a hand-off child's own code).");
  poll_cmd->add_option("perch", poll.perch_id, "perch id")->required();
  poll_cmd->add_option("mode", poll.mode, "free label recorded in info.json and status")
      ->capture_default_str();
  poll_cmd->add_flag("--live", poll.live, "record the perch state as live");
  poll_cmd->add_flag("--psyche", poll.psyche,
                     "record the perch state as psyche (wins over --live)");
  poll_cmd->add_flag("--force", poll.force,
                     "skip the duplicate check; always reset the inbox and ready file");
  poll_cmd->add_option("--interval-ms", poll.interval_ms, "longest single wait in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, MAX_INTERVAL_MS));
  poll_cmd->add_option("--session-id", session_id,
                       "session id to record (default: $ROOK_SESSION_ID, else a new one)");
  poll_cmd->add_option("--pulse-secs", pulse_secs,
                       "end with a PULSE_TRIGGER line this many seconds after start-up");
  poll_cmd->add_flag("--once", poll.once, "exit 0 after the first batch of delivered messages");

  std::string recipient, body, from;
  auto* send_cmd = app.add_subcommand(
      "send",
      "Deliver <body> to <recipient>: directly to its listener when one answers, else into "
      "its spool. Exits 0.");
  send_cmd
      ->add_option("recipient", recipient,
                   "recipient perch id, or <perch>@<machine> for a perch on another machine "
                   "(through the NATS server: exit 0 once the server has it or it waits in "
                   "the outbox, 1 when neither)")
      ->required();
  send_cmd->add_option("body", body, "message text")->required();
  send_cmd->add_option("--from", from, "sender perch id that replies should go to");

  std::string alarm_perch, when, message;
  auto* alarm_cmd = app.add_subcommand(
      "alarm",
      "Add an alarm to <perch>'s alarm file. <when> is whole Unix seconds, or +N seconds "
      "from now. Exits 0 once the alarm is in the file, 1 when the file cannot be written.");
  alarm_cmd->add_option("perch", alarm_perch, "perch id")->required();
  alarm_cmd->add_option("when", when, "Unix seconds, or +N seconds from now")->required();
  alarm_cmd->add_option("message", message, "alarm message")->required();

  std::string peek_perch;
  auto* peek_cmd = app.add_subcommand(
      "peek",
      "Print <perch>'s undelivered messages, oldest first, one JSON object a line. Exits 1 on "
      "a spool error.");
  peek_cmd->add_option("perch", peek_perch, "perch id")->required();

  BridgeOptions bridge;
  auto* bridge_cmd = app.add_subcommand(
      "bridge",
      "Connect this home, as one machine, to a NATS JetStream server and run until interrupted: "
      "hand each message for this machine to its perch, forward the outbox, publish the live "
      "perches. Exits 0 when interrupted, 1 when another bridge runs for this home, 2 for a "
      "refused option. A token may come from KIV_NATS_TOKEN.");
  bridge_cmd->add_option("--server", bridge.server, "server URL (nats:// or tls://)")->required();
  bridge_cmd->add_option("--machine", bridge.machine,
                         "this machine's name (default: the host name up to its first '.')");
  bridge_cmd->add_option("--creds", bridge.creds, "NATS credentials file");
  bridge_cmd->add_option("--tls-ca", bridge.tls_ca, "CA certificate file to check the server");
  bridge_cmd->add_flag("--insecure", bridge.insecure,
                       "allow a server that is not on this machine without --tls-ca");

  // "-5" is an absolute time before 1970, not an option.
  for (auto* cmd : {poll_cmd, send_cmd, alarm_cmd, peek_cmd, bridge_cmd}) cmd->allow_extras(false);

  try {
    // Name an unknown command rather than report that a command is missing.
    if (argc > 1 && argv[1][0] != '-') {
      const std::string_view first = argv[1];
      if (first != "poll" && first != "send" && first != "alarm" && first != "peek" &&
          first != "bridge") {
        throw UsageError{"unknown command '" + utf8_lossy(first) + "'"};
      }
    }
    app.parse(argc, argv);
    if (*poll_cmd) {
      check_perch_id(poll.perch_id, "perch id");
      check_text(poll.mode, "<mode>");
      if (session_id) check_text(*session_id, "--session-id");
      poll.session_id = session_id;
      poll.pulse_secs = pulse_secs;
      PollEnding ending = run_poll(poll);
      return ending.exit_code;
    }
    if (*send_cmd) {
      check_perch_id(recipient, "recipient");
      if (!from.empty()) check_perch_id(from, "--from perch id");
      check_text(body, "<body>");
      if (auto remote = split_remote_address(recipient)) {
        check_perch_id(remote->perch, "recipient perch");
        return send_remote(*remote, from, body);
      }
      deliver(recipient, from, body);
      return 0;
    }
    if (*alarm_cmd) {
      check_perch_id(alarm_perch, "perch id");
      int64_t epoch = parse_when(when);
      check_text(message, "<message>");
      if (!new_alarm(alarm_perch, epoch, message)) {
        std::cerr << "rook alarm: failed to write the alarm file of " << alarm_perch << "\n";
        return 1;
      }
      return 0;
    }
    if (*bridge_cmd) return run_bridge(bridge);
    if (*peek_cmd) {
      check_perch_id(peek_perch, "perch id");
      return run_peek(peek_perch);
    }
  } catch (const CLI::CallForHelp&) {
    std::cout << (app.get_subcommands().empty() ? app.help()
                                                : app.get_subcommands().front()->help("rook"));
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* cmd = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
    // A missing argument is often the symptom of an unknown option that took no value; name
    // the option, which is the real mistake.
    std::string problem = e.what();
    for (const auto& arg : (cmd != nullptr ? cmd : &app)->remaining()) {
      if (arg.size() > 1 && arg[0] == '-' && !is_number(arg)) {
        problem = "unknown option '" + utf8_lossy(arg) + "'";
        break;
      }
    }
    return usage_error(problem, cmd);
  } catch (const UsageError& e) {
    return usage_error(e.what,
                       app.get_subcommands().empty() ? nullptr : app.get_subcommands().front());
  } catch (const ThreadStop& e) {
    std::cerr << std::string("rook: ") + e.what() + "\n" << std::flush;
    return 1;
  }
  return EXIT_USAGE;
}

}  // namespace kiv
