#include "common/win_spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/win_cmdline.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(WinSpawnTest, ProcessLiveness) {
  EXPECT_TRUE(is_process_alive(current_pid()));
  // Linux never hands out ids above 2^22; 0 and the wrapped-around ids name process groups.
  // Windows ignores the two low bits of an id and hands out none of these either.
  for (uint32_t unused : {0u, 0x7FFFFFF0u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_FALSE(is_process_alive(unused)) << unused;
  }
}

// A profile directory that USERPROFILE points at, with helpers to write the plugin list.
// A path as a JSON string (Windows paths hold backslashes).
std::string json_text(const fs::path& p) { return nlohmann::json(path_text(p)).dump(); }

// The order of the members matters: `userprofile` takes its value from `profile`, and being
// destroyed first, it ends before the directory object does.
class PluginListTest : public ::testing::Test {
 protected:
  TempDir profile;
  ScopedEnv userprofile{"USERPROFILE", path_text(profile.path())};

  void write_list(const std::string& json) {
    fs::create_directories(profile.path() / ".claude" / "plugins");
    write_file(profile.path() / ".claude" / "plugins" / "installed_plugins.json", json);
  }
  // An empty file will do as the messenger, since the lookup checks only that it exists and never
  // runs it.
  fs::path make_install(const std::string& name) {
    fs::path dir = profile.path() / name;
    fs::create_directories(dir);
    write_file(dir / messenger_exe_name(), "");
    return dir;
  }
  // `elements` is pasted in as raw JSON between the array's brackets, so an empty string gives an
  // empty array and a malformed one spoils the whole list.
  static std::string list_with(const std::string& elements) {
    return R"({"version":2,"plugins":{"other@x":[],"kiv@tessel":[)" + elements + "]}}";
  }
};

TEST_F(PluginListTest, ListsThatNameNoExecutable) {
  // No ".claude" at all.
  EXPECT_EQ(find_plugin_exe(), std::nullopt);
  EXPECT_EQ(find_handoff_exe(), std::nullopt);

  // A working install exists throughout, so lists that mention it are rejected for their shape and
  // not for a missing file.
  fs::path good = make_install("good");
  fs::path empty = profile.path() / "empty";
  fs::create_directories(empty);
  const std::string good_json = json_text(good);
  // The cases fail at successive steps of the lookup: parsing, the root, "plugins", the entry, its
  // first element, "installPath", and last the file itself. The one with two elements has its good
  // path in the second, which must not be used.
  const std::vector<std::string> lists = {
      "not json",
      "[]",
      R"({"plugins":[]})",
      R"({"plugins":{"kiv@tessel":{}}})",
      list_with(""),
      list_with(R"({"name":"x"},{"installPath":)" + good_json + "}"),
      list_with(R"({"installPath":42})"),
      list_with(good_json),
      list_with(R"({"installPath":)" + json_text(empty) + "}"),
      list_with(R"({"installPath":)" + json_text(profile.path() / "missing") + "}"),
  };
  for (const auto& list : lists) {
    write_list(list);
    EXPECT_EQ(find_plugin_exe(), std::nullopt) << list;
    EXPECT_EQ(find_handoff_exe(), std::nullopt) << list;
  }

  // Not UTF-8.
  write_list("{\"x\":\"\xFF\"," + list_with(R"({"installPath":)" + good_json + "}").substr(1));
  // The substr(1) above drops the list's opening brace so that another key can be put in front.
  // The remainder names a good install, which leaves the invalid byte as the only ground for
  // refusal.
  EXPECT_EQ(find_plugin_exe(), std::nullopt);

  // Nested too deep, in a part the lookup never reads.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The good install follows the 100000 nested arrays, so nullopt here means the document was
  // refused as a whole. The lookup must report this as a plain failure and not exhaust the stack.
  write_list("{\"x\":" + deep + "," + list_with(R"({"installPath":)" + good_json + "}").substr(1));
  EXPECT_EQ(find_plugin_exe(), std::nullopt);
}

TEST_F(PluginListTest, FirstElementNamesTheExecutable) {
  fs::path good = make_install("good");
  // The second element is empty and must not disturb the result taken from the first.
  write_list(list_with(R"({"installPath":)" + json_text(good) + R"(,"version":"1"},{})"));
  EXPECT_EQ(find_plugin_exe(), good / messenger_exe_name());
  // A different file than the running program: it is the one to hand off to.
  EXPECT_EQ(find_handoff_exe(), good / messenger_exe_name());
}

