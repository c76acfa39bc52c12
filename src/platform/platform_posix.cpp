// POSIX (Linux) implementation of the platform seam.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/text.h"
#include "platform/platform.h"

extern char** environ;

namespace kiv {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// What an errno value means to a caller: the one place this file reads errno for its kind.
ErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EEXIST:
      return ErrorKind::already_exists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::permission;
    case EBUSY:
    case EWOULDBLOCK:
      return ErrorKind::busy;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case EINTR:
      return ErrorKind::interrupted;
    case EINVAL:
    case EAFNOSUPPORT:
      return ErrorKind::invalid_argument;
    case ELOOP:
      return ErrorKind::unsafe_path;
    case EFBIG:
    case E2BIG:
    case ENAMETOOLONG:
      return ErrorKind::too_large;
    default:
      return ErrorKind::io;
  }
}

Error os_error(int err) { return Error{kind_of(err), os_error_text(err)}; }

#include "platform/platform_shared.inc"

int to_fd(std::intptr_t handle) { return static_cast<int>(handle); }

// The whole of a small file under /proc, or nullopt. Read with read(2): a process that ends
// meanwhile makes the read fail ("No such process"), which a stream would throw for.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The file name of the process's executable, from /proc/<pid>/exe; nullopt when the link
// cannot be read (another user's process, a kernel thread). comm would cut it to 15 bytes.
std::optional<std::string> exe_link_name(const fs::path& proc_entry) {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_entry / "exe", ec);
  if (ec || !target.has_filename()) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view DELETED = " (deleted)";  // the kernel's mark for a replaced file
  if (name.ends_with(DELETED)) name.resize(name.size() - DELETED.size());
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

// ---- Process identity and environment ----------------------------------------------------

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

