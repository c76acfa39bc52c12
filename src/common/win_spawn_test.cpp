#include "common/win_spawn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "common/text.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

TEST(WinSpawnTest, ProcessLiveness) {
  EXPECT_TRUE(is_process_alive(current_pid()));
  EXPECT_TRUE(is_process_alive(static_cast<uint32_t>(::getppid())));
  // Linux never hands out ids above 2^22; 0 and the wrapped-around ids name process groups.
  for (uint32_t unused : {0u, 4194305u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_FALSE(is_process_alive(unused)) << unused;
  }
}

// A profile directory that USERPROFILE points at, with helpers to write the plugin list.
class PluginListTest : public ::testing::Test {
 protected:
  TempDir profile;
  ScopedEnv userprofile{"USERPROFILE", path_text(profile.path())};

  void write_list(const std::string& json) {
    fs::create_directories(profile.path() / ".claude" / "plugins");
    write_file(profile.path() / ".claude" / "plugins" / "installed_plugins.json", json);
  }
  fs::path make_install(const std::string& name) {
    fs::path dir = profile.path() / name;
    fs::create_directories(dir);
    write_file(dir / messenger_exe_name(), "");
    return dir;
  }
  static std::string list_with(const std::string& elements) {
    return R"({"version":2,"plugins":{"other@x":[],"kiv@tessel":[)" + elements + "]}}";
  }
};

TEST_F(PluginListTest, ListsThatNameNoExecutable) {
  // No ".claude" at all.
  EXPECT_EQ(find_plugin_exe(), std::nullopt);
  EXPECT_EQ(find_handoff_exe(), std::nullopt);

  fs::path good = make_install("good");
  fs::path empty = profile.path() / "empty";
  fs::create_directories(empty);
  const std::string good_json = "\"" + path_text(good) + "\"";
  const std::vector<std::string> lists = {
      "not json",
      "[]",
      R"({"plugins":[]})",
      R"({"plugins":{"kiv@tessel":{}}})",
      list_with(""),
      list_with(R"({"name":"x"},{"installPath":)" + good_json + "}"),
      list_with(R"({"installPath":42})"),
      list_with("\"" + path_text(good) + "\""),
      list_with(R"({"installPath":")" + path_text(empty) + "\"}"),
      list_with(R"({"installPath":")" + path_text(profile.path() / "missing") + "\"}"),
  };
  for (const auto& list : lists) {
    write_list(list);
    EXPECT_EQ(find_plugin_exe(), std::nullopt) << list;
    EXPECT_EQ(find_handoff_exe(), std::nullopt) << list;
  }

  // Not UTF-8.
  write_list("{\"x\":\"\xFF\"," + list_with(R"({"installPath":)" + good_json + "}").substr(1));
  EXPECT_EQ(find_plugin_exe(), std::nullopt);
}

TEST_F(PluginListTest, FirstElementNamesTheExecutable) {
  fs::path good = make_install("good");
  write_list(list_with(R"({"installPath":")" + path_text(good) + R"(","version":"1"},{})"));
  EXPECT_EQ(find_plugin_exe(), good / messenger_exe_name());
  // A different file than the running program: it is the one to hand off to.
  EXPECT_EQ(find_handoff_exe(), good / messenger_exe_name());
}

TEST_F(PluginListTest, HomeStandsInForAMissingUserProfile) {
  fs::path good = make_install("good");
  write_list(list_with(R"({"installPath":")" + path_text(good) + "\"}"));
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  {
    ScopedEnv home("HOME", path_text(profile.path()));
    EXPECT_EQ(find_plugin_exe(), good / messenger_exe_name());
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find_plugin_exe(), std::nullopt);
}

TEST_F(PluginListTest, NoHandoffToTheRunningExecutable) {
  auto self = current_exe_path();
  ASSERT_TRUE(self);
  fs::path inst = profile.path() / "inst";
  fs::create_directories(inst);
  fs::create_symlink(*self, inst / messenger_exe_name());
  fs::create_directories(profile.path() / "other");

  for (const fs::path& install : {inst, profile.path() / "other" / ".." / "inst"}) {
    write_list(list_with(R"({"installPath":")" + path_text(install) + "\"}"));
    ASSERT_EQ(find_plugin_exe(), install / messenger_exe_name());
    EXPECT_EQ(find_handoff_exe(), std::nullopt) << install;
  }
}

