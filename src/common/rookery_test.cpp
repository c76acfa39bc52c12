/*
 * Exercises how the home, rookery, pulses and perch directories are chosen, created and refused,
 * using real directories in temporary trees, and also checks machine names, path text and session
 * ids. Tests steer the code through environment variables, which belong to the whole process, so
 * two of these tests must not run at once in threads of one process. Calls expected to stop go
 * through stop_message, which turns a ThreadStop into text. Refusal texts are compared whole and
 * creation failures by their opening words, so rewording a message in the code means changing it
 * here too.
 */
#include "common/rookery.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv {
namespace {

using testing_support::perch;

namespace fs = std::filesystem;
using testing_support::give_to_another_user;
using testing_support::running_as_root;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::TempHome;
using testing_support::write_file;

// Every variable that takes part in choosing the home directory, set as given (nullopt unsets).
struct HomeEnv {
  // Members are initialised in this order whatever the order of the constructor's list, so keep
  // the two alike.
  ScopedEnv kiv_home, local_app_data, user_profile, xdg_data_home, home;
  HomeEnv(std::optional<std::string> kiv, std::optional<std::string> local,
          std::optional<std::string> profile, std::optional<std::string> xdg,
          std::optional<std::string> home_var)
      : kiv_home("KIV_HOME", std::move(kiv)),
        local_app_data("LOCALAPPDATA", std::move(local)),
        user_profile("USERPROFILE", std::move(profile)),
        xdg_data_home("XDG_DATA_HOME", std::move(xdg)),
        home("HOME", std::move(home_var)) {}
};

// Returns the text of the ThreadStop that f throws, or "" when f returns normally, so comparing
// with "" asserts that nothing stopped. Any other exception passes through and fails the test. The
// parameter is a plain function pointer, so a lambda given here cannot capture; the tests pass
// state through the environment instead.
std::string stop_message(void (*f)()) {
  try {
    f();
  } catch (const ThreadStop& e) {
    return e.what();
  }
  return "";
}

TEST(MachineName, IsOneSubjectTokenAndMarksARemoteSender) {
  for (const char* good : {"m2", "build-host_7", "A"}) EXPECT_TRUE(is_valid_machine_name(good));
  // The empty name, the NATS separator and wildcards, a space, two non-ASCII bytes and a slash
  // must all fail.
  for (std::string bad : {"", "a.b", "a*", "a>", "a b", "caf\xC3\xA9", "a/b"}) {
    EXPECT_FALSE(is_valid_machine_name(bad)) << bad;
  }
  // Both sides of the length limit: 64 characters pass, 65 fail.
  EXPECT_TRUE(is_valid_machine_name(std::string(64, 'x')));
  EXPECT_FALSE(is_valid_machine_name(std::string(65, 'x')));

  EXPECT_EQ(remote_sender("a", "m1"), "a@m1");
  for (const char* remote : {"a@m1", "@m1", "a@b@m1"}) EXPECT_TRUE(is_remote_sender(remote));
  for (const char* local : {"a", "", "a@", "a@m 1", "m1@a.b"})
    EXPECT_FALSE(is_remote_sender(local));
}

TEST(HomeDir, FollowsTheFirstUsableVariable) {
  TempDir t;
  const std::string d = path_text(t.path());
  struct Case {
    const char* name;
    std::optional<std::string> kiv, local, profile, xdg, home;
    fs::path expected;
  };
  // Fields run name, KIV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, HOME, expected path.
  // Lower-ranked variables mostly stay set, so a wrong order of preference yields a different
  // directory instead of passing by luck. KIV_HOME is used as it is, while the others get a
  // suffix: LOCALAPPDATA of d/l gives d/l/kiv.
  const std::vector<Case> cases = {
      {"KIV_HOME wins", d + "/k", d + "/l", d + "/u", d + "/x", d + "/h", t.path() / "k"},
      {"empty KIV_HOME is unset", "", d + "/l", d + "/u", d + "/x", d + "/h",
       t.path() / "l" / "kiv"},
      {"KIV_HOME not UTF-8 is unset", "\xff\xfe", d + "/l", std::nullopt, std::nullopt,
       std::nullopt, t.path() / "l" / "kiv"},
      {"empty LOCALAPPDATA falls to USERPROFILE", std::nullopt, "", d + "/u", d + "/x", d + "/h",
       t.path() / "u" / "AppData" / "Local" / "kiv"},
      {"XDG_DATA_HOME when no Windows variable", std::nullopt, std::nullopt, std::nullopt, d + "/x",
       d + "/h", t.path() / "x" / "kiv"},
      {"empty USERPROFILE counts as unset here", std::nullopt, "", "", d + "/x", d + "/h",
       t.path() / "x" / "kiv"},
      {"HOME last", std::nullopt, std::nullopt, std::nullopt, "", d + "/h",
       t.path() / "h" / ".local" / "share" / "kiv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five variables are set or unset for each case, so the environment the tests are started
    // from cannot decide the outcome.
    HomeEnv env(c.kiv, c.local, c.profile, c.xdg, c.home);
    // The lookup that creates nothing agrees with the one that creates.
    EXPECT_EQ(locate_home_dir(), c.expected);
    // Called after locate_home_dir, so that lookup had to name the path without help from this
    // call's creation.
    fs::path got = home_dir();
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(fs::is_directory(got));
  }
}

TEST(HomeDir, StopsClearlyWhenNoVariableNamesAHome) {
  // Mixes unset and empty variables: neither kind may count as naming a home.
  HomeEnv env(std::nullopt, "", std::nullopt, "", "");
  const std::string msg = stop_message([] { home_dir(); });
  // rfind with position 0 can only match at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(msg.rfind("Failed to find the kiv home directory: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("KIV_HOME"), std::string::npos) << msg;
}

TEST(HomeDir, MissingNestedKivHomeIsCreatedAndReturnedUnchanged) {
  TempDir t;
  // Neither made absolute nor normalised: the text is taken as it is.
  const std::string value = path_text(t.path()) + "/a/./b/c";
  ScopedEnv kiv("KIV_HOME", value);
  fs::path got = home_dir();
  EXPECT_EQ(path_text(got), value);
  EXPECT_TRUE(fs::is_directory(t.path() / "a" / "b" / "c"));
}

TEST(HomeDir, CreatedDirectoriesArePrivateAndExistingParentsKeepTheirMode) {
  TempDir t;
  // Mode 0755, set explicitly so that the final comparison does not depend on how the temporary
  // directory was made.
  const auto parent_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(t.path(), parent_mode);
  ScopedEnv kiv("KIV_HOME", path_text(t.path() / "a" / "b"));
  rookery_dir();
  pulses_dir();
  // "a" is only an intermediate directory, yet it must come out as 0700 like the home below it.
  for (const fs::path& p : {t.path() / "a", t.path() / "a" / "b", t.path() / "a" / "b" / "rookery",
                            t.path() / "a" / "b" / "pulses"}) {
    // The mask keeps the nine permission bits and drops the set-group-id bit, which a new
    // directory can inherit from its parent on some systems.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  }
  EXPECT_EQ(fs::status(t.path()).permissions() & fs::perms::all, parent_mode);
}

TEST(RookeryDir, KivHomeNamingAFileStopsAtTheRookery) {
  TempDir t;
  write_file(t.path() / "plain", "x");
  ScopedEnv kiv("KIV_HOME", path_text(t.path() / "plain"));
  // The file itself is returned unchanged; the failure shows below it.
  EXPECT_EQ(home_dir(), t.path() / "plain");
  const std::string msg = stop_message([] { rookery_dir(); });
  EXPECT_EQ(msg.rfind("Failed to create rookery directory: ", 0), 0u) << msg;
  // Which path, and what to do.
  EXPECT_NE(msg.find(path_text(t.path() / "plain" / "rookery") + ": "), std::string::npos) << msg;
  EXPECT_NE(msg.find(path_text(t.path() / "plain") + " is not a directory: set KIV_HOME to a "
                                                     "directory"),
            std::string::npos)
      << msg;
  const std::string pulses = stop_message([] { pulses_dir(); });
  EXPECT_EQ(pulses.rfind("Failed to create pulse directory: ", 0), 0u) << pulses;
}

TEST(HomeDir, KivHomeMayBeALinkButALinkToNothingFailsAsTheHome) {
  TempDir t;
  fs::create_directory(t.path() / "real");
  std::error_code ec;
  fs::create_directory_symlink(t.path() / "real", t.path() / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  {
    ScopedEnv kiv("KIV_HOME", path_text(t.path() / "link"));
    EXPECT_EQ(rookery_dir(), t.path() / "link" / "rookery");
    EXPECT_TRUE(fs::is_directory(t.path() / "real" / "rookery"));
  }
  fs::create_directory_symlink(t.path() / "gone", t.path() / "dangling");
  ScopedEnv kiv("KIV_HOME", path_text(t.path() / "dangling"));
  // The unary plus turns each lambda into a function pointer; without it the three have different
  // types and the list has no common one. The rookery and pulses calls must report the home's
  // failure, since they resolve the home first.
  for (auto f : {+[] { home_dir(); }, +[] { rookery_dir(); }, +[] { pulses_dir(); }}) {
    const std::string msg = stop_message(f);
    EXPECT_EQ(msg.rfind("Failed to create KIV_HOME directory: ", 0), 0u) << msg;
  }
  // The failed calls must not have created the link's target.
  EXPECT_FALSE(fs::exists(t.path() / "gone"));
}

TEST(HomeDir, ADirectoryOthersCanChangeIsRefusedByNameWithTheFix) {
  if (is_windows()) GTEST_SKIP() << "the profile's own protection applies on Windows";
  TempHome h;
  // Both directories are made while the home is still private, because the cases below change the
  // modes of existing directories.
  rookery_dir();
  pulses_dir();
  using Call = void (*)();
  const Call home = [] { home_dir(); };
  const Call rookery = [] { rookery_dir(); };
  const Call pulses = [] { pulses_dir(); };
  const auto group_w = fs::perms::owner_all | fs::perms::group_all;
  const auto others_w = fs::perms::owner_all | fs::perms::others_all;
  struct Case {
    fs::path dir;
    fs::perms mode;
    std::vector<Call> refused, served;
  };
  // A bad home refuses all three calls, as each resolves the home first. A bad rookery stops only
  // rookery_dir and a bad pulses only pulses_dir, so one directory's fault does not block the
  // other.
  const std::vector<Case> cases = {
      {h.home(), group_w, {home, rookery, pulses}, {}},
      {h.home(), others_w, {home, rookery, pulses}, {}},
      {h.home(), fs::perms::all, {home, rookery, pulses}, {}},
      {h.home() / "rookery", group_w, {rookery}, {home, pulses}},
      {h.home() / "pulses", others_w, {pulses}, {home, rookery}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_text(c.dir));
    fs::permissions(c.dir, c.mode);
    const std::string shown = path_text(c.dir);
    for (Call f : c.refused) {
      EXPECT_EQ(stop_message(f), "Unsafe kiv directory: " + shown +
                                     " is writable by group or others; run: chmod go-w '" + shown +
                                     "'");
    }
    for (Call f : c.served) EXPECT_EQ(stop_message(f), "");
    // Back to 0700 before the next case; a home left writable would make the later served calls
    // fail.
    fs::permissions(c.dir, fs::perms::owner_all);
  }
  // Read and search rights for others are no risk: the usual mode on a shared machine.
  fs::permissions(h.home(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(stop_message(pulses), "");
}

TEST(HomeDir, AHomeOfAnotherUserIsRefused) {
  if (is_windows() || !running_as_root()) GTEST_SKIP() << "needs root to give a directory away";
  TempHome h;
  rookery_dir();
  ASSERT_TRUE(give_to_another_user(h.home() / "rookery"));
  EXPECT_EQ(stop_message([] { rookery_dir(); }),
            "Unsafe kiv directory: " + path_text(h.home() / "rookery") +
                " belongs to another user; remove it, or set KIV_HOME to a directory of your own");
  // Only the rookery changed owner, and home_dir checks the home alone, so it still succeeds.
  EXPECT_EQ(stop_message([] { home_dir(); }), "");
}

TEST(RookeryDir, IsRecreatedAfterDeletion) {
  TempHome h;
  fs::path r = rookery_dir();
  EXPECT_EQ(r, h.home() / "rookery");
  fs::remove_all(h.home());
  EXPECT_FALSE(fs::exists(h.home()));
  // perch_dir does not create the perch's own directory, but it resolves the rookery and so makes
  // the home and rookery again after their removal.
  EXPECT_EQ(perch_dir(perch("p")), r / "p");
  EXPECT_TRUE(fs::is_directory(r));
  EXPECT_EQ(pulses_dir(), h.home() / "pulses");
  EXPECT_TRUE(fs::is_directory(h.home() / "pulses"));
}

TEST(RookeryDir, LocatingCreatesNothingAndNamesWhatCreatingMakes) {
  TempHome h;
  EXPECT_EQ(locate_rookery_dir(), h.home() / "rookery");
  EXPECT_EQ(locate_pulses_dir(), h.home() / "pulses");
  // Must come before the creating calls below, which make the home.
  EXPECT_FALSE(fs::exists(h.home()));
  EXPECT_EQ(rookery_dir(), locate_rookery_dir());
  EXPECT_EQ(pulses_dir(), locate_pulses_dir());
}

TEST(PerchDir, OfANeverRunPerchDoesNotExistButItsParentsDo) {
  TempHome h;
  fs::path p = perch_dir(perch("never-ran"));
  EXPECT_EQ(p, h.home() / "rookery" / "never-ran");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(fs::is_directory(h.home() / "rookery"));
  EXPECT_EQ(info_json_path(perch("never-ran")), p / "info.json");
  EXPECT_EQ(ready_file_path(perch("never-ran")), p / "ready");
  EXPECT_FALSE(fs::exists(p));
}

TEST(PerchDir, ALinkedOrSharedPerchDirectoryIsRefusedByNameWithTheFix) {
  TempHome h;
  const fs::path dir = rookery_dir() / "p";
  const std::string shown = path_text(dir);
  std::error_code ec;
  // The link leads to an existing directory, so the refusal is for being a link and not for a
  // missing target.
  fs::create_directory_symlink(h.dir(), dir, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const std::string linked = "Unsafe kiv directory: " + shown +
                             " is a symbolic link; a perch directory must be a directory of its "
                             "own: remove the link and start the perch again";
  for (auto f : {+[] { perch_dir(perch("p")); }, +[] { info_json_path(perch("p")); },
                 +[] { ready_file_path(perch("p")); }}) {
    EXPECT_EQ(stop_message(f), linked);
  }
  EXPECT_EQ(check_perch_dir(dir).error().message, linked);
  // Removes the link itself, not the directory it points to, which frees the name for a real
  // directory.
  fs::remove(dir);
  if (is_windows()) return;  // the profile's own protection applies on Windows
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_write);
  const std::string shared = "Unsafe kiv directory: " + shown +
                             " is writable by group or others; run: chmod go-w '" + shown + "'";
  EXPECT_EQ(stop_message([] { perch_dir(perch("p")); }), shared);
  EXPECT_EQ(check_perch_dir(dir).error().message, shared);
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(stop_message([] { perch_dir(perch("p")); }), "");
  EXPECT_TRUE(check_perch_dir(dir).ok());
}

TEST(NormalizePathText, TurnsWindowsFormsIntoForwardSlashPaths) {
  // Order matters: backslashes are turned first, so \\?\C:\work becomes //?/C:/work and then
  // C:/work. A share keeps its leading "//", and "//?/" further inside the text stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\?\\C:\\a\\b", "C:/a/b"},
      {"\\\\?\\C:\\work", "C:/work"},
      {"//?/C:/a/b", "C:/a/b"},
      {"\\\\server\\share\\x", "//server/share/x"},
      {"C:\\a/b\\c", "C:/a/b/c"},
      {"/already/plain", "/already/plain"},
      {"x//?/y", "x//?/y"},
      {"//?/", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_text(in), out) << in;
}

TEST(NewSessionId, IsNanosecondsThenTheProcessId) {
  // At least 19 digits: nanoseconds since the epoch passed 10^18 in 2001, whereas microseconds
  // would give only 16 digits and fail.
  const std::regex shape("[1-9][0-9]{18,}-([0-9]+)");
  std::string a = new_session_id();
  // The match points into a, so a must stay unchanged while m is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, shape)) << a;
  EXPECT_EQ(m[1].str(), std::to_string(current_pid()));
  std::string b = new_session_id();
  // The process id is the same in both, so only the time can differ; a coarse clock may repeat a
  // value, hence the retries.
  for (int i = 0; i < 1000 && b == a; ++i) b = new_session_id();
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
}

}  // namespace
}  // namespace kiv
