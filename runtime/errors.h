#pragma once
// The error kinds of the client and the host, each with the display form the product shows.
//
// Client operations fail by throwing one of these. Screens catch at the top of an action and
// show `displayForm()` (also what `what()` returns). Classifiers decide by kind first (a
// TimeoutError is a time-out whatever its text) and by text only where the kind is not known.
//
// No error message may carry a secret (ID or refresh token, private or pre-shared key): the
// display form ends up on screen and on standard error.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/value.h"

namespace brem {

// Base of every error the product raises on purpose.
class Error : public std::exception {
 public:
  explicit Error(std::string displayForm) : display_(std::move(displayForm)) {}
  [[nodiscard]] const char* what() const noexcept override { return display_.c_str(); }
  [[nodiscard]] const std::string& displayForm() const { return display_; }

 private:
  std::string display_;
};

// The client's own failures. Display form: "Bad state: " followed by the message.
class StateError : public Error {
 public:
  explicit StateError(std::string message) : Error("Bad state: " + message), message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A service answered outside 200-299. The message is the operation's prefix (for example
// "Regions failed: "), the decimal status, one space and the body exactly as received, and the
// error is a state error like the client's own, so it shows as "Bad state: Regions failed: 401 …".
class HttpStatusError : public StateError {
 public:
  HttpStatusError(std::string prefix, int status, std::string body)
      : StateError(prefix + std::to_string(status) + " " + body), status_(status), body_(std::move(body)) {}
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// An awaited operation exceeded its time limit. Recognised by type, never by text.
class TimeoutError : public Error {
 public:
  explicit TimeoutError(std::string what) : Error("TimeoutException: " + what) {}
};

// A network-level failure below HTTP: refused connection, failed name lookup, reset, TLS
// failure. The display form contains "SocketException" because that is the word the product's
// message classifiers have always looked for; code should test the type.
class NetworkError : public Error {
 public:
  explicit NetworkError(std::string detail) : Error("SocketException: " + detail) {}
};

// Malformed input: bad base64, JSON that is not what was expected, a truncated message.
class FormatError : public Error {
 public:
  explicit FormatError(std::string message) : Error("FormatException: " + message) {}
};

// An argument that a primitive cannot work with, such as a key of the wrong length.
class ArgumentError : public Error {
 public:
  explicit ArgumentError(std::string message) : Error("Invalid argument(s): " + message) {}
};

// A value of an unexpected type where a particular one is required (a JSON field, a setting).
class TypeError : public Error {
 public:
  explicit TypeError(std::string message) : Error("TypeError: " + message) {}
};

// A result that can never come: the producer that owed it was destroyed first (its completer
// dropped, or the task computing it ended with the object that owned it).
class BrokenPromiseError : public Error {
 public:
  BrokenPromiseError() : Error("Bad state: the operation ended before it produced a result") {}
};

// An error reply on a method channel: a string code, an optional message and optional details.
class ChannelError : public Error {
 public:
  ChannelError(std::string code, std::optional<std::string> message, Value details = {})
      : Error(makeDisplay(code, message, details)),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] const std::optional<std::string>& message() const { return message_; }
  [[nodiscard]] const Value& details() const { return details_; }

 private:
  static std::string makeDisplay(const std::string& code, const std::optional<std::string>& message,
                                 const Value& details) {
    return "PlatformException(" + code + ", " + message.value_or("null") + ", " +
           details.toDebugString() + ")";
  }
  std::string code_;
  std::optional<std::string> message_;
  Value details_;
};

// The display form of any caught exception: ours as above, anything else by what().
std::string displayFormOf(const std::exception_ptr& error);

}  // namespace brem