std::optional<std::string> get_env(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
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
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

EnvPairs list_env() {
  EnvPairs pairs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return pairs;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepare_standard_streams() {
  // A host that stops reading must not kill the loop mid-batch: the write fails instead, and the
  // loop ends through its clean-up with the unprinted messages still in the spool.
  struct sigaction sa;
  ::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
#ifdef F_SETPIPE_SZ
  // A pipe holds 64 KiB by default: a large event block would cross it in hundreds of wake-ups
  // of its reader. Its pages are taken only while it holds something, so the room costs an idle
  // loop nothing. Refused beyond the system's limit, which then stays as it is.
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    constexpr int PIPE_BYTES = 1 << 20;
    if (::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < PIPE_BYTES) {
      (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, PIPE_BYTES);
    }
  }
#endif
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

std::optional<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

const char* messenger_exe_name() { return "rook"; }

bool is_windows() { return false; }

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

// ---- Processes ---------------------------------------------------------------------------

namespace {

// The entry of the process whose /proc directory is `dir`, or nullopt when it cannot be read.
std::optional<ProcessEntry> process_entry(const fs::path& dir, uint32_t pid) {
  const std::optional<std::string> stat_text = read_proc_file((dir / "stat").string());
  if (!stat_text) return std::nullopt;
  const std::string& stat = *stat_text;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  unsigned long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.parent_pid = static_cast<uint32_t>(ppid);
  std::optional<std::string> exe = exe_link_name(dir);
  e.exe_name = utf8_lossy(exe ? *exe : stat.substr(open + 1, close - open - 1));
  return e;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> process_snapshot() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<ProcessEntry> out;
  // Processes end while they are listed: every step takes its error instead of throwing it.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return out;
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto e = process_entry(entry.path(), static_cast<uint32_t>(std::stoul(name)))) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

std::vector<ProcessEntry> process_lineage(uint32_t pid, std::size_t max) {
  std::vector<ProcessEntry> out;
  while (pid != 0 && out.size() < max) {
    std::optional<ProcessEntry> e = process_entry("/proc/" + std::to_string(pid), pid);
    if (!e) break;
    pid = e->parent_pid;
    out.push_back(std::move(*e));
  }
  return out;
}

bool process_exists(uint32_t pid) {
  // kill(0) and negative ids address process groups, not a process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::optional<int64_t> process_start_ms(uint32_t pid) {
  // The 22nd field of /proc/<pid>/stat counts clock ticks from the boot, whose time /proc/stat
  // gives; the second field (the name, in parentheses) may hold spaces and parentheses.
  const std::optional<std::string> stat_text =
      read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat_text) return std::nullopt;
  const std::string& stat = *stat_text;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  std::istringstream system_stat(read_proc_file("/proc/stat").value_or(""));
  long long boot = -1;
  for (std::string line; std::getline(system_stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
  }
  const long per_sec = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || per_sec <= 0) return std::nullopt;
  return boot * 1000 +
         static_cast<int64_t>(ticks * 1000 / static_cast<unsigned long long>(per_sec));
}

Result<int> spawn_and_wait_child(const fs::path& exe, const std::vector<std::string>& args,
                                 const EnvPairs& env) {
  std::vector<std::string> argv_text;
  argv_text.push_back(exe.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child shares standard input, output and error and nothing else.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Nor the signals a watch keeps blocked in this thread.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, argv[0], &actions, &attr, argv.data(),
                         env.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error{kind_of(rc), "posix_spawn failed (err=" + std::to_string(rc) + ")"};

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error{kind_of(errno), "waitpid failed (err=" + std::to_string(errno) + ")"};
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
// A pipe the handler writes to, which the waits of the hook's thread include: a signal that comes
// between the loop's look at its flag and its wait still ends that wait. Never drained.
std::atomic<int> g_interrupt_read{-1};
std::atomic<int> g_interrupt_write{-1};
std::atomic<std::thread::id> g_interrupt_thread{};

extern "C" void on_interrupt(int) {
  const int saved = errno;
  std::atomic<bool>* flag = g_interrupt_flag.load();
  if (flag != nullptr) flag->store(true);
  const int pipe = g_interrupt_write.load();
  if (pipe != -1) (void)!::write(pipe, "i", 1);
  errno = saved;
}

// The reading end of the interrupt pipe when the calling thread installed the hook, else -1.
int interrupt_pipe_of_this_thread() {
  if (g_interrupt_thread.load() != std::this_thread::get_id()) return -1;
  return g_interrupt_read.load();
}

}  // namespace

bool install_interrupt_hook(std::shared_ptr<std::atomic<bool>> flag) {
  // The hook keeps the flag for the life of the process.
  static std::shared_ptr<std::atomic<bool>> kept;
  std::atomic<bool>* expected = nullptr;
  if (!flag || !g_interrupt_flag.compare_exchange_strong(expected, flag.get())) return false;
  kept = std::move(flag);
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    g_interrupt_read = ends[0];
    g_interrupt_write = ends[1];
    g_interrupt_thread = std::this_thread::get_id();
  }
  struct sigaction sa;
  ::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  return ok;
}

Result<void*> load_library(const std::string& name) {
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Error{ErrorKind::not_found, why != nullptr ? why : "cannot load " + name};
  }
  return lib;
}

void* library_symbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

void return_large_allocations(std::size_t bytes) {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
#else
  (void)bytes;
#endif
}

// ---- Files -------------------------------------------------------------------------------

Status create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return Ok{};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (Status made = create_private_directories(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return Ok{};
    return Error{kind_of(err), std::system_category().message(err)};
  }
  return Ok{};
}

DirAccess directory_access(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return DirAccess::private_to_user;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return DirAccess::other_owner;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirAccess::shared_writable;
  return DirAccess::private_to_user;
}

std::optional<uint32_t> file_mode_open_to_others(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_mode & 07777);
}

namespace {

constexpr mode_t PRIVATE_FILE_MODE = 0600;

// Closes a descriptor on every path out of a function.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// open(2) of `file` that never follows a link at its final component, retried on EINTR.
int open_no_follow(const fs::path& file, int flags) {
  int fd;
  do {
    fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error link_refused(const fs::path& file) {
  return Error{ErrorKind::unsafe_path,
               path_text(file) + " is a symbolic link, which is not followed; remove it"};
}

// The umask may have taken bits from a new file, and an older file may be wider: what we
// write is the user's alone. Best effort (a file system without modes refuses).
void make_private(int fd, const struct stat& st) {
  if ((st.st_mode & 07777) != PRIVATE_FILE_MODE) (void)::fchmod(fd, PRIVATE_FILE_MODE);
}

}  // namespace

Status write_private_file(const fs::path& file, std::string_view content) {
  // No O_TRUNC: nothing is emptied before it is known to be a regular file. O_NONBLOCK keeps a
  // FIFO planted at the name from holding the open.
  const int fd = open_no_follow(file, O_WRONLY | O_CREAT | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    std::error_code ec;
    if (err == ELOOP && fs::is_symlink(fs::symlink_status(file, ec))) return link_refused(file);
    return os_error(err);
  }
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode))
    return Error{ErrorKind::invalid_argument, path_text(file) + " is not a regular file"};
  make_private(fd, st);
  if (::ftruncate(fd, 0) != 0) return os_error(errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  closer.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return Ok{};
}

bool create_private_file(const fs::path& file) noexcept {
  const int fd = open_no_follow(file, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK);
  if (fd < 0) return false;
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) == 0) make_private(fd, st);
  return true;
}