// A loop's hand-off target answers as find_handoff_exe, and reads the list again only when its
// stamp changed or was too fresh to prove anything (two lists of one size here, the second given
// the first one's time).
TEST_F(PluginListTest, ALoopsTargetReadsTheListAgainOnlyWhenItMayHaveChanged) {
  HandoffTarget target;
  EXPECT_EQ(target.find(), std::nullopt);  // no list
  const fs::path later = profile.path() / "dir-l";
  write_list(list_with(R"({"installPath":)" + json_text(later) + "}"));
  EXPECT_EQ(target.find(), std::nullopt);  // it names a messenger not there yet
  EXPECT_EQ(target.named(), later / messenger_exe_name());
  make_install("dir-l");
  EXPECT_EQ(target.find(), later / messenger_exe_name());

  const fs::path a = make_install("dir-a");
  const fs::path b = make_install("dir-b");
  const fs::path list = profile.path() / ".claude" / "plugins" / "installed_plugins.json";
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  write_list(list_with(R"({"installPath":)" + json_text(a) + "}"));
  fs::last_write_time(list, long_ago);
  EXPECT_EQ(target.find(), a / messenger_exe_name());
  write_list(list_with(R"({"installPath":)" + json_text(b) + "}"));
  fs::last_write_time(list, long_ago);
  EXPECT_EQ(target.find(), a / messenger_exe_name());  // the stamp proves nothing changed
  fs::last_write_time(list, long_ago + std::chrono::seconds(1));
  EXPECT_EQ(target.find(), b / messenger_exe_name());

  // A stamp of this very moment proves nothing: the list is read at each look until it settles.
  const auto now = fs::file_time_type::clock::now();
  write_list(list_with(R"({"installPath":)" + json_text(a) + "}"));
  fs::last_write_time(list, now);
  EXPECT_EQ(target.find(), a / messenger_exe_name());
  write_list(list_with(R"({"installPath":)" + json_text(b) + "}"));
  fs::last_write_time(list, now);
  EXPECT_EQ(target.find(), b / messenger_exe_name());
}

TEST_F(PluginListTest, HomeStandsInForAMissingUserProfileOffWindows) {
  fs::path good = make_install("good");
  write_list(list_with(R"({"installPath":)" + json_text(good) + "}"));
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  {
    ScopedEnv home("HOME", path_text(profile.path()));
    // On Windows the lookup stops once USERPROFILE is missing and never consults HOME, although
    // HOME leads to a good list here.
    if (is_windows()) {
      EXPECT_EQ(find_plugin_exe(), std::nullopt);
    } else {
      EXPECT_EQ(find_plugin_exe(), good / messenger_exe_name());
    }
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find_plugin_exe(), std::nullopt);
}

// Splits a command line the way CommandLineToArgvW does.
std::vector<std::string> parse_build_command_line(const std::string& line) {
  // Element 0 is the program name, so the arguments start at index 1.
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name: quoted text taken literally, else up to the first blank.
  std::string program;
  if (i < line.size() && line[i] == '"') {
    // Backslashes do not escape in the program name, so the next quote ends it whatever stands
    // before it.
    for (++i; i < line.size() && line[i] != '"'; ++i) program += line[i];
    ++i;
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) program += line[i];
  }
  out.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes; inside them it is ordinary text.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Each pair of backslashes before a quote yields one. Three and a quote give one backslash
        // and a literal quote; two and a quote give one backslash, and the quote opens or closes
        // the quoted part.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          // A doubled quote inside quotes stands for one quote and leaves the quoted part open:
          // "a""b" reads as a"b. This step and the one after the branches skip both characters.
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // The run of backslashes may have reached the end of the line or an unquoted blank, so
        // both are tested again before a character is taken.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Stored even when empty, which is how "" becomes an empty argument.
    out.push_back(arg);
  }
  return out;
}

std::string narrow_line(const std::u16string& wide) {
  EXPECT_FALSE(wide.empty());
  EXPECT_EQ(wide.back(), u'\0');
  // The first NUL must also be the last character, which rules out one embedded earlier in the
  // line.
  EXPECT_EQ(wide.find(u'\0'), wide.size() - 1);
  return utf16_to_utf8(std::u16string_view(wide).substr(0, wide.size() - 1));
}

TEST(CommandLineTest, PlainArgumentsAreSimplyQuoted) {
  EXPECT_EQ(narrow_line(build_command_line("C:\\kiv\\rook.exe", {"poll", "p-1", "listen"})),
            R"("C:\kiv\rook.exe" "poll" "p-1" "listen")");
  // With no arguments the line ends at the closing quote, without a trailing space.
  EXPECT_EQ(narrow_line(build_command_line("/opt/rook", {})), R"("/opt/rook")");
}

