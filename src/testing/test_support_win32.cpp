// run_program for Windows builds: CreateProcessW with the output redirected into files.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "base/win_cmdline.h"
#include "common/win_spawn.h"
#include "platform/platform.h"
#include "testing/test_support.h"

namespace kiv::testing_support {

namespace fs = std::filesystem;

namespace {

// A child can only use handles marked inheritable, hence the security attributes. Failure gives
// INVALID_HANDLE_VALUE, not null.
HANDLE inheritable_file(const fs::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa;
  std::memset(&sa, 0, sizeof sa);
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& extra_env,
                       int timeout_secs, const fs::path& input) {
  ProgramRun run;
  // argv[0] is read below, so an empty list returns early with the default exit code of -1.
  if (argv.empty()) return run;
  TempDir capture;
  const fs::path out = capture.path() / "out";
  const fs::path err = capture.path() / "err";
  {
    EnvPairs env = list_env();
    for (const auto& [k, v] : extra_env) {
      // Windows ignores case in variable names: a given PATH has to replace an existing Path, or
      // the block would hold both.
      std::erase_if(env, [&](const auto& e) { return _stricmp(e.first.c_str(), k.c_str()) == 0; });
      env.emplace_back(k, v);
    }
    // When no block can be built, two null characters stand for an empty environment.
    std::u16string block = build_environment_block(env).value_or(std::u16string(2, u'\0'));
    std::u16string line = build_command_line(
        utf8_path(argv[0]), std::vector<std::string>(argv.begin() + 1, argv.end()));

    HANDLE in =
        inheritable_file(input.empty() ? fs::path("NUL") : input, GENERIC_READ, OPEN_EXISTING);
    HANDLE o = inheritable_file(out, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE e = inheritable_file(err, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = o;
    si.hStdError = e;
    PROCESS_INFORMATION pi;
    std::memset(&pi, 0, sizeof pi);
    // Under load wine now and then fails to make a process (ERROR_INTERNAL_ERROR) for reasons
    // of its own; a few more tries get past it.
    BOOL ok = FALSE;
    DWORD failure = 0;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
      // With no application name the program is taken from the start of `line`, a buffer
      // CreateProcessW may write to. TRUE lets the child inherit the three handles, and the flag
      // says that the block is UTF-16.
      ok = ::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr,
                            TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
      // The error is saved at once because later calls may overwrite it. Success leaves 0, which
      // ends the loop just as any error other than ERROR_INTERNAL_ERROR does.
      failure = ok ? 0 : ::GetLastError();
      if (failure != ERROR_INTERNAL_ERROR) break;
      ::Sleep(100);
    }
    // The child has its own copies by now, so ours are closed whether or not it started, before
    // the early return below.
    for (HANDLE h : {in, o, e}) {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
    if (!ok) {
      run.err = "CreateProcessW failed (err=" + std::to_string(failure) + ")";
      // Also where the test's own output shows it, whatever the test prints of `run`.
      std::fprintf(stderr, "run_program: %s\n", run.err.c_str());
      return run;
    }
    // The limit is in milliseconds, 60 seconds being 60000. A failed wait is treated like a
    // timeout. TerminateProcess returns before the process is gone, so a second wait follows
    // before the output is read.
    if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout_secs) * 1000) !=
        WAIT_OBJECT_0) {
      ::TerminateProcess(pi.hProcess, 137);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
      // A killed program reports -1, not the 137 it was ended with.
      run.exit_code = -1;
    } else {
      DWORD code = 0;
      ::GetExitCodeProcess(pi.hProcess, &code);
      // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
      run.exit_code = static_cast<int>(code);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  // Both files are read while `capture` still exists; its directory goes away on return.
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

bool running_as_root() { return false; }

bool give_to_another_user(const fs::path&) { return false; }

// Windows keeps no mode bits to speak of.
unsigned mode_of(const fs::path&) { return 0; }

}  // namespace kiv::testing_support