void flush_to_disk(const fs::path& file) noexcept {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<fs::path> final_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

std::optional<FileIdentity> file_identity(const fs::path& p) noexcept {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileLock::~FileLock() {
  if (handle_ != -1) ::close(to_fd(handle_));  // closing releases the lock
}

Result<FileLock> lock_file(const fs::path& lock_file,
                           std::optional<std::chrono::milliseconds> wait) {
  // A link planted at the name must not make us create or lock a file elsewhere.
  int fd = open_no_follow(lock_file, O_RDWR | O_CREAT);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return link_refused(lock_file);
    return Error{kind_of(err), "cannot open " + path_text(lock_file) + ": " + os_error_text(err)};
  }
  struct stat st;
  if (::fstat(fd, &st) == 0) make_private(fd, st);
  if (!wait) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd);
        return lock_not_taken(lock_file, wait);
      }
    }
    return FileLock(fd);
  }
  // flock has no timed form: try, and sleep briefly between tries until the bound.
  const auto deadline = std::chrono::steady_clock::now() + *wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::close(fd);
  return lock_not_taken(lock_file, wait);
}

namespace {

// Linux grants one user few inotify instances (128 by default). A watch that gets none falls
// back to directory notifications: each directory open, the system signalling every change in
// it with this real-time signal to the thread that added it, read there through a signalfd. If
// the signal cannot be queued the system sends SIGIO instead; both stay blocked in that thread.
int dnotify_signal() { return SIGRTMIN + 6; }

// One name in a watched directory as last seen (lstat): a directory notification names no file,
// so a change is told by comparing these.
struct NameState {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
};

NameState name_state(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return NameState{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_state(const NameState& a, const NameState& b) {
  const auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.exists == b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         same_time(a.mtime, b.mtime) && same_time(a.ctime, b.ctime);
}

// A file's times move in steps of the file system's clock, so a second write within one step
// keeps them: a name changed less than a second ago may have changed again unseen.
bool changed_lately(const NameState& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return s.exists && now.tv_sec - s.ctime.tv_sec <= 1;
}

std::optional<FileIdentity> fd_identity(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

struct DirectoryWatch::State {
  struct Watched {
    fs::path dir;
    std::vector<std::string> names;
    int id = -1;  // inotify: the watch descriptor; directory notifications: the open directory
    std::optional<FileIdentity> identity = {};  // directory notifications: the one opened
    std::vector<NameState> seen = {};           // directory notifications: each name's state
  };
  bool inotify = true;
  int fd = -1;  // the inotify instance, or the signalfd that reads directory notifications
  std::vector<Watched> watched;
  bool lost = false;

  ~State() {
    if (fd == -1) return;
    forget();
    ::close(fd);
  }

  void forget() noexcept {
    for (const Watched& w : watched) {
      if (inotify) {
        ::inotify_rm_watch(fd, w.id);
      } else {
        ::close(w.id);  // which ends its notifications
      }
    }
    watched.clear();
    lost = false;
    drain();
  }

  // Reads what is pending, for take_change() or to drop it: the directories whose notification
  // came (by descriptor) join `signalled`, and `unnamed` is set when one may have gone unnamed.
  void drain(std::vector<int>* signalled = nullptr, bool* unnamed = nullptr) noexcept {
    if (inotify) {
      alignas(inotify_event) char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      return;
    }
    signalfd_siginfo info[16];
    for (;;) {
      const ssize_t n = ::read(fd, info, sizeof info);
      if (n <= 0) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof info[0]; ++i) {
        if (static_cast<int>(info[i].ssi_signo) == dnotify_signal()) {
          if (signalled) signalled->push_back(info[i].ssi_fd);
        } else if (unnamed) {
          *unnamed = true;  // SIGIO: the queue was full
        }
      }
    }
  }

  static std::optional<int> open_dnotify() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, dnotify_signal());
    sigaddset(&set, SIGIO);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return std::nullopt;
    const int sfd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sfd < 0) return std::nullopt;
    return sfd;
  }

