// Failure forms shared by every module.
//
// An operation that "stops the calling thread" throws ThreadStop whose message is a fixed text,
// ": " and the cause. An operation that returns its error hands back a Result carrying an Error
// (what kind of failure it was, and the text users read). Best-effort operations are noexcept and
// report nothing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv {

// What went wrong, as far as a caller may act on it. The source's own number (errno, a Windows
// or SQLite code) stays with the source: each maps its codes to a kind in one place.
enum class ErrorKind {
  other,             // none of the below (a library's own failure, a broken promise)
  not_found,         // a file, directory, program or database that is not there
  already_exists,    // an entry or a row that is already there
  permission,        // refused by the system's access rules
  busy,              // held by someone else for now (a lock, a database); may work later
  timed_out,         // the wait for it ran out
  interrupted,       // cut short before anything happened (a signal); the caller may retry
  invalid_argument,  // a request that can never succeed as asked (a bad id, bad SQL)
  invalid_data,      // what was read is malformed
  too_large,         // beyond a limit
  unsafe_path,       // a link, or a directory others may change, refused
  io,                // the system failed the operation for another reason
};

// A failure: its kind and its text.
struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
};

// Thrown by operations whose failure stops the calling thread.
class ThreadStop : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ThreadStop with "<what>: <cause>".
[[noreturn]] inline void stop_thread(std::string_view what, std::string_view cause) {
  std::string text(what);
  text += ": ";
  text += cause;
  throw ThreadStop(text);
}

// Either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

  // The value, or `fallback` on an error.
  T value_or(T fallback) const& { return ok() ? value() : fallback; }

 private:
  std::variant<T, Error> v_;
};

// The value of a successful Status.
struct Ok {};
using Status = Result<Ok>;

}  // namespace kiv
