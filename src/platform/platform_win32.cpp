// Windows implementation of the platform seam (Win32 and Winsock; UTF-16 at the system edge).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h must come before windows.h.
#include <windows.h>
// After windows.h:
#include <afunix.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "base/win_cmdline.h"
#include "platform/platform.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::u16string to_u16(const wchar_t* s, std::size_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}

std::u16string path_u16(const fs::path& p) {
  const std::wstring& w = p.native();
  return to_u16(w.data(), w.size());
}

fs::path path_from(const wchar_t* s, std::size_t n) { return fs::path(std::wstring(s, n)); }

// The system's text for a Windows or Winsock error code.
std::string os_error_text(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = utf16_to_utf8(to_u16(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error";
  return text + " (os error " + std::to_string(err) + ")";
}

// What a Windows or Winsock error code means to a caller: the one place this file reads those
// codes for their kind.
ErrorKind kind_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_BAD_NETPATH:
      return ErrorKind::not_found;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return ErrorKind::already_exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case WSAEACCES:
      return ErrorKind::permission;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return ErrorKind::busy;
    case ERROR_TIMEOUT:
    case WSAETIMEDOUT:
      return ErrorKind::timed_out;
    case WSAEINTR:
      return ErrorKind::interrupted;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_FUNCTION:
    case WSAEINVAL:
    case WSAEAFNOSUPPORT:
      return ErrorKind::invalid_argument;
    case ERROR_CANT_ACCESS_FILE:
      return ErrorKind::unsafe_path;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_FILE_TOO_LARGE:
      return ErrorKind::too_large;
    default:
      return ErrorKind::io;
  }
}

Error os_error(DWORD err) { return Error{kind_of(err), os_error_text(err)}; }

#include "platform/platform_shared.inc"

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

// ---- Process identity and environment ----------------------------------------------------

uint32_t current_pid() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

std::optional<std::string> get_env(const std::string& name) {
  const std::u16string wname = utf8_to_utf16(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wide(wname), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set but empty
    }
    if (n < buf.size())
      return utf16_to_wtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    buf.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

std::optional<std::string> env_text(const std::string& name) {
  auto v = get_env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_text_nonempty(const std::string& name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool set_env(const std::string& name, const std::string& value) {
  const std::u16string wname = utf8_to_utf16(name);
  const std::u16string wvalue = wtf8_to_utf16(value);
  return ::SetEnvironmentVariableW(wide(wname), wide(wvalue)) != 0;
}

bool unset_env(const std::string& name) {
  const std::u16string wname = utf8_to_utf16(name);
  if (::SetEnvironmentVariableW(wide(wname), nullptr) != 0) return true;
  return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

EnvPairs list_env() {
  EnvPairs pairs;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return pairs;
  for (const wchar_t* e = block; *e != L'\0';) {
    std::size_t len = std::wcslen(e);
    std::u16string_view entry(reinterpret_cast<const char16_t*>(e), len);
    e += len + 1;
    // Entries such as "=C:=C:\work" record per-drive directories, not variables: their name
    // starts with '='.
    if (entry.empty() || entry[0] == u'=') continue;
    auto eq = entry.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    pairs.emplace_back(utf16_to_wtf8(entry.substr(0, eq)), utf16_to_wtf8(entry.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return pairs;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_args == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(utf16_to_wtf8(to_u16(wide_args[i], std::wcslen(wide_args[i]))));
  }
  ::LocalFree(wide_args);
  return out;
}

void prepare_standard_streams() {
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
}

fs::path temp_dir() {
  // GetTempPath2W exists only on newer systems (and not in wine): look it up at run time.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const TempPathFn temp_path2 = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC f = kernel != nullptr ? ::GetProcAddress(kernel, "GetTempPath2W") : nullptr;
    return reinterpret_cast<TempPathFn>(reinterpret_cast<void*>(f));
  }();
  wchar_t buf[MAX_PATH + 2];
  DWORD n = temp_path2 != nullptr ? temp_path2(MAX_PATH + 1, buf) : 0;
  if (n == 0 || n > MAX_PATH + 1) n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  // The system gives the directory with a trailing separator; joining does not need it.
  while (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
  return path_from(buf, n);
}

std::optional<fs::path> current_exe_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return path_from(buf.data(), n);
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);  // truncated
  }
}

const char* messenger_exe_name() { return "rook.exe"; }

bool is_windows() { return true; }

std::optional<std::string> host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(buf, &n) || n == 0) return std::nullopt;
  return utf16_to_utf8(to_u16(buf, n));
}

// ---- Processes ---------------------------------------------------------------------------

std::optional<std::vector<ProcessEntry>> process_snapshot() {
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry;
  std::memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok;
       ok = ::Process32NextW(snap.get(), &entry)) {
    const std::size_t cap = sizeof entry.szExeFile / sizeof entry.szExeFile[0];
    const wchar_t* name = entry.szExeFile;
    std::size_t len = std::find(name, name + cap, L'\0') - name;
    ProcessEntry e;
    e.pid = entry.th32ProcessID;
    e.parent_pid = entry.th32ParentProcessID;
    e.exe_name = utf16_to_utf8(to_u16(name, len));
    out.push_back(std::move(e));
    // Each call may shrink the size field; every call must see the full structure.
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
  }
  return out;
}

std::vector<ProcessEntry> process_lineage(uint32_t pid, std::size_t max) {
  std::vector<ProcessEntry> out;
  const std::optional<std::vector<ProcessEntry>> table = process_snapshot();
  if (!table) return out;
  while (pid != 0 && out.size() < max) {
    auto it = std::find_if(table->begin(), table->end(),
                           [&](const ProcessEntry& e) { return e.pid == pid; });
    if (it == table->end()) break;
    out.push_back(*it);
    // A parent id the system has handed out again may name a younger process: no loop.
    if (it->parent_pid == pid) break;
    pid = it->parent_pid;
  }
  return out;
}