TEST(SamePathTest, ComparesPathsThenFinalPaths) {
  TempDir dir;
  write_file(dir.path() / "a", "x");
  write_file(dir.path() / "b", "x");
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  fs::create_directories(dir.path() / "sub");
  EXPECT_TRUE(same_path(dir.path() / "a", dir.path() / "a"));
  EXPECT_TRUE(same_path(dir.path() / "a", dir.path() / "link"));
  EXPECT_TRUE(same_path(dir.path() / "a", dir.path() / "sub" / ".." / "a"));
  EXPECT_FALSE(same_path(dir.path() / "a", dir.path() / "b"));
  // Equal paths need not exist; different ones must both resolve.
  EXPECT_TRUE(same_path(dir.path() / "gone", dir.path() / "gone"));
  EXPECT_FALSE(same_path(dir.path() / "gone", dir.path() / "sub" / ".." / "gone"));
}

// Splits a command line the way CommandLineToArgvW does.
std::vector<std::string> parse_windows_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name: quoted text taken literally, else up to the first blank.
  std::string program;
  if (i < line.size() && line[i] == '"') {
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
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

std::string narrow_line(const std::u16string& wide) {
  EXPECT_FALSE(wide.empty());
  EXPECT_EQ(wide.back(), u'\0');
  EXPECT_EQ(wide.find(u'\0'), wide.size() - 1);
  return utf16_to_utf8(std::u16string_view(wide).substr(0, wide.size() - 1));
}

TEST(CommandLineTest, PlainArgumentsAreSimplyQuoted) {
  EXPECT_EQ(narrow_line(build_command_line("C:\\kiv\\rook.exe", {"poll", "p-1", "listen"})),
            R"("C:\kiv\rook.exe" "poll" "p-1" "listen")");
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
  auto parsed =
      parse_windows_command_line(narrow_line(build_command_line("C:\\a b\\rook.exe", args)));
  ASSERT_EQ(parsed.size(), args.size() + 1);
  EXPECT_EQ(parsed[0], "C:\\a b\\rook.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << i;
}

TEST(EnvironmentBlockTest, PairsInOrderDoublyTerminated) {
  EXPECT_EQ(build_environment_block({}), std::nullopt);
  auto block = build_environment_block({{"B", "2"}, {"A", "x=y"}, {"B", "\xC3\xA9"}, {"E", ""}});
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::u16string(u"B=2\0A=x=y\0B=\u00E9\0E=\0\0", 18));
}

// The children write what they observe to `out`.
class SpawnTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path out = dir.path() / "out.txt";
};

TEST_F(SpawnTest, ReturnsTheExitCode) {
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "exit 3"}, {}).value(), 3);
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "exit 0"}, {}).value(), 0);
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", "kill -TERM $$"}, {}).value(), 128 + 15);
}

TEST_F(SpawnTest, MissingExecutableIsAnError) {
  auto r = spawn_and_wait(dir.path() / "no-such-rook", {"poll"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 2);
  EXPECT_EQ(r.error().message, "posix_spawn failed (err=2)");
}

TEST_F(SpawnTest, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {"-c",
                                   R"(for a in "$@"; do printf '[%s]\n' "$a"; done > "$0")",
                                   path_text(out),
                                   "say \"hi\"",
                                   "",
                                   "C:\\dir\\",
                                   "two  spaces"};
  ASSERT_EQ(spawn_and_wait("/bin/sh", args, {}).value(), 0);
  EXPECT_EQ(read_file(out), "[say \"hi\"]\n[]\n[C:\\dir\\]\n[two  spaces]\n");
}

TEST_F(SpawnTest, EnvironmentIsExactlyTheGivenPairs) {
  std::vector<std::string> args = {"-c", R"(exec /usr/bin/env > "$0")", path_text(out)};
  ASSERT_EQ(spawn_and_wait("/bin/sh", args, {{"ROOK_HANDOFF_CHILD", "1"}, {"X", "a b=c"}}).value(),
            0);
  std::string env = read_file(out);
  // The shell may export PWD of its own; nothing of ours may leak through.
  EXPECT_NE(env.find("ROOK_HANDOFF_CHILD=1\n"), std::string::npos) << env;
  EXPECT_NE(env.find("X=a b=c\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("KIV_"), std::string::npos) << env;

  // An empty list hands down our own environment.
  ScopedEnv marker("KIV_SPAWN_MARKER", "inherited");
  ASSERT_EQ(spawn_and_wait("/bin/sh", args, {}).value(), 0);
  EXPECT_NE(read_file(out).find("KIV_SPAWN_MARKER=inherited\n"), std::string::npos);
}

TEST_F(SpawnTest, ChildInheritsOnlyTheStandardStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  std::string probe = R"([ -e /proc/$$/fd/$1 ] && exit 10; exit 20)";
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", probe, "sh", std::to_string(fds[1])}, {}).value(), 20);
  EXPECT_EQ(spawn_and_wait("/bin/sh", {"-c", probe, "sh", "2"}, {}).value(), 10);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kiv
