// The platform seam: what the C++ standard library does not offer.
//
// This header includes no system header. Each operating system has one implementation file
// (platform_posix.cpp, platform_win32.cpp), chosen by CMake. Modules call the operating system
// only through these functions. Texts are UTF-8; paths are std::filesystem paths. Every
// function may be called from any thread unless its comment says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kiv {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// ---- Process identity and environment ----------------------------------------------------

// Id of the running process.
uint32_t current_pid();

// Value of an environment variable, or nullopt when unset. The value is returned as read: a
// value that is not valid Unicode comes back as bytes that is_valid_utf8 rejects.
std::optional<std::string> get_env(const std::string& name);

// The value of an environment variable when it is set and valid UTF-8; nullopt otherwise.
// Reads the environment afresh on every call.
std::optional<std::string> env_text(const std::string& name);

// Same as env_text, but the empty value also counts as unset.
std::optional<std::string> env_text_nonempty(const std::string& name);

// Sets an environment variable for this process. Returns false when the system refuses.
bool set_env(const std::string& name, const std::string& value);

// Removes an environment variable from this process. True when it is gone (or was never set).
bool unset_env(const std::string& name);

// Every variable of the environment, in the order the platform lists them.
EnvPairs list_env();

// The program's arguments argv[0..argc-1] as UTF-8 (Windows hands main its arguments in the
// ANSI code page; there they are read afresh from the wide command line). An argument that is
// not valid Unicode comes back as bytes that is_valid_utf8 rejects.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the C and C++ standard streams pass bytes unchanged ("\n" stays "\n": binary mode on
// Windows), and a write to a pipe whose reader has gone fail with an error instead of ending the
// process (SIGPIPE ignored on POSIX). For a program's entry.
void prepare_standard_streams();

// The operating system's directory for temporary files.
std::filesystem::path temp_dir();

// Full path of the running executable, or nullopt when it cannot be read.
std::optional<std::filesystem::path> current_exe_path();

// File name of the installed messenger executable ("rook", or "rook.exe" on Windows).
const char* messenger_exe_name();

// True on Windows builds, where the home directory and the host's profile follow the Windows
// variables alone.
bool is_windows();

// The machine's host name as the system reports it, or nullopt when it cannot be read.
std::optional<std::string> host_name();

// ---- Processes ---------------------------------------------------------------------------

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  // The executable's file name, never shortened (on Linux the kernel's 15-byte process name
  // only when the executable link cannot be read); invalid text replaced by U+FFFD.
  std::string exe_name;
};

// Every process of the system, or nullopt when the table cannot be read.
std::optional<std::vector<ProcessEntry>> process_snapshot();

// The process `pid` and its ancestors, nearest first: `pid`'s own entry, its parent's, and so on
// until a process without a parent (PID 1 on POSIX), one that cannot be read, or `max`
// entries. Empty when `pid` cannot be read. Reads only those processes (on POSIX), or one
// snapshot of the table (on Windows).
std::vector<ProcessEntry> process_lineage(uint32_t pid, std::size_t max);

// True when `pid` names a process that exists (on POSIX also one we may not signal; on
// Windows one that can be opened for a query, as is_process_alive defines it).
bool process_exists(uint32_t pid);

// When process `pid` started, in Unix milliseconds; nullopt when the system does not say (no
// such process, or one we may not ask about).
std::optional<int64_t> process_start_ms(uint32_t pid);

// Starts `exe` with `args` (argv[1..]) as a child sharing our standard input, output and error
// and no other handle, with `env` as its whole environment (ours when `env` is empty), waits
// for it and returns its exit code. A child ended by a signal yields 128 + the signal number.
// A start failure returns an Error whose message is the platform's text for it.
Result<int> spawn_and_wait_child(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args, const EnvPairs& env);

// Installs the console interrupt hook (SIGINT, SIGTERM and SIGHUP on POSIX; the console control
// handler on Windows): an interrupt stores true into `flag`, which the hook keeps for the life of
// the process, and ends every wait_any_readable of the calling thread at once from then on, so
// the loop that owns the flag reads it however long it meant to wait. Only the first call in a
// process installs; later calls return false.
bool install_interrupt_hook(std::shared_ptr<std::atomic<bool>> flag);

// Loads the shared library `name` (searched as the system's loader searches) for the rest of
// the process and returns its handle, or an Error with the loader's reason. Any thread.
Result<void*> load_library(const std::string& name);

// The address of `symbol` in a library from load_library, or nullptr when it has none.
void* library_symbol(void* library, const char* symbol);