  bool add_dnotify(Watched& w) {
    const int dir = ::open(w.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    f_owner_ex owner{F_OWNER_TID, ::gettid()};
    constexpr long EVENTS =
        DN_MODIFY | DN_CREATE | DN_DELETE | DN_RENAME | DN_ATTRIB | DN_MULTISHOT;
    if (::fcntl(dir, F_SETSIG, dnotify_signal()) != 0 || ::fcntl(dir, F_SETOWN_EX, &owner) != 0 ||
        ::fcntl(dir, F_NOTIFY, EVENTS) != 0) {
      ::close(dir);
      return false;
    }
    w.id = dir;
    w.identity = fd_identity(dir);
    w.seen.clear();
    for (const auto& name : w.names) w.seen.push_back(name_state(dir, name));
    return true;
  }

  // The system grants no more inotify watches: every directory moves to notifications.
  bool to_dnotify() {
    auto sfd = open_dnotify();
    if (!sfd) return false;
    for (const Watched& w : watched) ::inotify_rm_watch(fd, w.id);
    ::close(fd);
    fd = *sfd;
    inotify = false;
    std::vector<Watched> moved = std::move(watched);
    watched.clear();
    for (Watched& w : moved) {
      if (add_dnotify(w)) {
        watched.push_back(std::move(w));
      } else {
        lost = true;
      }
    }
    return true;
  }

  bool take_inotify() noexcept {
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;  // drained (EAGAIN) or failed
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          changed = true;  // events were lost: any of ours may be among them
          continue;
        }
        // Events of a directory forgotten by clear() may still be queued.
        auto w = std::find_if(watched.begin(), watched.end(),
                              [&](const Watched& x) { return x.id == e->wd; });
        if (w == watched.end()) continue;
        if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          lost = true;
          changed = true;
          continue;
        }
        if (e->len == 0) continue;
        const std::string_view name(e->name);
        for (const auto& wanted : w->names) changed = changed || name == wanted;
      }
    }
    return changed;
  }

  bool take_dnotify() noexcept {
    std::vector<int> signalled;
    bool unnamed = false;
    drain(&signalled, &unnamed);
    bool changed = false;
    for (Watched& w : watched) {
      if (!unnamed && std::find(signalled.begin(), signalled.end(), w.id) == signalled.end()) {
        continue;
      }
      for (std::size_t i = 0; i < w.names.size(); ++i) {
        const NameState now = name_state(w.id, w.names[i]);
        if (!same_state(now, w.seen[i]) || changed_lately(now)) changed = true;
        w.seen[i] = now;
      }
      if (!still_there(w)) {
        lost = true;
        changed = true;
      }
    }
    return changed;
  }

  // A notification follows the directory opened, not its name: one removed or replaced tells
  // nothing of what happens under the name now.
  static bool still_there(const Watched& w) noexcept {
    return w.identity && file_identity(w.dir) == w.identity;
  }
};

DirectoryWatch::DirectoryWatch() = default;
DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept = default;
DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept = default;
DirectoryWatch::~DirectoryWatch() = default;

std::intptr_t DirectoryWatch::handle() const { return state_ ? state_->fd : -1; }

bool DirectoryWatch::add(const fs::path& dir, std::vector<std::string> names, bool every_write) {
  if (!state_) {
    auto state = std::make_unique<State>();
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) {
      auto sfd = State::open_dnotify();
      if (!sfd) return false;
      state->fd = *sfd;
      state->inotify = false;
    }
    state_ = std::move(state);
  }
  State::Watched w{dir, std::move(names)};
  if (state_->inotify) {
    constexpr uint32_t EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
    w.id = ::inotify_add_watch(state_->fd, dir.c_str(), EVENTS | (every_write ? IN_MODIFY : 0));
    if (w.id < 0 && errno == ENOSPC && state_->to_dnotify()) {
      return add(w.dir, std::move(w.names), every_write);
    }
    if (w.id < 0) return false;
  } else if (!state_->add_dnotify(w)) {  // tells of every write, `every_write` or not
    return false;
  }
  state_->watched.push_back(std::move(w));
  return true;
}