bool process_exists(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return h.valid();
}

std::optional<int64_t> process_start_ms(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  FILETIME created, exited, kernel, user;
  if (!h.valid() || !::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  // 100-nanosecond steps since 1601-01-01.
  const uint64_t steps = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  constexpr uint64_t STEPS_TO_1970 = 116444736000000000ULL;
  if (steps < STEPS_TO_1970) return std::nullopt;
  return static_cast<int64_t>((steps - STEPS_TO_1970) / 10000);
}

Result<int> spawn_and_wait_child(const fs::path& exe, const std::vector<std::string>& args,
                                 const EnvPairs& env) {
  HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                           ::GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherit;
  for (HANDLE& h : std_handles) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      h = nullptr;
      continue;
    }
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherit.push_back(h);
  }

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return Error{ErrorKind::io, "InitializeProcThreadAttributeList size probe failed"};
  std::vector<unsigned char> storage(size, 0);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return Error{kind_of(::GetLastError()), "InitializeProcThreadAttributeList init failed"};
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } guard{list};
  const bool use_list = !inherit.empty();
  if (use_list &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return Error{kind_of(::GetLastError()), "UpdateProcThreadAttribute failed"};
  }

  static_assert(sizeof(STARTUPINFOEXW) == 112 && sizeof(STARTUPINFOW) == 104);
  STARTUPINFOEXW si;
  std::memset(&si, 0, sizeof si);
  si.StartupInfo.cb = use_list ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std_handles[0];
  si.StartupInfo.hStdOutput = std_handles[1];
  si.StartupInfo.hStdError = std_handles[2];
  si.lpAttributeList = use_list ? list : nullptr;

  std::u16string command = build_command_line(exe, args);
  std::optional<std::u16string> block = build_environment_block(env);
  DWORD flags = CREATE_BREAKAWAY_FROM_JOB;
  if (use_list) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (block) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  auto create = [&](DWORD creation_flags) {
    // CreateProcessW may write into the command line: hand it a private copy.
    std::u16string line = command;
    return ::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr,
                            TRUE, creation_flags, block ? block->data() : nullptr, nullptr,
                            &si.StartupInfo, &pi) != 0;
  };
  bool started = create(flags);
  DWORD err = started ? 0 : ::GetLastError();
  // A job that forbids breakaway refuses the first attempt with "access denied".
  if (!started && err == ERROR_ACCESS_DENIED) {
    started = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    err = started ? 0 : ::GetLastError();
  }
  if (!started) {
    return Error{kind_of(err), "CreateProcessW failed (err=" + std::to_string(err) + ")"};
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(static_cast<int32_t>(code));
}

namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
// A loopback pair the handler writes to, whose reading end the waits of the hook's thread
// include: the loop that owns the flag reads it at once however long it meant to wait. Never
// drained.
std::atomic<SOCKET> g_interrupt_reader{INVALID_SOCKET};
std::atomic<SOCKET> g_interrupt_writer{INVALID_SOCKET};
std::atomic<std::thread::id> g_interrupt_thread{};

BOOL WINAPI on_console_event(DWORD) {
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true);
  const SOCKET writer = g_interrupt_writer.load();
  if (writer != INVALID_SOCKET) ::send(writer, "i", 1, 0);
  return TRUE;
}

std::optional<std::pair<Socket, Socket>> loopback_pair();

// The reading end of the interrupt pair when the calling thread installed the hook.
SOCKET interrupt_reader_of_this_thread() {
  if (g_interrupt_thread.load() != std::this_thread::get_id()) return INVALID_SOCKET;
  return g_interrupt_reader.load();
}

}  // namespace

bool install_interrupt_hook(std::shared_ptr<std::atomic<bool>> flag) {
  // The hook keeps the flag for the life of the process.
  static std::shared_ptr<std::atomic<bool>> kept;
  std::atomic<bool>* expected = nullptr;
  if (!flag || !g_interrupt_flag.compare_exchange_strong(expected, flag.get())) return false;
  kept = std::move(flag);
  // Kept open for the life of the process, like the flag.
  static std::optional<std::pair<Socket, Socket>> pair = loopback_pair();
  if (pair) {
    g_interrupt_reader = static_cast<SOCKET>(pair->first.handle());
    g_interrupt_writer = static_cast<SOCKET>(pair->second.handle());
    g_interrupt_thread = std::this_thread::get_id();
  }
  return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

Result<void*> load_library(const std::string& name) {
  const std::u16string w = path_u16(utf8_path(name));
  HMODULE lib = ::LoadLibraryW(wide(w));
  if (lib == nullptr) return os_error(::GetLastError());
  return reinterpret_cast<void*>(lib);
}

void* library_symbol(void* library, const char* symbol) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), symbol));
}

// The Windows heap already gives each large block a region of its own and frees it back.
void return_large_allocations(std::size_t) {}

// ---- Files -------------------------------------------------------------------------------

// The user's profile, where every directory of ours lives, is already private to the user;
// new directories take its permissions by inheritance.
Status create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return Ok{};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status made = create_private_directories(parent); !made) return made;
  }
  const std::u16string w = path_u16(dir);
  if (!::CreateDirectoryW(wide(w), nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && fs::is_directory(dir, ec)) return Ok{};
    return Error{kind_of(err), std::system_category().message(static_cast<int>(err))};
  }
  return Ok{};
}

DirAccess directory_access(const fs::path&) { return DirAccess::private_to_user; }

std::optional<uint32_t> file_mode_open_to_others(const fs::path&) { return std::nullopt; }

