#pragma once
// The wire format between the host and brem-tunneld, kept as plain as WireGuard's UAPI.
//
// A message is `key=value` lines ended by a line feed; an empty line ends the message. Keys
// are 1-64 characters of letters, digits and "_"; a value is any UTF-8 text without line feed
// or NUL. A key may repeat where noted (a text travels as one line per key). Lines are at most
// kMaximumLineLength bytes and a message at most kMaximumMessageSize bytes; a reader that sees
// more gives up on the connection (ProtocolError), as it cannot tell where the next message
// starts.
//
// A request's first line names its operation:
//   version=1                    answer: protocol_version (2)
//   start=1                      UID, BREMModeSignature, WgQuickConfig (one key per line of the
//                                text), TransportTcpEndpoint, TransportTcpLocalUdpPort — the
//                                provider configuration keys; KillSwitch=0|1 (absent: 0) and
//                                KillSwitchAllow=<proto>:<address>:<port> (repeats, at most
//                                kMaximumKillSwitchAllowances): endpoints the kill switch lets
//                                through besides the tunnel's own (the VPN service's API).
//                                answer: attempt_id, interface, engine, seq (also on refusal)
//   stop=1                       also lifts the kill switch: a stop is the user's disconnect;
//                                keep_block=1 leaves a wished block in place (the program's
//                                clean-up at launch). answer: seq
//   status=1                     answer: status (the old integer: 1 disconnected or error,
//                                2 connecting, 3 connected, 4 reconnecting, 5 disconnecting),
//                                state (disconnected, connecting, connected, reconnecting,
//                                disconnecting, error), blocking=0|1, cause (in error), since
//                                (epoch seconds of the last change), seq (moves on every
//                                change), kill_switch=1 while wished; while a tunnel exists
//                                interface, endpoint, last_handshake_time_sec,
//                                handshake_age_sec, rx_bytes, tx_bytes. Another user's tunnel
//                                reads as busy=1 and nothing else about it.
//   watch=<version>              the status answer at once, then one more on the same
//                                connection each time it changes; the connection takes no
//                                further requests. A version other than this one's is
//                                refused (EPROTONOSUPPORT), as is a status with the first
//                                protocol's wait_change_from/wait_ms.
//   provider_message=<hex bytes> answer: reply (one per line of the provider's reply text)
//   last_error=1                 answer: attempt_id, last_error (one per line)
// Every answer ends with `errno=N` (0 for success, else a POSIX error number) and
// `message=<text>`, then the empty line.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "contract/firewall_endpoint.h"

namespace brem::tunneld::protocol {

inline constexpr int kVersion = 2;
inline constexpr std::size_t kMaximumLineLength = 4096;
inline constexpr std::size_t kMaximumMessageSize = 64 * 1024;
inline constexpr std::size_t kMaximumKillSwitchAllowances = 16;

// A malformed message or request; `errnoValue` is what the answer reports.
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(int errnoValue, const std::string& message) : std::runtime_error(message), errno_(errnoValue) {}
  [[nodiscard]] int errnoValue() const { return errno_; }

 private:
  int errno_;
};

// Values may carry keys (a start's configuration text), so a message wipes them when it goes.
struct Message {
  std::vector<std::pair<std::string, std::string>> fields;

  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) noexcept = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&& other) noexcept {
    wipeValues();
    fields = std::move(other.fields);
    return *this;
  }
  ~Message() { wipeValues(); }
  void wipeValues() noexcept;

  void add(std::string key, std::string value) { fields.emplace_back(std::move(key), std::move(value)); }
  // Adds one field per line of `text` (a final line feed adds no empty line).
  void addLines(const std::string& key, std::string_view text);
  [[nodiscard]] const std::string* find(std::string_view key) const;
  // The values of every field named `key`, joined as lines each ended by a line feed.
  [[nodiscard]] std::string joinedLines(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }
};

[[nodiscard]] bool isValidKey(std::string_view key);
// The message's bytes, ended by the empty line. Throws ProtocolError for a key or value that
// the format cannot carry.
[[nodiscard]] std::string encode(const Message& message);

// Splits a byte stream into messages.
class MessageReader {
 public:
  // The line buffer never grows past its first allocation, so no copy of a line is left behind
  // in memory given back; what it held is wiped line by line.
  MessageReader() { line_.reserve(kMaximumLineLength); }
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  MessageReader(MessageReader&&) = default;
  MessageReader& operator=(MessageReader&&) = default;
  ~MessageReader();
  // Takes more bytes; throws ProtocolError when a line or the message grows past its limit or
  // is not well-formed. After a throw the reader is unusable.
  void feed(std::string_view bytes);
  // The next complete message, if one has arrived.
  [[nodiscard]] std::optional<Message> next();
  // Bytes of a message still incomplete.
  [[nodiscard]] bool hasPartialMessage() const { return !current_.fields.empty() || !line_.empty(); }

 private:
  void finishLine();

  std::string line_;
  Message current_;
  std::size_t currentSize_ = 0;
  std::vector<Message> complete_;
  std::size_t nextComplete_ = 0;
};

// --- Requests ---

struct VersionRequest {};
struct StartRequest {
  StartRequest() = default;
  StartRequest(const StartRequest&) = default;
  StartRequest(StartRequest&&) noexcept = default;
  StartRequest& operator=(const StartRequest&) = default;
  StartRequest& operator=(StartRequest&&) noexcept = default;
  ~StartRequest();

  std::string wgQuickConfig;  // holds the private and pre-shared keys: wiped with the request
  std::uint32_t uid = 0;
  std::string modeSignature;
  std::optional<std::string> transportTcpEndpoint;
  std::optional<std::uint16_t> transportTcpLocalUdpPort;
  bool killSwitch = false;
  std::vector<FirewallEndpoint> killSwitchAllow;
};
struct StopRequest {
  bool keepBlock = false;
};
struct StatusRequest {};
struct WatchRequest {
  int version = kVersion;
};
struct ProviderMessageRequest {
  std::vector<std::uint8_t> bytes;
};
struct LastErrorRequest {};

using Request = std::variant<VersionRequest, StartRequest, StopRequest, StatusRequest, ProviderMessageRequest,
                             LastErrorRequest, WatchRequest>;

// Throws ProtocolError (EINVAL) for an unknown operation, a missing or malformed field, or a
// field the operation does not take.
[[nodiscard]] Request parseRequest(const Message& message);
[[nodiscard]] Message encodeRequest(const Request& request);

// --- Answers ---

struct Answer {
  int errnoValue = 0;
  std::string message = "ok";
  Message fields;  // without errno and message

  [[nodiscard]] bool ok() const { return errnoValue == 0; }
};

[[nodiscard]] Message encodeAnswer(const Answer& answer);
// Throws ProtocolError (EPROTO) when errno is missing or not a number.
[[nodiscard]] Answer parseAnswer(const Message& message);

[[nodiscard]] std::string hexEncode(const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);

}  // namespace brem::tunneld::protocol