// From now on every allocation of at least `bytes` is a mapping of its own, given back to the
// system when freed (glibc otherwise raises that bound after each large free and keeps later
// large blocks on its heaps, where the process holds on to them). Nothing where the allocator
// already does so (Windows). For a process that handles large messages; call it before other
// threads start.
void return_large_allocations(std::size_t bytes);

// ---- Files -------------------------------------------------------------------------------

// Creates `dir` and its missing parents; directories created here are private to the user
// (0700 on POSIX). An existing directory is no error; existing ones are left as they are. An
// Error carries the system's text for the directory that could not be made.
Status create_private_directories(const std::filesystem::path& dir);

// Who else may change what a directory holds (links followed).
enum class DirAccess {
  private_to_user,  // owned by this user (or the administrator) and writable by no one else
  other_owner,      // owned by another user
  shared_writable,  // writable by group or others
};

// The access of `dir`; private_to_user too when it cannot be examined (a missing directory is
// reported by whoever creates it). On Windows always private_to_user: what we create lives in
// the user's profile and inherits its protection.
DirAccess directory_access(const std::filesystem::path& dir);

// The permission bits of `file` (links followed) when its group or others have any access to
// it, as ssh asks of a key file; nullopt when it is the user's alone or cannot be examined (a
// missing file is reported by whoever reads it). On Windows always nullopt: nothing there can be
// told from mode bits, and files in the user's profile inherit its protection.
std::optional<uint32_t> file_mode_open_to_others(const std::filesystem::path& file);

// Writes `content` as the whole of `file`, creating it when missing and emptying it first
// otherwise. The file ends up readable and writable by the user alone (0600 on POSIX whatever
// the umask; on Windows it inherits the directory's protection, as directories do). A link at
// `file` itself (on Windows any reparse point) is never followed, and nothing but a regular
// file is written: the error then names the path. Other errors carry the system's text.
Status write_private_file(const std::filesystem::path& file, std::string_view content);

// Creates `file` empty and private to the user (as write_private_file) when nothing stands at
// its name; an existing entry of any kind is left as it is. True when this call created it.
bool create_private_file(const std::filesystem::path& file) noexcept;

// Opens `file` and asks the system to flush it to stable storage. Best effort.
void flush_to_disk(const std::filesystem::path& file) noexcept;

// The canonical final path of an existing file (links resolved; on Windows the extended-length
// form that GetFinalPathNameByHandleW gives), or nullopt.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& p);

// Which file a path names: its device (volume) and its number on it. Two paths with equal
// identities name the same file; a file removed and created again gets a new identity while
// anything still holds the old one open.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `p` (links followed), or nullopt when there is none or it cannot
// be read. Never throws.
std::optional<FileIdentity> file_identity(const std::filesystem::path& p) noexcept;

// An exclusive advisory lock on a lock file, held until destruction (a default one holds
// nothing). Movable, not copyable.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      FileLock dropped(std::move(*this));
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;
};