namespace {

// A handle to `file` that never follows a link (or any other reparse point) at its final
// component: one that stands there is opened itself, then refused (`link` is set).
HANDLE open_no_follow(const fs::path& file, DWORD access, DWORD disposition, bool& link) {
  link = false;
  const std::u16string w = path_u16(file);
  HANDLE h = ::CreateFileW(wide(w), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    link = true;
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

Error link_refused(const fs::path& file) {
  return Error{ErrorKind::unsafe_path,
               path_text(file) + " is a symbolic link, which is not followed; remove it"};
}

}  // namespace

Status write_private_file(const fs::path& file, std::string_view content) {
  bool link = false;
  Handle h(open_no_follow(file, GENERIC_WRITE, OPEN_ALWAYS, link));
  if (link) return link_refused(file);
  if (!h.valid()) return os_error(::GetLastError());
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return Error{ErrorKind::invalid_argument, path_text(file) + " is not a regular file"};
  }
  // Emptied only once it is known to be a file of our own.
  if (!::SetEndOfFile(h.get())) return os_error(::GetLastError());
  while (!content.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 0x40000000));
    DWORD written = 0;
    if (!::WriteFile(h.get(), content.data(), chunk, &written, nullptr)) {
      return os_error(::GetLastError());
    }
    content.remove_prefix(written);
  }
  return Ok{};
}

bool create_private_file(const fs::path& file) noexcept {
  try {
    bool link = false;
    Handle h(open_no_follow(file, GENERIC_WRITE, CREATE_NEW, link));
    return h.valid();
  } catch (...) {
    // Out of memory for the wide path: no file is made, as the caller is told.
    return false;
  }
}

void flush_to_disk(const fs::path& file) noexcept {
  try {
    const std::u16string w = path_u16(file);
    // FlushFileBuffers needs write access.
    Handle h(::CreateFileW(wide(w), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) ::FlushFileBuffers(h.get());
  } catch (...) {
    // Out of memory for the wide path: flushing is best effort.
  }
}

std::optional<fs::path> final_path(const fs::path& p) {
  const std::u16string w = path_u16(p);
  // Backup semantics let the same call open directories.
  Handle h(::CreateFileW(wide(w), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return path_from(buf.data(), n);
    buf.resize(n + 1);
  }
}

std::optional<FileIdentity> file_identity(const fs::path& p) noexcept {
  try {
    const std::u16string w = path_u16(p);
    // No access rights are needed to read a file's index; backup semantics open directories.
    Handle h(::CreateFileW(wide(w), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  } catch (...) {
    // Out of memory for the wide path: the identity is unknown.
    return std::nullopt;
  }
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<FileLock> lock_file(const fs::path& lock_file,
                           std::optional<std::chrono::milliseconds> wait) {
  // A link planted at the name must not make us create or lock a file elsewhere.
  bool link = false;
  HANDLE h = open_no_follow(lock_file, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, link);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (link) return link_refused(lock_file);
    return Error{kind_of(err), "cannot open " + path_text(lock_file) + ": " + os_error_text(err)};
  }
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  if (!wait) {
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the lock; locks belong to the handle, so
    // other threads of this process wait as well.
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
      ::CloseHandle(h);
      return lock_not_taken(lock_file, wait);
    }
    return FileLock(reinterpret_cast<std::intptr_t>(h));
  }
  // A timed wait: try, and sleep briefly between tries until the bound.
  const auto deadline = std::chrono::steady_clock::now() + *wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &ov)) {
      return FileLock(reinterpret_cast<std::intptr_t>(h));
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::CloseHandle(h);
  return lock_not_taken(lock_file, wait);
}

namespace {

SOCKET to_socket(std::intptr_t handle);
bool set_blocking(SOCKET s, bool blocking);

// A connected loopback pair, both ends non-blocking: a byte written to the second makes the
// first readable. A thread's news reaches a WSAPoll this way, which waits on sockets only.
std::optional<std::pair<Socket, Socket>> loopback_pair() {
  auto listener = listen_tcp(SocketAddress{"127.0.0.1", 0}, 1);
  if (!listener) return std::nullopt;
  auto address = local_address(*listener);
  if (!address) return std::nullopt;
  auto writer = connect_tcp(*address, std::chrono::seconds(5));
  if (!writer) return std::nullopt;
  auto reader = accept_connection(*listener);
  if (!reader || !set_blocking(to_socket(reader->handle()), false) ||
      !set_blocking(to_socket(writer->handle()), false)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(*reader), std::move(*writer));
}

}  // namespace

// One thread per directory waits on ReadDirectoryChangesW and, when a watched name changed (or
// the notification failed), writes a byte to the loopback pair whose reading end is handle().
struct DirectoryWatch::State {
  struct Dir {
    fs::path path;
    std::optional<FileIdentity> identity;  // the directory opened
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;
    std::vector<std::u16string> names;
    std::thread thread;
  };
  Socket reader, writer;
  std::vector<std::unique_ptr<Dir>> dirs;
  std::atomic<bool> lost{false};

  State(Socket r, Socket w) : reader(std::move(r)), writer(std::move(w)) {}
  ~State() { forget(); }

  void forget() noexcept {
    for (auto& d : dirs) {
      ::SetEvent(d->stop);
      if (d->thread.joinable()) d->thread.join();
      ::CloseHandle(d->stop);
      if (d->dir != INVALID_HANDLE_VALUE) ::CloseHandle(d->dir);
    }
    dirs.clear();
    lost = false;
    char buf[256];
    while (::recv(to_socket(reader.handle()), buf, sizeof buf, 0) > 0) {
    }
  }

  // Removed while we hold it: the name stays taken, and the directory there, until we let go.
  static bool delete_pending(HANDLE dir) noexcept {
    FILE_STANDARD_INFO info{};
    return dir != INVALID_HANDLE_VALUE &&
           ::GetFileInformationByHandleEx(dir, FileStandardInfo, &info, sizeof info) &&
           info.DeletePending;
  }

  // The directory cannot be watched any more (removed, most likely): say so once, and let go
  // of it, since an open handle keeps a removed directory's name taken.
  static void give_up(Dir& d, SOCKET writer, std::atomic<bool>& lost) noexcept {
    lost = true;
    ::send(writer, "!", 1, 0);
    ::CloseHandle(d.dir);
    d.dir = INVALID_HANDLE_VALUE;
  }

  static void watch(Dir& d, SOCKET writer, std::atomic<bool>& lost) noexcept {
    constexpr DWORD FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                             FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                             FILE_NOTIFY_CHANGE_CREATION;
    Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done.valid()) return;
    alignas(FILE_NOTIFY_INFORMATION) char buf[8192];
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = done.get();
      ::ResetEvent(done.get());
      DWORD bytes = 0;
      if (!::ReadDirectoryChangesW(d.dir, buf, sizeof buf, FALSE, FILTER, nullptr, &ov, nullptr)) {
        return give_up(d, writer, lost);
      }
      HANDLE both[2] = {done.get(), d.stop};
      if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIo(d.dir);
        ::GetOverlappedResult(d.dir, &ov, &bytes, TRUE);
        return;
      }
      if (!::GetOverlappedResult(d.dir, &ov, &bytes, FALSE)) return give_up(d, writer, lost);
      // No bytes: more changes than the buffer holds were lost, so count them as one.
      bool changed = bytes == 0;
      for (DWORD at = 0; !changed && at < bytes;) {
        const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buf + at);
        const std::u16string name = to_u16(info->FileName, info->FileNameLength / sizeof(wchar_t));
        changed = std::find(d.names.begin(), d.names.end(), name) != d.names.end();
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
      }
      if (changed) ::send(writer, "c", 1, 0);  // a full pair already holds news enough
      if (delete_pending(d.dir)) return give_up(d, writer, lost);
    }
  }
};

