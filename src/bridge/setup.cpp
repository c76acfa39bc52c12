/*
 * Prepares a NATS server for a set of machines: it makes or keeps a key file for each one and for
 * the administrator, writes the server's configuration and a record of the choices, and prints the
 * commands to run next. run_bridge_setup checks the options, merges them over the last run's
 * record and checks the result, all before it writes anything. Keys come first, as the
 * configuration lists their public halves, then the configuration, then the record. On request it
 * also connects as administrator and makes the streams match the named machines. Running it again
 * is how a deployment is changed, so existing keys are kept.
 */
#include "bridge/setup.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bridge/nats_link.h"
#include "bridge/nkeys.h"
#include "bridge/settings.h"
#include "bridge/wire.h"
#include "common/trace.h"
#include "io/files.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// The names inside the setup directory. They must stay the same between runs: a key looked for
// under another name would not be found, and a new one would be made in its place.
constexpr const char* CONFIG_FILE = "nats-server.conf";
constexpr const char* PID_FILE = "nats-server.pid";
constexpr const char* KEY_SUFFIX = ".nk";
// No machine's key file: a machine name cannot begin with a dot.
constexpr const char* ADMIN_KEY_FILE = ".admin.nk";
// Where the README's certificate steps leave the CA, beside the keys.
constexpr const char* CA_FILE = "ca.pem";
// Bounds the administrator's connection and each of its requests.
constexpr std::chrono::milliseconds ADMIN_TIMEOUT{5000};

// Notes and warnings go to the error stream, which leaves standard output to the public key or the
// instructions.
void say(const std::string& text) { write_err_line("rook bridge setup: " + text + "\n"); }

// The two kinds let a caller tell a step that failed from options that cannot be used.
Error fail(const std::string& text) { return Error{ErrorKind::other, text}; }
Error refuse(const std::string& text) { return Error{ErrorKind::invalid_argument, text}; }