void DirectoryWatch::clear() noexcept {
  if (state_) state_->forget();
}

bool DirectoryWatch::intact() const noexcept {
  if (!state_) return true;
  if (state_->lost) return false;
  if (state_->inotify) return true;
  return std::all_of(state_->watched.begin(), state_->watched.end(), State::still_there);
}

bool DirectoryWatch::take_change() noexcept {
  if (!state_) return false;
  return state_->inotify ? state_->take_inotify() : state_->take_dnotify();
}

// ---- Clocks and local time ---------------------------------------------------------------

std::optional<LocalTime> local_time(int64_t epoch_secs) {
  time_t t = static_cast<time_t>(epoch_secs);
  LocalTime out;
  // localtime_r, unlike localtime, may keep the zone it read first; a TZ changed inside the
  // process must count from the next conversion on. tzset rewrites the zone that every
  // thread's conversion reads, behind a lock of the C library's own that ThreadSanitizer
  // cannot see: conversions take one of ours as well.
  static std::mutex zone_lock;
  const std::lock_guard<std::mutex> hold(zone_lock);
  ::tzset();
  if (::localtime_r(&t, &out.fields) == nullptr) return std::nullopt;
  out.utc_offset_secs = out.fields.tm_gmtoff;
  return out;
}

// ---- Standard streams --------------------------------------------------------------------

namespace {

Status write_fd(int fd, std::string_view text, const char* stream) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Error{kind_of(err),
                   std::string("failed printing to ") + stream + ": " + os_error_text(err)};
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

}  // namespace

Status write_stdout(std::string_view text) { return write_fd(STDOUT_FILENO, text, "stdout"); }
Status write_stderr(std::string_view text) { return write_fd(STDERR_FILENO, text, "stderr"); }

Result<std::string> read_stdin(std::size_t most) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > most) {
      return Error{ErrorKind::too_large, "more than " + std::to_string(most) + " bytes"};
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// ---- Terminal ----------------------------------------------------------------------------

bool is_terminal(StandardStream stream) {
  const int fd = stream == StandardStream::input    ? STDIN_FILENO
                 : stream == StandardStream::output ? STDOUT_FILENO
                                                    : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

std::optional<TerminalSize> terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return std::nullopt;
  }
  return TerminalSize{ws.ws_col, ws.ws_row};
}

bool enable_terminal_escapes() { return is_terminal(StandardStream::output); }

struct KeyReader::State {
  std::optional<termios> saved;  // the terminal's settings, while changed
  bool ended = false;
};

KeyReader::KeyReader() : state_(std::make_unique<State>()) {
  termios t{};
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
  termios raw = t;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) state_->saved = t;
}

KeyReader::~KeyReader() {
  if (state_->saved) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &*state_->saved);
}

std::optional<char> KeyReader::read_key(int timeout_ms) {
  if (state_->ended) {
    (void)::poll(nullptr, 0, timeout_ms);
    return std::nullopt;
  }
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  char c = 0;
  const ssize_t n = ::read(STDIN_FILENO, &c, 1);
  if (n == 1) return c;
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) state_->ended = true;
  return std::nullopt;
}

// ---- Loopback TCP ------------------------------------------------------------------------

namespace {

// A failed or hung-up socket counts as ready: the call that follows reports it.
bool is_ready(const pollfd& p) { return (p.revents & (p.events | POLLERR | POLLHUP)) != 0; }

// Waits for `events` on `fd`: 1 ready (or failed/hung up, which the next call reports),
// 0 timed out, -1 failed or interrupted (errno set).
int wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, timeout_ms);
  if (rc <= 0) return rc;
  return is_ready(p) ? 1 : 0;
}

}  // namespace

bool is_ip_address(std::string_view text, IpFamily family) { return ip_text_is(text, family); }

Socket::~Socket() {
  if (handle_ != -1) ::close(to_fd(handle_));
}