TEST(CommandLineTest, EveryArgumentRoundTrips) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\dir\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {R"(a\b\\c)", R"("a\b\\c")"},
      {R"(x\"y)", R"("x\\\"y")"},
      {R"(x\\"y)", R"("x\\\\\"y")"},
      {R"(")", R"("\"")"},
      {R"(\)", R"("\\")"},
      {"tab\tand\nnewline", "\"tab\tand\nnewline\""},
      {"caf\xC3\xA9 \xF0\x9F\x90\xA6", "\"caf\xC3\xA9 \xF0\x9F\x90\xA6\""},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) {
    EXPECT_EQ(narrow_line(build_command_line("rook.exe", {c.arg})), "\"rook.exe\" " + c.quoted);
    args.push_back(c.arg);
  }
  // All the arguments now share one line, which would show one running into the next. The blank in
  // the program path checks that it is quoted too.
  auto parsed =
      parse_build_command_line(narrow_line(build_command_line("C:\\a b\\rook.exe", args)));
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(parsed[0], "C:\\a b\\rook.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << i;
}

TEST(EnvironmentBlockTest, PairsInOrderDoublyTerminated) {
  EXPECT_EQ(build_environment_block({}), std::nullopt);
  // The names are neither sorted nor unique, and one value holds "=", so the block must keep the
  // pairs just as given.
  auto block = build_environment_block({{"B", "2"}, {"A", "x=y"}, {"B", "\xC3\xA9"}, {"E", ""}});
  ASSERT_TRUE(block);
  // The length is explicit because a plain literal would end at its first NUL. The pairs take 4 +
  // 6 + 4 + 3 = 17 units, each with its own NUL, and the final NUL makes 18; the two UTF-8 bytes
  // of the accented letter become one unit.
  EXPECT_EQ(*block, std::u16string(u"B=2\0A=x=y\0B=\u00E9\0E=\0\0", 18));
}

// The built messenger serves as the child: its exit codes, and its alarm command, which
// writes its arguments into a file under the KIV_HOME it finds in its environment.
class SpawnRookTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path rook = utf8_path(KIV_ROOK_EXE);

  nlohmann::json alarms(const std::string& perch) {
    return nlohmann::json::parse(read_file(dir.path() / "kiv" / "pulses" / (perch + ".json")));
  }
};

TEST_F(SpawnRookTest, ReturnsTheExitCode) {
  EXPECT_EQ(spawn_and_wait(rook, {"--help"}, {}).value(), 0);
  EXPECT_EQ(spawn_and_wait(rook, {"no-such-command"}, {}).value(), 2);
}

TEST_F(SpawnRookTest, MissingExecutableIsAnError) {
  auto r = spawn_and_wait(dir.path() / "no-such-rook.exe", {"poll"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::not_found);
  // Both systems use error number 2 for a file that is not found, so only the name of the call
  // differs.
  EXPECT_EQ(r.error().message,
            is_windows() ? "CreateProcessW failed (err=2)" : "posix_spawn failed (err=2)");
}

TEST_F(SpawnRookTest, ArgumentsAndEnvironmentArriveUnchanged) {
  EnvPairs env = list_env();
  std::erase_if(env, [](const auto& e) { return e.first == "KIV_HOME"; });
  env.emplace_back("KIV_HOME", path_text(dir.path() / "kiv"));
  const std::vector<std::string> messages = {"say \"hi\"", "C:\\dir\\", "two  spaces",
                                             "caf\xC3\xA9 \xF0\x9F\x90\xA6", "a\\\"b"};
  for (const auto& m : messages) {
    ASSERT_EQ(spawn_and_wait(rook, {"alarm", "p", "100", m, "--past", "--quiet"}, env).value(), 0)
        << m;
  }
  auto list = alarms("p");
  ASSERT_EQ(list.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(list[i]["message"], messages[i]);

  // An empty list hands down our own environment.
  ScopedEnv home("KIV_HOME", path_text(dir.path() / "kiv"));
  ASSERT_EQ(
      spawn_and_wait(rook, {"alarm", "q", "100", "inherited", "--past", "--quiet"}, {}).value(), 0);
  EXPECT_EQ(alarms("q")[0]["message"], "inherited");
}

}  // namespace
}  // namespace kiv
