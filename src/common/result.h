// Failure forms shared by every module.
//
// An operation that "stops the calling thread" throws ThreadStop whose message is a fixed text,
// ": " and the cause. An operation that returns its error hands back a Result carrying an Error
// (the source's code and its standard text). Best-effort operations are noexcept and report
// nothing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kiv {

// The source's own code (SQLite result code, errno, Windows error) and its text.
struct Error {
  int code = 0;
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

 private:
  std::variant<T, Error> v_;
};

// The value of a successful Status.
struct Ok {};
using Status = Result<Ok>;

}  // namespace kiv