Result<Socket> listen_tcp(const SocketAddress& addr, int backlog) {
  auto sa = to_sockaddr(addr);
  if (!sa) return Error{ErrorKind::invalid_argument, "invalid socket address " + addr.ip};
  Socket s(::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  if (::bind(to_fd(s.handle()), reinterpret_cast<sockaddr*>(&sa->storage), sa->len) != 0 ||
      ::listen(to_fd(s.handle()), backlog) != 0) {
    return os_error(errno);
  }
  return s;
}

Result<SocketAddress> local_address(const Socket& s) {
  sockaddr_storage st{};
  socklen_t len = sizeof st;
  if (::getsockname(to_fd(s.handle()), reinterpret_cast<sockaddr*>(&st), &len) != 0) {
    return os_error(errno);
  }
  auto a = from_sockaddr(st);
  if (!a) return os_error(EAFNOSUPPORT);
  return *a;
}

Result<bool> wait_readable(const Socket& s, int timeout_ms) {
  const int rc = wait_fd(to_fd(s.handle()), POLLIN, timeout_ms);
  if (rc < 0) return os_error(errno);
  return rc > 0;
}

Result<int> wait_any_readable(const std::vector<const Socket*>& sockets,
                              std::vector<bool>& readable, DirectoryWatch* watch, int timeout_ms) {
  readable.assign(sockets.size(), false);
  std::vector<pollfd> fds;
  fds.reserve(sockets.size() + 2);
  for (const Socket* s : sockets) fds.push_back(pollfd{to_fd(s->handle()), POLLIN, 0});
  const bool watching = watch != nullptr && watch->handle() != -1;
  if (watching) fds.push_back(pollfd{to_fd(watch->handle()), POLLIN, 0});
  const int interrupt = interrupt_pipe_of_this_thread();
  if (interrupt != -1) fds.push_back(pollfd{interrupt, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait = timeout_ms;
  for (;;) {
    int rc = ::poll(fds.data(), fds.size(), wait);
    if (rc < 0) return os_error(errno);
    if (rc == 0) return 0;
    int count = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      readable[i] = is_ready(fds[i]);
      count += readable[i] ? 1 : 0;
    }
    if (watching && fds[sockets.size()].revents != 0 && watch->take_change()) ++count;
    if (interrupt != -1 && fds.back().revents != 0) ++count;
    if (count > 0) return count;
    // Only notifications about other names: wait on for the time that is left.
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait = static_cast<int>(left.count());
    }
  }
}

Result<Socket> accept_connection(const Socket& listener, SocketAddress* peer) {
  int fd;
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  do {
    fd =
        ::accept4(to_fd(listener.handle()), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  if (peer) *peer = from_sockaddr(from).value_or(SocketAddress{});
  return Socket(fd);
}

Result<Socket> connect_tcp(const SocketAddress& addr, std::chrono::milliseconds timeout) {
  auto sa = to_sockaddr(addr);
  if (!sa) return Error{ErrorKind::invalid_argument, "invalid socket address " + addr.ip};
  Socket s(::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return os_error(errno);
  int fd = to_fd(s.handle());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa->storage), sa->len) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int rc = wait_fd(fd, POLLOUT, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc > 0) break;
      if (rc == 0) return os_error(ETIMEDOUT);
      if (errno != EINTR) return os_error(errno);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return s;
}

namespace {

// "0100007F:C350" as /proc/net/tcp prints 127.0.0.1:50000 (address in memory order).
std::string proc_net_v4(const sockaddr_in& a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return buf;
}

std::string proc_net_v6(const sockaddr_in6& a) {
  std::string out;
  char buf[16];
  for (int i = 0; i < 4; ++i) {
    uint32_t word;
    ::memcpy(&word, a.sin6_addr.s6_addr + 4 * i, 4);
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(word));
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", static_cast<unsigned>(ntohs(a.sin6_port)));
  return out + buf;
}

std::string proc_net_text(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return proc_net_v4(*reinterpret_cast<const sockaddr_in*>(&s));
  return proc_net_v6(*reinterpret_cast<const sockaddr_in6*>(&s));
}

struct SocketOwner {
  uid_t uid = 0;
  unsigned long inode = 0;  // 0 once its process has closed it
};

// The owner of the socket whose local end is `local` and remote end is `remote`, from the
// kernel's socket table. Outer nullopt: no such socket.
std::optional<SocketOwner> socket_owner(const char* table, const std::string& local,
                                        const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, loc, rem, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (loc == local && rem == remote) return SocketOwner{static_cast<uid_t>(uid), inode};
  }
  return std::nullopt;
}

// Asks the kernel for the one socket with this exact pair of ends (sock_diag), which costs the
// same however many sockets the system has; the table in /proc/net grows with every connection
// in TIME_WAIT. Outer nullopt: the query could not be made; inner nullopt: no such socket.
std::optional<std::optional<SocketOwner>> diag_socket_owner(const sockaddr_storage& local,
                                                            const sockaddr_storage& remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    msg.req.id.idiag_sport = l.sin_port;
    msg.req.id.idiag_dport = r.sin_port;
    ::memcpy(msg.req.id.idiag_src, &l.sin_addr, 4);
    ::memcpy(msg.req.id.idiag_dst, &r.sin_addr, 4);
  } else {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    msg.req.id.idiag_sport = l.sin6_port;
    msg.req.id.idiag_dport = r.sin6_port;
    ::memcpy(msg.req.id.idiag_src, &l.sin6_addr, 16);
    ::memcpy(msg.req.id.idiag_dst, &r.sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<std::optional<SocketOwner>> result;
  alignas(nlmsghdr) char buf[8192];
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    // The kernel answers while handling the request, so the reply is already queued.
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == -ENOENT) result.emplace(std::nullopt);
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        result.emplace(SocketOwner{static_cast<uid_t>(m->idiag_uid), m->idiag_inode});
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

PeerOwner owner_of(std::optional<uid_t> uid) {
  if (!uid) return PeerOwner::unknown;
  return *uid == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
}

// The open socket whose own ends are `local` and `remote` (remote all zero: a listening socket),
// asking sock_diag first and the /proc/net table when it cannot be asked; nullopt when there is
// none, or its process has closed it.
std::optional<SocketOwner> open_socket(const sockaddr_storage& local,
                                       const sockaddr_storage& remote) {
  std::optional<SocketOwner> found;
  if (auto diag = diag_socket_owner(local, remote)) {
    found = *diag;
  } else {
    const char* table = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    found = socket_owner(table, proc_net_text(local), proc_net_text(remote));
  }
  if (!found || found->inode == 0) return std::nullopt;
  return found;
}

std::optional<uid_t> owner_of_socket(const sockaddr_storage& local,
                                     const sockaddr_storage& remote) {
  if (auto found = open_socket(local, remote)) return found->uid;
  return std::nullopt;
}

// The listening socket that the connected socket `fd` reached.
std::optional<SocketOwner> listening_socket_of(int fd) {
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return std::nullopt;
  // The listening socket, alive for as long as its perch listens; the connection's own socket
  // on that side may still wait in the accept queue, owned by no one yet.
  sockaddr_storage any{};
  any.ss_family = peer.ss_family;
  return open_socket(peer, any);
}

}  // namespace

PeerOwner peer_owner(const Socket& s) {
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  int fd = to_fd(s.handle());
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      peer.ss_family != local.ss_family) {
    return PeerOwner::unknown;
  }
  // The peer's own socket: its local end is our remote end.
  return owner_of(owner_of_socket(peer, local));
}

PeerOwner listener_owner(const Socket& s) {
  const std::optional<SocketOwner> listening = listening_socket_of(to_fd(s.handle()));
  return owner_of(listening ? std::optional<uid_t>(listening->uid) : std::nullopt);
}

namespace {

// Whether process `pid` holds the socket `inode`, from the sockets among its open files.
std::optional<bool> process_holds_socket(uint32_t pid, uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) {
    // No such process, unless there is no /proc to ask; else another user's, most likely.
    if (errno == ENOENT && ::access("/proc/self/fd", F_OK) == 0) return false;
    return std::nullopt;
  }
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool held = false;
  char target[64];
  while (!held) {
    const dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    held = n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted;
  }
  ::closedir(fds);
  return held;
}

}  // namespace