DirectoryWatch::DirectoryWatch() = default;
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

std::intptr_t DirectoryWatch::handle() const { return state_ ? state_->reader.handle() : -1; }

// Every write counts here already: the filter includes writes and size changes.
bool DirectoryWatch::add(const fs::path& dir, std::vector<std::string> names, bool) {
  if (!state_) {
    auto pair = loopback_pair();
    if (!pair) return false;
    state_ = std::make_unique<State>(std::move(pair->first), std::move(pair->second));
  }
  auto d = std::make_unique<State::Dir>();
  d->path = dir;
  d->dir = ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (d->dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(d->dir, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    d->identity = FileIdentity{info.dwVolumeSerialNumber,
                               (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    d->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  if (d->stop == nullptr) {
    ::CloseHandle(d->dir);
    return false;
  }
  for (const auto& n : names) d->names.push_back(utf8_to_utf16(n));
  const SOCKET writer = to_socket(state_->writer.handle());
  State::Dir& watched = *d;
  std::atomic<bool>& lost = state_->lost;
  state_->dirs.push_back(std::move(d));
  try {
    watched.thread =
        std::thread([&watched, writer, &lost] { State::watch(watched, writer, lost); });
  } catch (const std::system_error&) {
    // No thread to spare: the caller falls back to looking at its interval.
    return false;
  }
  return true;
}

void DirectoryWatch::clear() noexcept {
  if (state_) state_->forget();
}

// Notifications follow the directory opened, not its name: one moved away or replaced tells
// nothing of what happens under the name now.
bool DirectoryWatch::intact() const noexcept {
  if (!state_) return true;
  if (state_->lost) return false;
  return std::all_of(state_->dirs.begin(), state_->dirs.end(), [](const auto& d) {
    return d->identity && !State::delete_pending(d->dir) && file_identity(d->path) == d->identity;
  });
}

bool DirectoryWatch::take_change() noexcept {
  if (!state_) return false;
  bool changed = false;
  char buf[256];
  while (::recv(to_socket(state_->reader.handle()), buf, sizeof buf, 0) > 0) changed = true;
  return changed;
}

// ---- Clocks and local time ---------------------------------------------------------------

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  __time64_t t = static_cast<__time64_t>(epoch_secs);
  LocalTime out;
  if (::_localtime64_s(&out.fields, &t) != 0) return std::nullopt;
  // The offset in force at that instant: the local fields read as if they were UTC, minus the
  // instant itself.
  std::tm copy = out.fields;
  __time64_t as_utc = ::_mkgmtime64(&copy);
  if (as_utc == -1) return std::nullopt;
  out.utc_offset_secs = static_cast<long>(as_utc - t);
  return out;
}

// ---- Standard streams --------------------------------------------------------------------

namespace {

Status write_handle(DWORD which, std::string_view text, const char* stream) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return Error{kind_of(ERROR_INVALID_HANDLE), std::string("failed printing to ") + stream + ": " +
                                                    os_error_text(ERROR_INVALID_HANDLE)};
  }
  // One WriteFile for the whole text (a short write, which pipes and files do not make,
  // continues with the rest).
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 0x40000000));
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr)) {
      const DWORD err = ::GetLastError();
      return Error{kind_of(err),
                   std::string("failed printing to ") + stream + ": " + os_error_text(err)};
    }
    text.remove_prefix(written);
  }
  return Ok{};
}

}  // namespace

Status write_stdout(std::string_view text) {
  return write_handle(STD_OUTPUT_HANDLE, text, "stdout");
}
Status write_stderr(std::string_view text) {
  return write_handle(STD_ERROR_HANDLE, text, "stderr");
}

Result<std::string> read_stdin(std::size_t most) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::string();
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      // The writer of a pipe closing its end is the end of the input.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return data;
      return os_error(err);
    }
    if (n == 0) return data;
    if (data.size() + n > most) {
      return Error{ErrorKind::too_large, "more than " + std::to_string(most) + " bytes"};
    }
    data.append(buf, n);
  }
}

// ---- Terminal ----------------------------------------------------------------------------