// Creates `lock_file` when missing and waits until this caller holds it exclusively (across
// threads and processes), at most `wait` when given. Errors: busy, "could not take the lock
// <path>" (with a wait, " within N ms; another writer holds it"), when another holder kept it or
// it cannot be locked; unsafe_path when a link stands at the name (never followed); else "cannot
// open <path>: " and the system's text.
Result<FileLock> lock_file(const std::filesystem::path& lock_file,
                           std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Watches a few names in a few directories: creating, removing, renaming or writing one of them
// counts as a change. Where the system offers no notification, or grants no more of them, add()
// fails and waits simply run to their time-out. On Linux a watch holds an inotify instance while
// the system grants one (128 per user by default) and otherwise watches each directory with a
// directory notification, a signal directed at the thread that added it: that thread must be the
// one that waits and takes the changes, holds no other such watch at the same time, and keeps the
// signal blocked for the rest of its life.
// inotify tells at once of a watched directory removed or moved away. The other forms follow the
// directory they opened: one moved away or removed is found lost when its files change or go,
// or at the next change or look (a loop's guard look at the latest).
// Movable, not copyable; one thread at a time.
class DirectoryWatch {
 public:
  DirectoryWatch();
  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Watches `names` (file names, no separators) in the directory `dir`. False when it cannot be
  // watched: not a directory, or no notification granted. With `every_write`, each write counts
  // even while its writer keeps the file open (without it a system may tell of a write only once
  // the writer closes the file).
  bool add(const std::filesystem::path& dir, std::vector<std::string> names,
           bool every_write = false);

  // Forgets every directory, keeping what the system granted for the next add().
  void clear() noexcept;

  // False once a watched directory was removed or replaced, until clear(): changes below its
  // name go unseen from then on.
  bool intact() const noexcept;

  // True when a watched name changed (or a directory was lost) since the last call; reads every
  // pending notification. Never waits.
  bool take_change() noexcept;

  // The handle a wait can include (-1 when nothing is watched).
  std::intptr_t handle() const;

 private:
  struct State;  // each system's own: the notification handle and what it watches
  std::unique_ptr<State> state_;
};

// ---- Clocks and local time ---------------------------------------------------------------

struct LocalTime {
  std::tm fields{};          // local calendar fields
  long utc_offset_secs = 0;  // east of UTC positive, in force at that instant
};

// The local time of `epoch_secs` by the machine's time zone rules as they stand now (a TZ set
// inside the process counts from the next call), or nullopt when the system cannot convert it.
std::optional<LocalTime> local_time(int64_t epoch_secs);

// ---- Standard streams --------------------------------------------------------------------

// Writes `text` to standard output (or error) with one write, so lines of different threads
// never interleave; fails with "failed printing to stdout: " (or "stderr: ") and the system's
// reason, most likely a reader that has gone. The only writers of the two streams. Any thread.
Status write_stdout(std::string_view text);
Status write_stderr(std::string_view text);

// Reads standard input to its end as bytes, unchanged (no line-end or end-of-file character
// translation). Fails with the system's reason, or with ErrorKind::too_large once more than
// `most` bytes came (the rest is not read). Any one thread.
Result<std::string> read_stdin(std::size_t most);

// ---- Terminal ----------------------------------------------------------------------------

enum class StandardStream { input, output, error };

// True when the stream is a terminal (on Windows, a console).
bool is_terminal(StandardStream stream);

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// The size in character cells of the terminal on standard output, or nullopt when it is none.
std::optional<TerminalSize> terminal_size();

// Makes the terminal on standard output act on ANSI escape sequences (a Windows console must be
// asked to). True when it does.
bool enable_terminal_escapes();

// Keys from standard input, as they are pressed. While it lives, a terminal on standard input
// hands over each key at once and without echo (interrupt keys keep working); destruction puts
// the terminal back as it was. Input that is not a terminal is read as it comes. One at a time
// per process, used by the thread that made it.
class KeyReader {
 public:
  KeyReader();
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Waits up to `timeout_ms` for a key and returns its first byte; nullopt when none came in
  // time, when a signal cut the wait short, or once the input has ended (then it only waits).
  std::optional<char> read_key(int timeout_ms);

 private:
  struct State;  // each system's own: the input handle and the terminal's settings before
  std::unique_ptr<State> state_;
};

// ---- Loopback TCP ------------------------------------------------------------------------

// An IP address in text (IPv6 without brackets) and a port.
struct SocketAddress {
  std::string ip;
  uint16_t port = 0;
};

enum class IpFamily { v4, v6 };

// True when `text` is an address of `family` in plain form: IPv4 as four decimal octets without
// leading zeros, IPv6 without brackets or zone index. Thread-safe.
bool is_ip_address(std::string_view text, IpFamily family);

// A TCP socket. Movable, not copyable; closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Socket dropped(std::move(*this));
      handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return handle_ != -1; }
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// Binds a blocking TCP socket to `addr` and listens with `backlog`.
Result<Socket> listen_tcp(const SocketAddress& addr, int backlog);

// The local address a socket is bound to.
Result<SocketAddress> local_address(const Socket& s);

// Waits up to `timeout_ms` (a negative timeout waits without bound) until a receive or accept
// on `s` would not wait: true when a connection is pending, bytes or the end of the stream have
// arrived, or the connection failed or was reset (that call then reports it); false timed out.
// An Error when the wait itself failed; of kind interrupted when a signal cut it short.
Result<bool> wait_readable(const Socket& s, int timeout_ms);

// Waits as wait_readable, on all of `sockets` at once and on `watch` (may be null): returns as
// soon as one socket is readable or the watch saw a change, or `timeout_ms` passed. `readable`
// gets one flag per socket. Returns the number of readable sockets plus one for a change (0 on
// time-out), or an Error as wait_readable. On the thread that installed the interrupt hook, an
// interrupt counts as a change.
Result<int> wait_any_readable(const std::vector<const Socket*>& sockets,
                              std::vector<bool>& readable, DirectoryWatch* watch, int timeout_ms);

// Accepts one pending connection (blocking); `peer` (may be null) receives the address it came
// from.
Result<Socket> accept_connection(const Socket& listener, SocketAddress* peer = nullptr);

