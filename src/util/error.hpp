// Errors as values: a text, and the cause it wraps (Go's %w), so a caller can
// still ask what lies underneath a wrapped error.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvarin::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string kind = {})
      : text_(std::move(text)), kind_(std::move(kind)) {}

  // The whole text, the cause's text included where the format put it.
  const std::string& text() const { return text_; }
  // A short machine tag ("timeout", "pkcs11", ...) for callers and tests.
  const std::string& kind() const { return kind_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause in its chain carries the tag.
  bool is(std::string_view kind) const;
  // The first error in the chain (this one included) with the tag, or null.
  const Error* find(std::string_view kind) const;

  Error withCause(Error cause) &&;

 private:
  std::string text_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

// A new error from a fmt format.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A new error whose text is formatted (normally with cause.text() among the
// arguments) and which keeps `cause` reachable.
template <class... Args>
Error wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...)).withCause(std::move(cause));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error&& takeError() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error&& takeError() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

}  // namespace kelvarin::util

template <>
struct fmt::formatter<kelvarin::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kelvarin::util::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
