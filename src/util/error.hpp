// Errors as values: a text, and the cause it wraps (Go's %w), so a caller can
// still ask what lies underneath a wrapped error.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvarin::util {

// What went wrong, in the terms a user (and auto mode) acts on. Set where
// the error is made, by the layer that knows what happened; every wrapper
// keeps it (an error given none takes its cause's), so the outermost error
// tells it without anyone reading another layer's text.
enum class Fault : std::uint8_t {
  None,
  // The transport: no connection (name not resolved, nothing listening),
  // no answer in time, a server certificate not trusted, an exchange that
  // broke off otherwise (handshake, connection reset, nothing sent back),
  // an answer cut short.
  Unreachable,
  Timeout,
  Untrusted,
  NoAnswer,
  Cut,
  // The server ended the TLS handshake with an alert of its own ("unknown
  // ca", "bad certificate", "handshake failure") after it had asked for the
  // client certificate: it refused that certificate. An answer, and a final
  // one: asking again gets the same.
  TlsRefused,
  // The server ended the handshake with an alert before it asked for any
  // certificate ("protocol version", "handshake failure"): it does not speak
  // TLS as this client offers it (SPV's client speaks TLS 1.2 only). Nothing
  // is known of the certificate; a transport failure, which may pass when
  // the server is set right.
  TlsUnspoken,
  // An answer larger than this program takes (net/limits.hpp): what the
  // server sent, not a lost answer; asking again gets the same.
  TooLarge,
  // The exchange was given up because the run was asked to stop.
  Stopped,
  // HTTP statuses: the client certificate not let through (302, 401, 403),
  // the server failing (5xx), any other unexpected one.
  CertRefused,
  ServerError,
  HttpStatus,
  // SPV's answers: an HTML page where JSON or a message was due, SPV's own
  // error, and SPV's error that the certificate has no rights for the CIF.
  NotJson,
  AnafError,
  AnafNoRights,
  // The token: not a PKCS#11 module, no token in it (or not in its slot),
  // a PIN refused (and what the token says after it), a PIN left untried
  // (locked, or its final try not confirmed), a module that did not answer.
  NoModule,
  NoToken,
  TokenAbsent,
  PinRefused,
  PinRefusedLow,
  PinRefusedFinalTry,
  PinRefusedLocked,
  PinLocked,
  PinFinalTry,
  TokenHung,
  // A session's opening: every certificate refused by SPV, or no answer
  // from SPV for some certificate (so nothing is known of its enrolment),
  // or no answer for any (no certificate got through at all).
  NotEnrolled,
  ServiceUnanswered,
  NoneAnswered,
  // The message store could not keep a message.
  Store,
  // The ingest endpoint refused an upload: the API key (401, 403), or
  // another status.
  IngestKeyRefused,
  IngestRefused,
};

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
  // What went wrong, as set where the error was made (see Fault).
  Fault fault() const { return fault_; }

  // True when this error or any cause in its chain carries the tag.
  bool is(std::string_view kind) const;
  // The first error in the chain (this one included) with the tag, or null.
  const Error* find(std::string_view kind) const;

  // Keeps `cause` reachable; an error without a fault of its own takes the
  // cause's.
  Error withCause(Error cause) &&;
  Error withFault(Fault fault) && {
    fault_ = fault;
    return std::move(*this);
  }

 private:
  std::string text_;
  std::string kind_;
  Fault fault_ = Fault::None;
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