// Connects to `addr`, waiting at most `timeout`; the socket returned is blocking.
Result<Socket> connect_tcp(const SocketAddress& addr, std::chrono::milliseconds timeout);

// Whose process holds the other end of a connection, as far as the system can tell.
enum class PeerOwner {
  same_user,   // a process of the user running this one
  other_user,  // positively another user's
  unknown,     // cannot be attributed (for example a sender that has already closed its end)
};

// The owner of the peer of the accepted connection `s`.
PeerOwner peer_owner(const Socket& s);

// The owner of the listening socket that the connected socket `s` reached.
PeerOwner listener_owner(const Socket& s);

// Who holds the listening socket that the connected socket `s` reached, from one look-up of
// the system's tables (slow under wine, so a sender asks once).
struct ListenerHolder {
  // Whether process `pid` holds it (false too when there is no such process); nullopt when the
  // system cannot tell, as for another user's process.
  std::optional<bool> held_by_pid;
  PeerOwner owner = PeerOwner::unknown;  // as listener_owner tells it
};
ListenerHolder listener_holder(const Socket& s, uint32_t pid);

// With `abortive` set, closing `s` resets the connection (linger zero) instead of ending it in
// order, so a peer can tell "dropped unread" from "taken"; cleared, closing is orderly again.
bool set_abortive_close(const Socket& s, bool abortive);

// Ends the sending direction of `s`: the peer reads the end of the stream; receiving goes on.
bool shutdown_send(const Socket& s);

// True when the peer of the connection `s` has reset it: a sender that gave up waiting takes
// back what it wrote that way (set_abortive_close, then closing), even after a complete frame
// and its end of stream. On a local connection (below) too, where a Unix domain socket tells a
// peer that closed its end entirely from one that only ended its sending direction. Never waits,
// consumes nothing; false while our own end has not been shut down and no reset has come.
bool peer_reset(const Socket& s);

// What one transfer moved: the number of bytes (0 on a receive: the end of the stream), or an
// Error: timed_out, interrupted (nothing moved; the caller may retry), any other kind a failure
// of the connection.
using IoResult = Result<std::size_t>;

// One send or receive on a blocking socket, waiting at most `timeout_ms` for it to become
// ready (a negative timeout waits without bound); the transfer itself never blocks, so it may
// move fewer bytes than asked. Readiness that vanishes before the transfer reads as interrupted.
IoResult socket_send(const Socket& s, const char* data, std::size_t size, int timeout_ms);
IoResult socket_recv(const Socket& s, char* data, std::size_t size, int timeout_ms);

// ---- Local sockets -----------------------------------------------------------------------

// A local socket is a stream socket named by a path, which only processes of this machine
// reach and whose every peer the system names: a Unix domain socket (on Windows AF_UNIX where
// the system has it); where it has not (wine among them) or the path is too long for it, a
// loopback TCP socket whose port the file at the path holds, its peers named by the TCP table.
// The path should lie in a directory private to the user. Sockets are those of the section
// above: the waits, transfers, peer_reset and shutdown_send apply alike.

// Listens on a blocking local socket at `path` with `backlog`, replacing a socket (or port
// file) that a listener which is gone left there; anything else at the path is refused
// (already_exists), and so is a link (unsafe_path).
Result<Socket> listen_local(const std::filesystem::path& path, int backlog);

// Connects to the local socket at `path`, waiting at most `timeout`. not_found when nothing is
// there, another kind when nothing listens there any more.
Result<Socket> connect_local(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// The other end of a local connection as the system names it: for an accepted connection the
// process that connected (as it was when it connected, so also after it closed), for a
// connected one the process that listens.
struct PeerCredentials {
  uint32_t pid = 0;
  std::optional<uint32_t> uid;  // where the system has user ids
  bool same_user = false;       // the user running this process
};

// The credentials of the peer of local connection `s`, or nullopt when the system cannot tell.
std::optional<PeerCredentials> peer_credentials(const Socket& s);

// What stands at a local socket's path, enough to tell the socket a listener bound there from
// one bound there since (the file number alone may be handed out again). Nullopt when nothing
// readable is there.
struct LocalSocketStamp {
  FileIdentity identity;
  int64_t made_ns = 0;  // when it was made, where the system says
  uint32_t port = 0;    // a port file's port
  friend bool operator==(const LocalSocketStamp&, const LocalSocketStamp&) = default;
};
std::optional<LocalSocketStamp> local_socket_stamp(const std::filesystem::path& path) noexcept;

}  // namespace kiv
