#include "rook/cli.h"

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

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

// Everything the commands parse into; each command's `define` binds only its own fields.
struct CommandArgs {
  PollOptions poll;
  std::optional<std::string> session_id;
  std::optional<uint64_t> pulse_secs;
  std::string perch, when, message, body, from;
};

int run_poll_command(CommandArgs& a) {
  check_perch_id(a.poll.perch_id, "perch id");
  check_text(a.poll.mode, "<mode>");
  if (a.session_id) check_text(*a.session_id, "--session-id");
  a.poll.session_id = a.session_id;
  a.poll.pulse_secs = a.pulse_secs;
  return run_poll(a.poll).exit_code;
}

void define_poll(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.poll.perch_id, "perch id")->required();
  cmd.add_option("mode", a.poll.mode, "free label recorded in info.json and status")
      ->capture_default_str();
  cmd.add_flag("--live", a.poll.live, "record the perch state as live");
  cmd.add_flag("--psyche", a.poll.psyche, "record the perch state as psyche (wins over --live)");
  cmd.add_flag("--force", a.poll.force,
               "skip the duplicate check; always reset the inbox and ready file");
  cmd.add_option("--interval-ms", a.poll.interval_ms, "longest single wait in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{1}, MAX_INTERVAL_MS));
  cmd.add_option("--session-id", a.session_id,
                 "session id to record (default: $ROOK_SESSION_ID, else a new one)");
  cmd.add_option("--pulse-secs", a.pulse_secs,
                 "end with a PULSE_TRIGGER line this many seconds after start-up");
  cmd.add_flag("--once", a.poll.once, "exit 0 after the first batch of delivered messages");
}

void define_send(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("recipient", a.perch, "recipient perch id")->required();
  cmd.add_option("body", a.body, "message text")->required();
  cmd.add_option("--from", a.from, "sender perch id that replies should go to");
}

int run_send(CommandArgs& a) {
  check_perch_id(a.perch, "recipient");
  if (!a.from.empty()) check_perch_id(a.from, "--from perch id");
  check_text(a.body, "<body>");
  deliver(a.perch, a.from, a.body);
  return 0;
}

void define_alarm(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
  cmd.add_option("when", a.when, "Unix seconds, or +N seconds from now")->required();
  cmd.add_option("message", a.message, "alarm message")->required();
}

int run_alarm(CommandArgs& a) {
  check_perch_id(a.perch, "perch id");
  int64_t epoch = parse_when(a.when);
  check_text(a.message, "<message>");
  if (!new_alarm(a.perch, epoch, a.message)) {
    std::cerr << "rook alarm: failed to write the alarm file of " << a.perch << "\n";
    return 1;
  }
  return 0;
}

void define_peek(CLI::App& cmd, CommandArgs& a) {
  cmd.add_option("perch", a.perch, "perch id")->required();
}

int run_peek(CommandArgs& a) {
  check_perch_id(a.perch, "perch id");
  auto rows = peek_messages(a.perch, rookery_dir());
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

// One row per command, in the order `rook --help` lists them.
struct Command {
  const char* name;
  const char* help;
  void (*define)(CLI::App& cmd, CommandArgs& args);
  int (*run)(CommandArgs& args);
};

constexpr Command COMMANDS[] = {
    {"poll",
     "Run the poll loop of <perch>: print each message reaching it as an event block on "
     "standard output, status lines on standard error. Exits with the code of the loop's "
     "ending (0 for TERMINATED, STOP, PULSE_TRIGGER and a --once delivery; 1 for DUPLICATE, "
     "a failed bind or hand-off; 2 for a deferred hand-off; a hand-off child's own code).",
     define_poll, run_poll_command},
    {"send",
     "Deliver <body> to <recipient>: directly to its listener when one answers, else into "
     "its spool. Exits 0.",
     define_send, run_send},
    {"alarm",
     "Add an alarm to <perch>'s alarm file. <when> is whole Unix seconds, or +N seconds "
     "from now. Exits 0 once the alarm is in the file, 1 when the file cannot be written.",
     define_alarm, run_alarm},
    {"peek",
     "Print <perch>'s undelivered messages, oldest first, one JSON object a line. Exits 1 on "
     "a spool error.",
     define_peek, run_peek},
};

const Command* find_command(std::string_view name) {
  for (const auto& c : COMMANDS) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// The command that was parsed (or is being parsed), or nullptr.
const CLI::App* chosen(const CLI::App& app) {
  return app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
}

}  // namespace

int rook_main(int argc, char** argv) {
  CLI::App app{"rook: the kiv messenger. Runs a perch's poll loop and the small tools around it.",
               "rook"};
  app.require_subcommand(1);
  app.set_help_all_flag("", "");

  CommandArgs args;
  for (const auto& c : COMMANDS) {
    CLI::App* cmd = app.add_subcommand(c.name, c.help);
    c.define(*cmd, args);
    // "-5" is an absolute time before 1970, not an option.
    cmd->allow_extras(false);
  }

  try {
    // Name an unknown command rather than report that a command is missing.
    if (argc > 1 && argv[1][0] != '-' && find_command(argv[1]) == nullptr) {
      throw UsageError{"unknown command '" + utf8_lossy(argv[1]) + "'"};
    }
    app.parse(argc, argv);
    return find_command(chosen(app)->get_name())->run(args);
  } catch (const CLI::CallForHelp&) {
    std::cout << (chosen(app) == nullptr ? app.help() : chosen(app)->help("rook"));
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* cmd = chosen(app);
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
    return usage_error(e.what, chosen(app));
  } catch (const ThreadStop& e) {
    std::cerr << std::string("rook: ") + e.what() + "\n" << std::flush;
    return 1;
  }
}

}  // namespace kiv