namespace {

// The console behind a standard handle, or nullptr when the handle is none.
HANDLE console_of(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR ||
      !::GetConsoleMode(h, &mode)) {
    return nullptr;
  }
  return h;
}

}  // namespace

bool is_terminal(StandardStream stream) {
  const DWORD which = stream == StandardStream::input    ? STD_INPUT_HANDLE
                      : stream == StandardStream::output ? STD_OUTPUT_HANDLE
                                                         : STD_ERROR_HANDLE;
  return console_of(which) != nullptr;
}

std::optional<TerminalSize> terminal_size() {
  HANDLE out = console_of(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (out == nullptr || !::GetConsoleScreenBufferInfo(out, &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (columns <= 0 || rows <= 0) return std::nullopt;
  return TerminalSize{columns, rows};
}

bool enable_terminal_escapes() {
  HANDLE out = console_of(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || !::GetConsoleMode(out, &mode)) return false;
  constexpr DWORD VT_PROCESSING = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
  return (mode & VT_PROCESSING) != 0 || ::SetConsoleMode(out, mode | VT_PROCESSING);
}

struct KeyReader::State {
  HANDLE in = nullptr;
  HANDLE console = nullptr;  // in, when it is a console
  std::optional<DWORD> saved;
  bool ended = false;
};

KeyReader::KeyReader() : state_(std::make_unique<State>()) {
  state_->in = ::GetStdHandle(STD_INPUT_HANDLE);
  state_->console = console_of(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (state_->console == nullptr || !::GetConsoleMode(state_->console, &mode)) return;
  // Ctrl+C stays an interrupt (processed input); lines and echo go.
  if (::SetConsoleMode(state_->console, mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT))) {
    state_->saved = mode;
  }
}

KeyReader::~KeyReader() {
  if (state_->saved) (void)::SetConsoleMode(state_->console, *state_->saved);
}

std::optional<char> KeyReader::read_key(int timeout_ms) {
  const ULONGLONG until = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(timeout_ms, 0));
  auto left = [&]() -> DWORD {
    const ULONGLONG now = ::GetTickCount64();
    return now >= until ? 0 : static_cast<DWORD>(until - now);
  };
  State& st = *state_;
  if (st.ended || st.in == nullptr || st.in == INVALID_HANDLE_VALUE) {
    ::Sleep(left());
    return std::nullopt;
  }
  if (st.console != nullptr) {
    for (;;) {
      if (::WaitForSingleObject(st.console, left()) != WAIT_OBJECT_0) return std::nullopt;
      INPUT_RECORD rec{};
      DWORD n = 0;
      if (!::ReadConsoleInputW(st.console, &rec, 1, &n) || n == 0) return std::nullopt;
      if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown &&
          rec.Event.KeyEvent.uChar.UnicodeChar != 0 &&
          rec.Event.KeyEvent.uChar.UnicodeChar < 0x80) {
        return static_cast<char>(rec.Event.KeyEvent.uChar.UnicodeChar);
      }
      if (left() == 0) return std::nullopt;
    }
  }
  // A pipe is asked what it holds, a little at a time, as it cannot be waited on with a bound.
  const bool pipe = ::GetFileType(st.in) == FILE_TYPE_PIPE;
  for (;;) {
    DWORD available = 0;
    if (pipe && !::PeekNamedPipe(st.in, nullptr, 0, nullptr, &available, nullptr)) {
      st.ended = true;
      return std::nullopt;
    }
    if (!pipe || available > 0) {
      char c = 0;
      DWORD n = 0;
      if (::ReadFile(st.in, &c, 1, &n, nullptr) && n == 1) return c;
      st.ended = true;
      return std::nullopt;
    }
    const DWORD wait = std::min<DWORD>(left(), 50);
    if (wait == 0) return std::nullopt;
    ::Sleep(wait);
  }
}

// ---- Loopback TCP ------------------------------------------------------------------------

namespace {

// Winsock needs WSAStartup before its first use; a function-local static makes that happen
// once, on whichever thread gets there first.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET to_socket(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

Error wsa_error() { return os_error(static_cast<DWORD>(::WSAGetLastError())); }

// A new socket that child processes do not inherit.
SOCKET new_socket(int family) {
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

bool set_blocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

// A failed or hung-up socket counts as ready: the call that follows reports it.
bool is_ready(const WSAPOLLFD& p) { return (p.revents & (p.events | POLLERR | POLLHUP)) != 0; }

// Waits for `events` on `s`: 1 ready (or failed/hung up, which the next call reports),
// 0 timed out, -1 failed (WSAGetLastError set).
int wait_socket(SOCKET s, short events, int timeout_ms) {
  WSAPOLLFD p;
  p.fd = s;
  p.events = events;
  p.revents = 0;
  int rc = ::WSAPoll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (rc <= 0) return rc;
  return is_ready(p) ? 1 : 0;
}

}  // namespace

bool is_ip_address(std::string_view text, IpFamily family) {
  if (!winsock_ready()) return false;
  return ip_text_is(text, family);
}

Socket::~Socket() {
  if (handle_ != -1) ::closesocket(to_socket(handle_));
}

Result<Socket> listen_tcp(const SocketAddress& addr, int backlog) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  auto sa = to_sockaddr(addr);
  if (!sa) return Error{ErrorKind::invalid_argument, "invalid socket address " + addr.ip};
  SOCKET raw = new_socket(sa->storage.ss_family);
  if (raw == INVALID_SOCKET) return wsa_error();
  Socket s(static_cast<std::intptr_t>(raw));
  if (::bind(raw, reinterpret_cast<sockaddr*>(&sa->storage), sa->len) != 0 ||
      ::listen(raw, backlog) != 0) {
    return wsa_error();
  }
  return s;
}

Result<SocketAddress> local_address(const Socket& s) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  sockaddr_storage st{};
  int len = sizeof st;
  if (::getsockname(to_socket(s.handle()), reinterpret_cast<sockaddr*>(&st), &len) != 0) {
    return wsa_error();
  }
  auto a = from_sockaddr(st);
  if (!a) return os_error(WSAEAFNOSUPPORT);
  return *a;
}