ListenerHolder listener_holder(const Socket& s, uint32_t pid) {
  const std::optional<SocketOwner> listening = listening_socket_of(to_fd(s.handle()));
  if (!listening) return {};
  return {process_holds_socket(pid, listening->inode), owner_of(listening->uid)};
}

bool set_abortive_close(const Socket& s, bool abortive) {
  linger l{abortive ? 1 : 0, 0};
  return ::setsockopt(to_fd(s.handle()), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

bool shutdown_send(const Socket& s) { return ::shutdown(to_fd(s.handle()), SHUT_WR) == 0; }

bool peer_reset(const Socket& s) {
  // A read cannot tell: once the peer's end of stream has arrived, reads return 0 even after a
  // reset. The connection's state can: a reset closes it (POLLHUP) and leaves an error pending
  // (POLLERR) until someone reads it, which nothing here does.
  pollfd p{to_fd(s.handle()), POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

namespace {

// One transfer once `s` is ready for `events`. The transfer itself never blocks (a blocking
// send of a large buffer would wait until all of it is queued, past any time-out); a readiness
// that vanished before it reads as interrupted (the caller retries).
template <typename Transfer>
IoResult transfer_when_ready(const Socket& s, short events, int timeout_ms, Transfer transfer) {
  int fd = to_fd(s.handle());
  int ready = wait_fd(fd, events, timeout_ms);
  if (ready == 0) return os_error(ETIMEDOUT);
  if (ready < 0) return os_error(errno);  // EINTR: interrupted
  ssize_t n = transfer(fd);
  if (n < 0) {
    const int err = errno;
    // The readiness vanished before the transfer: the caller retries.
    if (err == EAGAIN || err == EWOULDBLOCK)
      return Error{ErrorKind::interrupted, os_error_text(err)};
    return os_error(err);
  }
  return static_cast<std::size_t>(n);
}

}  // namespace

IoResult socket_send(const Socket& s, const char* data, std::size_t size, int timeout_ms) {
  return transfer_when_ready(s, POLLOUT, timeout_ms, [&](int fd) {
    return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

IoResult socket_recv(const Socket& s, char* data, std::size_t size, int timeout_ms) {
  return transfer_when_ready(s, POLLIN, timeout_ms,
                             [&](int fd) { return ::recv(fd, data, size, MSG_DONTWAIT); });
}

// ---- Local sockets -----------------------------------------------------------------------

namespace {

// The address of a Unix domain socket at `path`. A path too long for sun_path is reached
// through its directory, held open while the address is in use, as /proc/self/fd/<n>/<name>.
class UnixAddress {
 public:
  UnixAddress() = default;
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;
  ~UnixAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  // False with errno set when the path cannot be put in an address.
  bool set(const fs::path& path) {
    std::string text = path.native();
    if (text.size() >= sizeof addr_.sun_path) {
      dir_fd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return false;
      text = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().native();
      if (text.size() >= sizeof addr_.sun_path) {
        errno = ENAMETOOLONG;
        return false;
      }
    }
    addr_.sun_family = AF_UNIX;
    ::memcpy(addr_.sun_path, text.c_str(), text.size() + 1);
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t len() const { return len_; }

 private:
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int dir_fd_ = -1;
};

}  // namespace

Result<Socket> listen_local(const fs::path& path, int backlog) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Error{ErrorKind::unsafe_path, path_text(path) + " is a symbolic link"};
    }
    if (!S_ISSOCK(st.st_mode)) {
      return Error{ErrorKind::already_exists, path_text(path) + " is not a socket"};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
  }
  UnixAddress addr;
  if (!addr.set(path)) return os_error(errno);
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  if (::bind(to_fd(s.handle()), addr.get(), addr.len()) != 0 ||
      ::listen(to_fd(s.handle()), backlog) != 0) {
    return os_error(errno);
  }
  return s;
}

Result<Socket> connect_local(const fs::path& path, std::chrono::milliseconds timeout) {
  UnixAddress addr;
  if (!addr.set(path)) return os_error(errno);
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return os_error(errno);
  const int fd = to_fd(s.handle());
  // A connect to a listener whose backlog is full waits for room, at most this long.
  const auto ms = std::max<int64_t>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
  int rc;
  do {
    rc = ::connect(fd, addr.get(), addr.len());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error(errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno);
  timeval none{};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return s;
}

std::optional<LocalSocketStamp> local_socket_stamp(const fs::path& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return LocalSocketStamp{{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                          0};
}

std::optional<PeerCredentials> peer_credentials(const Socket& s) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(to_fd(s.handle()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof cred || cred.pid <= 0) {
    return std::nullopt;
  }
  return PeerCredentials{static_cast<uint32_t>(cred.pid), static_cast<uint32_t>(cred.uid),
                         cred.uid == ::geteuid()};
}

}  // namespace kiv