// `word` as a shell reads it back: quoted when it holds anything but the plainest characters.
std::string shell_word(std::string_view word) {
  // An empty word is not plain, so it comes out as '' and still counts as an argument.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./~:,=@%+-") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
  // added and the quoting opened again: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// ---- What setup was given, kept for its next run -------------------------------------------

struct SetupRecord {
  // The complete set, not additions to it: create_streams removes the streams of machines that are
  // missing here.
  std::vector<std::string> machines;
  std::string listen{DEFAULT_LISTEN};
  std::string public_url;  // empty: made from `listen`
  std::string tls_cert;    // absolute, both or neither
  std::string tls_key;
  std::string tls_ca;  // absolute: the CA that checks the server for --create-streams
  StreamLimits limits;
};

// The limits by their JSON keys.
template <typename Limits>
auto limit_fields(Limits& l) {
  // Works as a const view for save_record and a writable one for load_record, so both use the same
  // keys. A new limit needs a row here, and the 4 must grow with it.
  return std::array<std::pair<const char*, decltype(&l.max_bytes)>, 4>{
      {{"max_messages", &l.max_messages},
       {"max_bytes", &l.max_bytes},
       {"max_message_bytes", &l.max_message_bytes},
       {"max_messages_per_sender", &l.max_messages_per_sender}}};
}

Status save_record(const SetupRecord& r, const fs::path& file) {
  nlohmann::ordered_json j{{"machines", r.machines},     {"listen", r.listen},
                           {"public_url", r.public_url}, {"tls_cert", r.tls_cert},
                           {"tls_key", r.tls_key},       {"tls_ca", r.tls_ca}};
  nlohmann::ordered_json limits = nlohmann::ordered_json::object();
  for (const auto& [key, field] : limit_fields(r.limits)) limits[key] = *field;
  j["limits"] = limits;
  fs::path temp = file;
  temp += ".tmp";
  return replace_file(file, temp, j.dump(2) + "\n");
}

// The record in `file`; nullopt when there is none yet.
Result<std::optional<SetupRecord>> load_record(const fs::path& file) {
  // Only a missing file means a first run. A file that is there but unusable is an error, so that
  // a damaged record is not silently replaced by the defaults.
  if (!entry_exists(file)) return std::optional<SetupRecord>();
  auto text = read_whole_file(file);
  auto bad = [&](const std::string& why) {
    return Error{ErrorKind::invalid_data, "cannot use " + single_quoted(path_text(file)) + ": " +
                                              why + " (remove it to start afresh)"};
  };
  if (!text) return bad("it cannot be read");
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // A text that does not parse gives a discarded value, which is no object either, so this one
  // test covers both.
  if (!j.is_object()) return bad("not a JSON object");
  SetupRecord r;
  try {
    // Here each key is required: at() throws when one is missing and get() when its type is wrong.
    // A key added to these lists therefore makes records written without it unusable until they
    // are removed.
    r.machines = j.at("machines").get<std::vector<std::string>>();
    for (auto [key, field] : {std::pair{"listen", &r.listen},
                              {"public_url", &r.public_url},
                              {"tls_cert", &r.tls_cert},
                              {"tls_key", &r.tls_key},
                              {"tls_ca", &r.tls_ca}}) {
      *field = j.at(key).get<std::string>();
    }
    for (const auto& [key, field] : limit_fields(r.limits)) {
      *field = j.at("limits").at(key).get<int64_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    // Anything missing or of another type: the file is not one setup wrote.
    return bad(e.what());
  }
  return std::optional<SetupRecord>(std::move(r));
}

// The options over the last run's record (or the defaults).
SetupRecord merged(const SetupOptions& o, const std::optional<SetupRecord>& last) {
  SetupRecord r = last.value_or(SetupRecord{});
  // Relative paths count from the directory of this run; a later run that reads the record may
  // start somewhere else.
  auto absolute = [](const std::string& file) { return path_text(fs::absolute(file)); };
  // The new list replaces the recorded one as a whole: a record of m1,m2 with --machines m1,m3
  // gives m1,m3.
  if (!o.machines.empty()) r.machines = o.machines;
  if (o.listen) r.listen = *o.listen;
  // A value that is given but empty clears the recorded URL, and the default made from `listen`
  // applies again.
  if (o.public_url) r.public_url = *o.public_url;
  if (o.tls_cert) r.tls_cert = absolute(*o.tls_cert);
  if (o.tls_key) r.tls_key = absolute(*o.tls_key);
  if (o.tls_ca) r.tls_ca = absolute(*o.tls_ca);
  for (auto [given, field] : {std::pair{&o.max_messages, &r.limits.max_messages},
                              {&o.max_bytes, &r.limits.max_bytes},
                              {&o.max_message_bytes, &r.limits.max_message_bytes},
                              {&o.max_messages_per_sender, &r.limits.max_messages_per_sender}}) {
    // `given` points to an optional: one star reaches the optional, two the number in it. Limits
    // that were not given keep their recorded value.
    if (*given) *field = **given;
  }
  return r;
}

bool is_readable_file(const std::string& file) {
  std::error_code ec;
  // With an error code the query returns false where it would otherwise throw, for example on a
  // directory that may not be searched.
  return fs::is_regular_file(file, ec);
}

// How the machines reach a server that listens on `listen`.
std::string default_url(const ListenAddress& listen, bool tls) {
  std::string host = listen.host;
  // A server listening on every address is reached by its machine's name.
  if (host == "0.0.0.0" || host == "[::]") host = host_name().value_or("SERVER-HOST");
  return (tls ? "tls://" : "nats://") + host + ":" + std::to_string(listen.port);
}

// The reason the completed record cannot be used, before anything is written.
std::optional<std::string> record_problem(const SetupRecord& r, const SetupOptions& o) {
  // Empty only when neither the options nor a record named machines, which setup_options_problem
  // cannot know yet.
  if (r.machines.empty()) {
    return "give --machines M1,M2,... and --dir DIR (or --public-key FILE alone)";
  }
  if (r.machines.size() > static_cast<std::size_t>(MAX_MACHINES)) {
    return "at most " + std::to_string(MAX_MACHINES) + " machines make a deployment";
  }
  // Names, the listen address and the files are checked again although setup_options_problem did
  // so, because here they may come from the record, whose text can be edited and whose files can
  // go away between runs.
  std::set<std::string> seen;
  for (const auto& m : r.machines) {
    if (!is_valid_machine_name(m)) {
      return "invalid machine name '" + utf8_lossy(m) + "': use 1 to 64 of A-Z a-z 0-9 - _";
    }
    if (!seen.insert(m).second) return "machine " + m + " is named twice";
  }
  if (!parse_listen(r.listen)) {
    return "invalid --listen '" + utf8_lossy(r.listen) +
           "': use HOST:PORT (an IPv6 host in brackets)";
  }
  for (const auto& file : {r.tls_cert, r.tls_key}) {
    if (!file.empty() && !is_readable_file(file)) {
      return "cannot read '" + utf8_lossy(file) + "'";
    }
  }
  // The CA is needed only by a run that connects, so a recorded one that has gone does not stop
  // the others.
  if (!o.create_streams.empty() && !r.tls_ca.empty() && !is_readable_file(r.tls_ca)) {
    return "cannot read '" + utf8_lossy(r.tls_ca) + "'";
  }
  const bool tls = !r.tls_cert.empty();
  if (!r.public_url.empty()) {
    // Any host: the machines check it themselves (a certificate, or --insecure).
    if (auto problem = server_url_problem(r.public_url, true, true)) return *problem;
    if (tls != r.public_url.starts_with("tls://")) {
      return tls ? "the server takes TLS connections only: give a tls:// --public-url"
                 : "a tls:// --public-url needs --tls-cert and --tls-key";
    }
  }
  if (auto problem = stream_limits_problem(r.limits)) return *problem;
  return std::nullopt;
}

// The public key of the seed that `file` holds, keeping the file; or, when nothing stands at
// its name, of a new seed written there exclusively, readable by the user alone.
Result<std::string> machine_key(const fs::path& file, bool& created) {
  // Set before any return, so that the caller never reads a stale value after a failure.
  created = false;
  if (entry_exists(file)) {
    // The permissions come before the content: a key that others may open is refused, not quietly
    // kept.
    if (auto problem = secret_file_problem(file)) return Error{ErrorKind::permission, *problem};
    return seed_file_public_key(file);
  }
  auto seed = new_user_seed();
  if (!seed) return seed.error();
  // Derived before the file exists, so a failure here leaves nothing behind.
  auto key = user_public_key(*seed);
  if (!key) return key.error();
  // Creation is a step of its own and fails if the name has been taken since the test above, so an
  // existing key is not overwritten.
  if (!create_private_file(file)) {
    return Error{ErrorKind::io, "cannot create '" + path_text(file) + "'"};
  }
  if (Status written = write_private_file(file, *seed + "\n"); !written) {
    // A file left empty or half written would be taken for an existing key by the next run, which
    // would then fail on it.
    remove_quietly(file);
    return Error{written.error().kind,
                 "cannot write '" + path_text(file) + "': " + written.error().message};
  }
  created = true;
  return key;
}

// Connects to `url` with the administrator's key and makes each machine's stream and consumer
// and the presence stream, then removes what belongs to machines no longer named; those go to
// `removed`. The reason when it cannot.
Status create_streams(const SetupRecord& r, const std::string& url, const fs::path& admin_key,
                      std::vector<std::string>& removed) {
  // Filled by hand: neither apply_environment nor check_settings runs on these settings, so the
  // URL and key are exactly those of this setup.
  BridgeSettings admin;
  admin.server = url;
  admin.tls_ca = r.tls_ca;
  admin.nkey = path_text(admin_key);  // machine empty: the administrator's connection
  auto link = NatsLink::connect(admin, NatsLink::Mode::kOneShot, ADMIN_TIMEOUT);
  if (!link) return link.error();
  for (const auto& machine : r.machines) {
    // The stream goes first, as a consumer is made on a stream. The first failure ends the run and
    // leaves what was made before it; a repeated run goes through all the machines again.
    Status s = link->ensure_stream(machine, r.limits);
    if (s) s = link->ensure_consumer(machine);
    if (!s) return Error{s.error().kind, "stream of " + machine + ": " + s.error().message};
  }
  if (Status s = link->ensure_presence(static_cast<int>(r.machines.size())); !s) {
    return Error{s.error().kind, "the presence stream: " + s.error().message};
  }
  // Asks the server, not the previous record, so machines dropped in an earlier run that did not
  // connect are found as well. It comes after the named machines are done, so a failure among
  // those removes nothing.
  auto standing = link->machines_with_streams();
  if (!standing) return standing.error();
  for (const auto& machine : *standing) {
    if (std::find(r.machines.begin(), r.machines.end(), machine) != r.machines.end()) continue;
    if (Status s = link->remove_machine(machine); !s) {
      return Error{s.error().kind, "removing " + machine + ": " + s.error().message};
    }
    removed.push_back(machine);
  }
  return Ok{};
}

// Why `o` cannot be used, checked before anything is read or written.
std::optional<std::string> setup_options_problem(const SetupOptions& o) {
  if (!o.public_key.empty()) {
    // Each other option is listed by hand; a new one must be added here, or it would be ignored
    // without a word beside --public-key.
    if (!o.machines.empty() || !o.dir.empty() || o.listen || o.public_url || o.tls_cert ||
        o.tls_key || !o.create_streams.empty() || o.tls_ca || o.max_messages || o.max_bytes ||
        o.max_message_bytes || o.max_messages_per_sender) {
      return "--public-key goes alone";
    }
    return std::nullopt;
  }
  // Missing machines are no error yet, since the record in the directory may name them.
  if (o.dir.empty()) return "give --machines M1,M2,... and --dir DIR (or --public-key FILE alone)";
  std::set<std::string> seen;
  for (const auto& m : o.machines) {
    if (!is_valid_machine_name(m)) {
      return "invalid machine name '" + utf8_lossy(m) + "': use 1 to 64 of A-Z a-z 0-9 - _";
    }
    if (!seen.insert(m).second) return "machine " + m + " is named twice";
  }
  if (o.listen && !parse_listen(*o.listen)) {
    return "invalid --listen '" + utf8_lossy(*o.listen) +
           "': use HOST:PORT (an IPv6 host in brackets)";
  }
  // Both or neither: the rest of the code looks at the certificate alone to decide whether the
  // server uses TLS.
  if (o.tls_cert.has_value() != o.tls_key.has_value()) {
    return "give --tls-cert and --tls-key together";
  }
  if (o.tls_ca && o.create_streams.empty()) return "--tls-ca goes with --create-streams";
  if (!o.create_streams.empty()) {
    if (auto problem = server_url_problem(o.create_streams, o.tls_ca.has_value(), false)) {
      return *problem;
    }
  }
  // Tests the paths as given, from the current directory, before merged makes them absolute.
  for (const auto* file : {&o.tls_cert, &o.tls_key, &o.tls_ca}) {
    if (*file && !is_readable_file(**file)) return "cannot read '" + utf8_lossy(**file) + "'";
  }
  return std::nullopt;
}

}  // namespace

Status run_bridge_setup(const SetupOptions& o) {
  if (auto problem = setup_options_problem(o)) return refuse(*problem);
  if (!o.public_key.empty()) {
    auto key = seed_file_public_key(o.public_key);
    if (!key) return fail(key.error().message);
    // The key stands alone on standard output, so a script can capture it.
    return write_stdout(*key + "\n");
  }
  // Absolute because the path goes into the server's configuration and into printed commands that
  // may be run from any directory.
  const fs::path dir = fs::absolute(o.dir);
  const fs::path record_file = dir / SETUP_RECORD_FILE;
  auto last = load_record(record_file);
  if (!last) return last.error();
  SetupRecord r = merged(o, *last);
  if (auto problem = record_problem(r, o)) return refuse(*problem);

  // Noted before the directory is created, so that the warning below is given only for one that
  // was already there.
  const bool existed = entry_exists(dir);
  if (Status made = create_private_directories(dir); !made) {
    return fail("cannot create '" + path_text(dir) + "': " + made.error().message);
  }
  // Only a warning, and setup goes on; the key files inside have their own check in machine_key,
  // which does refuse.
  if (auto mode = file_mode_open_to_others(dir); existed && mode) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*mode));
    say("warning: " + single_quoted(path_text(dir)) + " is open to others (mode " + octal +
        "); run: chmod 700 " + shell_word(path_text(dir)));
  }
  ServerConfig config;
  config.listen = r.listen;
  config.store_dir = dir;  // the server keeps its streams in <store_dir>/jetstream
  config.pid_file = dir / PID_FILE;
  config.tls_cert = r.tls_cert;
  config.tls_key = r.tls_key;
  config.limits = r.limits;
  // Each entry brings its own leading space, so the text follows "for" directly, as in "for m1
  // (new key) m2 (key kept)".
  std::string keys_said;
  for (const auto& machine : r.machines) {
    bool created = false;
    // A failure partway leaves the keys made so far; the next run finds and keeps them.
    auto key = machine_key(dir / (machine + KEY_SUFFIX), created);
    if (!key) return fail(key.error().message);
    config.machines.push_back({machine, *key});
    keys_said += " " + machine + (created ? " (new key)" : " (key kept)");
  }
  bool admin_created = false;
  const fs::path admin_key = dir / ADMIN_KEY_FILE;
  auto admin = machine_key(admin_key, admin_created);
  if (!admin) return fail(admin.error().message);
  config.admin_public_key = *admin;
  auto text = server_config_text(config);
  if (!text) return refuse(text.error().message);
  const fs::path config_file = dir / CONFIG_FILE;
  fs::path temp = config_file;
  temp += ".tmp";
  if (Status written = replace_file(config_file, temp, *text); !written) {
    return fail("cannot write '" + path_text(config_file) + "': " + written.error().message);
  }
  // Saved after the configuration, so a failed write of that one leaves the previous record in
  // place.
  if (Status written = save_record(r, record_file); !written) {
    return fail("cannot write '" + path_text(record_file) + "': " + written.error().message);
  }

  const bool tls = !r.tls_cert.empty();
  // parse_listen is dereferenced untested because record_problem has already accepted this text.
  const std::string url =
      r.public_url.empty() ? default_url(*parse_listen(r.listen), tls) : r.public_url;
  // Used as a probe: with no CA and `insecure` false, a plain URL that is still refused is one
  // that leaves this machine. The same answer adds --insecure to the printed commands, without
  // which the machines would refuse the URL too.
  const bool in_clear_beyond_loopback = !tls && server_url_problem(url, false, false).has_value();
  if (in_clear_beyond_loopback) {
    say("warning: the server listens beyond this machine without TLS, so messages travel in "
        "the clear; give --tls-cert and --tls-key");
  }
  // The default URL carries the listen host or this host's name, which need not be a name in the
  // certificate.
  if (tls && r.public_url.empty()) {
    say("note: the machines check the server's certificate against " + url +
        "; give --public-url with the name or IP address the certificate was made for");
  }
  std::vector<std::string> removed;
  // A failure is held back until the end, because the files are already written and their
  // instructions are needed to start the server and try again.
  Status created = Ok{};
  if (!o.create_streams.empty()) created = create_streams(r, o.create_streams, admin_key, removed);

  std::string out = "wrote " + path_text(config_file) + " for" + keys_said + "\n";
  out += "start the server:   nats-server -c " + shell_word(path_text(config_file)) + "\n";
  // Twice: nats-server 2.9 links the imports of an account that a reload added on the next one.
  out += "or, if it runs:     for i in 1 2; do nats-server --signal reload=" +
         shell_word(path_text(dir / PID_FILE)) + "; sleep 1; done\n";
  // The other branch serves two cases, streams not asked for and streams that failed; both need
  // the command that creates them.
  if (!o.create_streams.empty() && created) {
    out += "created the streams of " + joined(r.machines, ",") + " and the presence stream\n";
    for (const auto& m : removed) out += "removed " + m + ": its stream, consumer and presence\n";
  } else {
    // Without a recorded CA the command names ca.pem in the setup directory, whether or not it is
    // there yet.
    const std::string ca = r.tls_ca.empty() ? path_text(dir / CA_FILE) : r.tls_ca;
    // The directory is enough to repeat the setup, since the machines, address and limits come
    // back from the record.
    out += "then create the streams: rook bridge setup --dir " + shell_word(path_text(dir)) +
           " --create-streams " + url + (tls ? " --tls-ca " + shell_word(ca) : "") + "\n";
  }
  out += std::string("copy each key to its machine only (mode 0600)") +
         (tls ? ", with the CA that signed the server's certificate (~/ca.pem below)" : "") +
         ", then run there:\n";
  // Machine names hold only letters, digits, "-" and "_", so they need no quoting in these
  // commands.
  for (const auto& m : config.machines) {
    out += "  " + m.machine + ": rook bridge --server " + url + " --machine " + m.machine +
           " --nkey ~/" + m.machine + KEY_SUFFIX + (tls ? " --tls-ca ~/ca.pem" : "") +
           (in_clear_beyond_loopback ? " --insecure" : "") + "\n";
  }
  if (Status shown = write_stdout(out); !shown) return shown;
  // Reported after the instructions, so the user has both, and the command still ends in failure.
  if (!created) {
    return fail("cannot create the streams on " + o.create_streams + ": " +
                created.error().message);
  }
  return Ok{};
}

}  // namespace kiv