Result<bool> wait_readable(const Socket& s, int timeout_ms) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  const int rc = wait_socket(to_socket(s.handle()), POLLRDNORM, timeout_ms);
  if (rc < 0) return wsa_error();
  return rc > 0;
}

Result<int> wait_any_readable(const std::vector<const Socket*>& sockets,
                              std::vector<bool>& readable, DirectoryWatch* watch, int timeout_ms) {
  readable.assign(sockets.size(), false);
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size() + 2);
  for (const Socket* s : sockets) fds.push_back(WSAPOLLFD{to_socket(s->handle()), POLLRDNORM, 0});
  const bool watching = watch != nullptr && watch->handle() != -1;
  if (watching) fds.push_back(WSAPOLLFD{to_socket(watch->handle()), POLLRDNORM, 0});
  const SOCKET interrupt = interrupt_reader_of_this_thread();
  if (interrupt != INVALID_SOCKET) fds.push_back(WSAPOLLFD{interrupt, POLLRDNORM, 0});
  if (fds.empty()) {
    ::Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
    return 0;
  }
  int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
  if (rc < 0) return wsa_error();
  if (rc == 0) return 0;
  int count = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    readable[i] = is_ready(fds[i]);
    count += readable[i] ? 1 : 0;
  }
  // The watch's threads send news of watched names only.
  if (watching && is_ready(fds[sockets.size()]) && watch->take_change()) ++count;
  if (interrupt != INVALID_SOCKET && is_ready(fds.back())) ++count;
  return count;
}

Result<Socket> accept_connection(const Socket& listener, SocketAddress* peer) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  SOCKET raw = ::accept(to_socket(listener.handle()), nullptr, nullptr);
  if (raw == INVALID_SOCKET) return wsa_error();
  // Asked apart: an accept that is to fill in the address fails (under wine) for a connection
  // its peer has reset, which must still be accepted to be seen as such.
  if (peer) {
    sockaddr_storage from{};
    int len = sizeof from;
    *peer = {};
    if (::getpeername(raw, reinterpret_cast<sockaddr*>(&from), &len) == 0) {
      *peer = from_sockaddr(from).value_or(SocketAddress{});
    }
  }
  Socket s(static_cast<std::intptr_t>(raw));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(raw), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket takes the listener's mode, which is blocking; say so anyway.
  set_blocking(raw, true);
  return s;
}

namespace {

// Connects `raw` to `to`, waiting at most `timeout`, and leaves it blocking.
Status connect_within(SOCKET raw, const sockaddr* to, int len, std::chrono::milliseconds timeout) {
  if (!set_blocking(raw, false)) return wsa_error();
  if (::connect(raw, to, len) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return wsa_error();
    const int wait = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 0x7FFFFFFF));
    const int rc = wait_socket(raw, POLLWRNORM, wait);
    if (rc == 0) return os_error(WSAETIMEDOUT);
    if (rc < 0) return wsa_error();
    int err = 0;
    int size = sizeof err;
    if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &size) != 0) {
      return wsa_error();
    }
    if (err != 0) return os_error(static_cast<DWORD>(err));
  }
  if (!set_blocking(raw, true)) return wsa_error();
  return Ok{};
}

}  // namespace

Result<Socket> connect_tcp(const SocketAddress& addr, std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  auto sa = to_sockaddr(addr);
  if (!sa) return Error{ErrorKind::invalid_argument, "invalid socket address " + addr.ip};
  SOCKET raw = new_socket(sa->storage.ss_family);
  if (raw == INVALID_SOCKET) return wsa_error();
  Socket s(static_cast<std::intptr_t>(raw));
  if (Status connected =
          connect_within(raw, reinterpret_cast<const sockaddr*>(&sa->storage), sa->len, timeout);
      !connected) {
    return connected.error();
  }
  return s;
}

namespace {

// The owning process of the first row of a connection table (IPv4 or IPv6) that `matches`.
// (Listening sockets come from the same tables, asked for with TCP_TABLE_OWNER_PID_LISTENER.)
template <typename Table, typename Matches>
std::optional<DWORD> table_owner(const std::vector<unsigned char>& buf, Matches matches) {
  const auto* table = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (matches(table->table[i])) return table->table[i].dwOwningPid;
  }
  return std::nullopt;
}

// The process that owns the TCP socket whose local end is `local` and remote end is `remote`
// (with `listening`, the listening socket on `local`; `remote` is not looked at), from the
// system's connection table. Only the rows of the one kind are asked for: the whole table (every
// socket in every state) takes wine seconds to make on a busy machine.
std::optional<DWORD> socket_owner_pid(const sockaddr_storage& local, const sockaddr_storage& remote,
                                      bool listening) {
  const ULONG family = local.ss_family;
  const TCP_TABLE_CLASS which =
      listening ? TCP_TABLE_OWNER_PID_LISTENER : TCP_TABLE_OWNER_PID_CONNECTIONS;
  std::vector<unsigned char> buf;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buf.resize(size);
    rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family, which, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  if (family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    return table_owner<MIB_TCPTABLE_OWNER_PID>(buf, [&](const MIB_TCPROW_OWNER_PID& row) {
      return row.dwLocalAddr == l.sin_addr.s_addr &&
             static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
             (listening || (row.dwRemoteAddr == r.sin_addr.s_addr &&
                            static_cast<u_short>(row.dwRemotePort) == r.sin_port));
    });
  }
  const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
  const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
  return table_owner<MIB_TCP6TABLE_OWNER_PID>(buf, [&](const MIB_TCP6ROW_OWNER_PID& row) {
    return std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
           static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
           (listening || (std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
                          static_cast<u_short>(row.dwRemotePort) == r.sin6_port));
  });
}

// The user SID of a process's token.
std::optional<std::vector<unsigned char>> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) {
    return std::nullopt;
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (sid == nullptr || !::IsValidSid(sid)) return std::nullopt;
  DWORD len = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + len);
}

}  // namespace

namespace {

// Whose process `pid` is; a process id of 0 is what the table shows for a socket it cannot
// attribute (wine, before the peer has written).
PeerOwner owner_of_pid(std::optional<DWORD> pid) {
  if (!pid || *pid == 0) return PeerOwner::unknown;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process.valid()) return PeerOwner::unknown;
  auto theirs = process_user(process.get());
  auto ours = process_user(::GetCurrentProcess());
  if (!theirs || !ours) return PeerOwner::unknown;
  return ::EqualSid(theirs->data(), ours->data()) ? PeerOwner::same_user : PeerOwner::other_user;
}

bool is_inet(const sockaddr_storage& a) {
  return a.ss_family == AF_INET || a.ss_family == AF_INET6;
}

}  // namespace

PeerOwner peer_owner(const Socket& s) {
  if (!winsock_ready()) return PeerOwner::unknown;
  sockaddr_storage peer{}, local{};
  int plen = sizeof peer, llen = sizeof local;
  SOCKET raw = to_socket(s.handle());
  if (::getpeername(raw, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      peer.ss_family != local.ss_family || !is_inet(peer)) {
    return PeerOwner::unknown;
  }
  // The peer's own end of the connection: its local end is our remote end.
  return owner_of_pid(socket_owner_pid(peer, local, false));
}

namespace {

// The process that holds the listening socket the connected socket `s` reached (0 where the
// table does not attribute it).
std::optional<DWORD> listening_owner_pid(const Socket& s) {
  if (!winsock_ready()) return std::nullopt;
  sockaddr_storage peer{};
  int plen = sizeof peer;
  if (::getpeername(to_socket(s.handle()), reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      !is_inet(peer)) {
    return std::nullopt;
  }
  return socket_owner_pid(peer, peer, true);
}

}  // namespace

PeerOwner listener_owner(const Socket& s) { return owner_of_pid(listening_owner_pid(s)); }

ListenerHolder listener_holder(const Socket& s, uint32_t pid) {
  const std::optional<DWORD> owner = listening_owner_pid(s);
  // 0: the table does not attribute the socket (wine), and no one can be named.
  if (!owner || *owner == 0) return {};
  return {*owner == pid, owner_of_pid(owner)};
}

bool set_abortive_close(const Socket& s, bool abortive) {
  if (!winsock_ready()) return false;
  LINGER l{static_cast<u_short>(abortive ? 1 : 0), 0};
  return ::setsockopt(to_socket(s.handle()), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l),
                      sizeof l) == 0;
}

bool shutdown_send(const Socket& s) {
  if (!winsock_ready()) return false;
  return ::shutdown(to_socket(s.handle()), SD_SEND) == 0;
}

bool peer_reset(const Socket& s) {
  if (!winsock_ready()) return false;
  SOCKET raw = to_socket(s.handle());
  // POLLHUP also follows an orderly end here, so only an error counts; a peek then reports a
  // reset that the poll did not (Windows drops unread bytes on a reset and says so on the next
  // receive).
  WSAPOLLFD p{raw, POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) return true;
  if (!set_blocking(raw, false)) return false;
  char byte;
  const int n = ::recv(raw, &byte, 1, MSG_PEEK);
  const int err = n < 0 ? ::WSAGetLastError() : 0;
  set_blocking(raw, true);
  return err == WSAECONNRESET || err == WSAECONNABORTED;
}

namespace {

int clamp_size(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF));
}

// One transfer once `s` is ready for `events`. The transfer itself never blocks: the socket is
// non-blocking for the length of the call, and a readiness that vanished before it reads as
// interrupted (the caller retries).
template <typename Transfer>
IoResult transfer_when_ready(const Socket& s, short events, int timeout_ms, Transfer transfer) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  SOCKET raw = to_socket(s.handle());
  int ready = wait_socket(raw, events, timeout_ms);
  if (ready == 0) return os_error(WSAETIMEDOUT);
  if (ready < 0) return wsa_error();
  if (!set_blocking(raw, false)) return wsa_error();
  int n = transfer(raw);
  int err = n < 0 ? ::WSAGetLastError() : 0;
  set_blocking(raw, true);
  if (n < 0) {
    const Error e = os_error(static_cast<DWORD>(err));  // WSAEINTR: interrupted
    if (err == WSAEWOULDBLOCK) return Error{ErrorKind::interrupted, e.message};
    return e;
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

IoResult socket_send(const Socket& s, const char* data, std::size_t size, int timeout_ms) {
  return transfer_when_ready(s, POLLWRNORM, timeout_ms,
                             [&](SOCKET raw) { return ::send(raw, data, clamp_size(size), 0); });
}

IoResult socket_recv(const Socket& s, char* data, std::size_t size, int timeout_ms) {
  return transfer_when_ready(s, POLLRDNORM, timeout_ms,
                             [&](SOCKET raw) { return ::recv(raw, data, clamp_size(size), 0); });
}

// ---- Local sockets -----------------------------------------------------------------------

namespace {

// What a listener without AF_UNIX writes at its path: its loopback port.
constexpr std::string_view PORT_FILE_PREFIX = "kiv local socket: tcp 127.0.0.1:";
#ifndef IO_REPARSE_TAG_AF_UNIX
constexpr DWORD IO_REPARSE_TAG_AF_UNIX = 0x80000023;
#endif

// What stands at a local socket's path.
enum class LocalEntry { none, unix_socket, port_file, other_file, link };

// The port a port file names, or nullopt when the file is none.
std::optional<uint16_t> port_file_port(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.starts_with(PORT_FILE_PREFIX)) return std::nullopt;
  text.erase(0, PORT_FILE_PREFIX.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

LocalEntry local_entry(const fs::path& path) {
  const std::u16string p = path_u16(path);
  const DWORD attributes = ::GetFileAttributesW(wide(p));
  if (attributes == INVALID_FILE_ATTRIBUTES) return LocalEntry::none;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileW(wide(p), &found);
    if (h == INVALID_HANDLE_VALUE) return LocalEntry::link;
    ::FindClose(h);
    return found.dwReserved0 == IO_REPARSE_TAG_AF_UNIX ? LocalEntry::unix_socket : LocalEntry::link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return LocalEntry::other_file;
  return port_file_port(path) ? LocalEntry::port_file : LocalEntry::other_file;
}

// The AF_UNIX address of `path` when it can be one: ASCII (the system reads it in the ANSI code
// page) and short enough.
std::optional<sockaddr_un> unix_address(const fs::path& path) {
  const std::string text = path_text(path);
  if (text.size() >= UNIX_PATH_MAX) return std::nullopt;
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, text.c_str(), text.size() + 1);
  return a;
}

SOCKET new_unix_socket() {
  return ::WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Result<Socket> listen_local(const fs::path& path, int backlog) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  switch (local_entry(path)) {
    case LocalEntry::none:
      break;
    case LocalEntry::unix_socket:
    case LocalEntry::port_file:
      if (!::DeleteFileW(wide(path_u16(path))) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return os_error(::GetLastError());
      }
      break;
    case LocalEntry::link:
      return Error{ErrorKind::unsafe_path, path_text(path) + " is a link"};
    case LocalEntry::other_file:
      return Error{ErrorKind::already_exists, path_text(path) + " is not a socket"};
  }
  if (const std::optional<sockaddr_un> a = unix_address(path)) {
    SOCKET raw = new_unix_socket();
    if (raw != INVALID_SOCKET) {
      Socket s(static_cast<std::intptr_t>(raw));
      if (::bind(raw, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 ||
          ::listen(raw, backlog) != 0) {
        return wsa_error();
      }
      return s;
    }
  }
  // No AF_UNIX here (wine has none), or a path it cannot hold: a loopback port, named in a file
  // at the path.
  Result<Socket> s = listen_tcp(SocketAddress{"127.0.0.1", 0}, backlog);
  if (!s) return s;
  Result<SocketAddress> bound = local_address(*s);
  if (!bound) return bound.error();
  if (Status written = write_private_file(
          path, std::string(PORT_FILE_PREFIX) + std::to_string(bound->port) + "\n");
      !written) {
    return written.error();
  }
  return s;
}

Result<Socket> connect_local(const fs::path& path, std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return os_error(WSASYSNOTREADY);
  switch (local_entry(path)) {
    case LocalEntry::none:
      return os_error(ERROR_FILE_NOT_FOUND);
    case LocalEntry::port_file:
      return connect_tcp(SocketAddress{"127.0.0.1", *port_file_port(path)}, timeout);
    case LocalEntry::link:
    case LocalEntry::other_file:
      return os_error(WSAECONNREFUSED);
    case LocalEntry::unix_socket:
      break;
  }
  const std::optional<sockaddr_un> a = unix_address(path);
  if (!a) return os_error(WSAECONNREFUSED);
  SOCKET raw = new_unix_socket();
  if (raw == INVALID_SOCKET) return wsa_error();
  Socket s(static_cast<std::intptr_t>(raw));
  if (Status connected =
          connect_within(raw, reinterpret_cast<const sockaddr*>(&*a), sizeof *a, timeout);
      !connected) {
    return connected.error();
  }
  return s;
}

std::optional<LocalSocketStamp> local_socket_stamp(const fs::path& path) noexcept {
  try {
    const LocalEntry entry = local_entry(path);
    if (entry != LocalEntry::unix_socket && entry != LocalEntry::port_file) return std::nullopt;
    const std::optional<FileIdentity> identity = file_identity(path);
    if (!identity) return std::nullopt;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    int64_t made = 0;
    if (::GetFileAttributesExW(wide(path_u16(path)), GetFileExInfoStandard, &data)) {
      made =
          (int64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
    }
    // A port file is told apart by its port above all: wine hands file numbers out again.
    const uint32_t port = entry == LocalEntry::port_file ? port_file_port(path).value_or(0) : 0;
    return LocalSocketStamp{*identity, made, port};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PeerCredentials> peer_credentials(const Socket& s) {
  if (!winsock_ready()) return std::nullopt;
  SOCKET raw = to_socket(s.handle());
  sockaddr_storage local{}, peer{};
  int llen = sizeof local, plen = sizeof peer;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return std::nullopt;
  std::optional<DWORD> pid;
  if (local.ss_family == AF_UNIX) {
    ULONG theirs = 0;
    DWORD returned = 0;
    if (::WSAIoctl(raw, SIO_AF_UNIX_GETPEERPID, nullptr, 0, &theirs, sizeof theirs, &returned,
                   nullptr, nullptr) == 0) {
      pid = theirs;
    }
  } else if (is_inet(local) && ::getpeername(raw, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
    // The peer's end of the connection; for a connection its listener has not accepted yet,
    // which the table does not attribute, the listening socket.
    pid = socket_owner_pid(peer, local, false);
    if (!pid || *pid == 0) pid = socket_owner_pid(peer, peer, true);
  }
  if (!pid || *pid == 0) return std::nullopt;
  // A process whose user cannot be read is not named at all: "not ours" must mean another user.
  const PeerOwner owner = owner_of_pid(*pid);
  if (owner == PeerOwner::unknown) return std::nullopt;
  return PeerCredentials{static_cast<uint32_t>(*pid), std::nullopt, owner == PeerOwner::same_user};
}

}  // namespace kiv
