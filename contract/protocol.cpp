/*
 * Translates between typed requests or answers and the `key=value` bytes on the wire. A sender
 * goes through encodeRequest or encodeAnswer and then encode; a receiver feeds raw bytes to
 * MessageReader, takes whole messages from next() and hands them to parseRequest or parseAnswer.
 * encode and the reader count separators and line feeds the same way, so both sides agree on what
 * fits the limits. A request's first field selects its operation, so that field's position
 * matters. Violations of the format are thrown as ProtocolError.
 */
#include "contract/protocol.h"

#include <cerrno>
#include <charconv>

#include "runtime/text.h"
#include "runtime/wipe.h"

namespace brem::tunneld::protocol {

namespace {

// Shared by parseRequest and encodeRequest, so both directions spell the keys alike.
constexpr const char* kWgQuickConfig = "WgQuickConfig";
constexpr const char* kUid = "UID";
constexpr const char* kModeSignature = "BREMModeSignature";
constexpr const char* kTcpEndpoint = "TransportTcpEndpoint";
constexpr const char* kTcpLocalUdpPort = "TransportTcpLocalUdpPort";
constexpr const char* kKillSwitch = "KillSwitch";
constexpr const char* kKillSwitchAllow = "KillSwitchAllow";

// Marked noreturn so that a function may end in a call to it without returning a value, as
// parseRequest does.
[[noreturn]] void invalid(const std::string& message) { throw ProtocolError(EINVAL, message); }

// Accepts decimal digits that fill the whole text: from_chars takes no sign or leading space for
// an unsigned type, and the `end` test turns down a tail such as "12a". The largest 64-bit value
// has 20 digits, hence the length cap. Failures of every kind give nullopt, so callers word their
// own message.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t maximum) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > maximum) return std::nullopt;
  return value;
}

// Makes a misspelt or misplaced key an error instead of silently ignoring it. The text names the
// key and the operation but not the value, which may be secret. Repeated keys pass.
void allowOnly(const Message& message, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : message.fields) {
    bool known = false;
    for (auto allowed : keys) known = known || key == allowed;
    if (!known) invalid("Unexpected key \"" + key + "\" for " + message.fields.front().first);
  }
}

// Reads the first field of that name, so a repeated key has no effect here. The bound `maximum` is
// what makes the callers' narrowing casts lossless.
std::uint64_t requiredNumber(const Message& message, const char* key, std::uint64_t maximum) {
  const std::string* value = message.find(key);
  if (value == nullptr) invalid(std::string("Missing ") + key);
  auto number = parseUnsigned(*value, maximum);
  if (!number) invalid(std::string(key) + " is not a number from 0 to " + std::to_string(maximum));
  return *number;
}

}  // namespace

// "a\nb" and "a\nb\n" give the same two fields. An empty text adds no field, while a lone line
// feed adds one with an empty value.
void Message::addLines(const std::string& key, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    add(key, std::string(text.substr(start, end - start)));
    // Steps over the line feed. After a last line without one, start becomes size + 1, which also
    // ends the loop.
    start = end + 1;
  }
}

// The pointer leads into `fields`, so adding a field may invalidate it.
const std::string* Message::find(std::string_view key) const {
  for (const auto& [name, value] : fields) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Reverses addLines in field order, except that the result ends with a line feed even if the
// original text did not: the values "a" and "b" reserve 4 bytes and give "a\nb\n".
std::string Message::joinedLines(std::string_view key) const {
  // Sized up front, as the text may hold keys and growing would leave copies behind.
  std::size_t size = 0;
  for (const auto& [name, value] : fields) {
    if (name == key) size += value.size() + 1;
  }
  std::string text;
  text.reserve(size);
  for (const auto& [name, value] : fields) {
    if (name != key) continue;
    text += value;
    text += '\n';
  }
  return text;
}

// Compares ASCII ranges directly, so the locale plays no part. As "=" cannot pass, splitting a
// line at its first "=" recovers the key exactly.
bool isValidKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Keys are left as they are. Besides the destructor, move assignment calls this first, as it would
// otherwise release the old strings with their contents intact.
void Message::wipeValues() noexcept {
  for (auto& field : fields) wipe(field.second);
}

// Only the unfinished line needs wiping here; current_ and complete_ hold Messages, which wipe
// their own values.
MessageReader::~MessageReader() { wipe(line_); }

StartRequest::~StartRequest() { wipe(wgQuickConfig); }

// Returns a whole message or throws: each field is checked before its bytes are appended, and no
// partial output gets out.
std::string encode(const Message& message) {
  // Sized up front: growing would leave copies of the values behind in freed memory.
  std::size_t size = 1;
  for (const auto& [key, value] : message.fields) size += key.size() + value.size() + 2;
  std::string bytes;
  bytes.reserve(size);
  for (const auto& [key, value] : message.fields) {
    if (!isValidKey(key)) throw ProtocolError(EINVAL, "Key cannot be sent: \"" + key + "\"");
    // A line feed inside a value would end the line early and let the rest be read as another
    // field; NUL is refused by the reader.
    if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos) {
      throw ProtocolError(EINVAL, "Value of " + key + " holds a line feed or NUL");
    }
    // The 2 counts "=" and the line feed, so key and value together may hold 4094 bytes.
    if (key.size() + value.size() + 2 > kMaximumLineLength) throw ProtocolError(EMSGSIZE, "Line too long: " + key);
    bytes += key;
    bytes += '=';
    bytes += value;
    bytes += '\n';
  }
  // The 1 is the line feed of the closing empty line, which finishLine also allows for.
  if (bytes.size() + 1 > kMaximumMessageSize) throw ProtocolError(EMSGSIZE, "Message too long");
  bytes += '\n';
  return bytes;
}

// Bytes may be cut at any point: line_ and current_ keep the unfinished part between calls, and
// one call may complete several messages.
void MessageReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c != '\n') {
      // The line feed counts too, so a line of exactly the limit is the longest accepted.
      if (line_.size() + 1 >= kMaximumLineLength) throw ProtocolError(EMSGSIZE, "Line too long");
      line_ += c;
      continue;
    }
    finishLine();
  }
}

void MessageReader::finishLine() {
  if (line_.empty()) {
    // An empty line ends a message; empty lines between messages are not messages.
    if (!current_.fields.empty()) complete_.push_back(std::move(current_));
    // Replaces the moved-from message, so the next one starts without fields and with a fresh size
    // count.
    current_ = Message();
    currentSize_ = 0;
    return;
  }
  currentSize_ += line_.size() + 1;
  if (currentSize_ + 1 > kMaximumMessageSize) throw ProtocolError(EMSGSIZE, "Message too long");
  if (line_.find('\0') != std::string::npos || !text::isValidUtf8(line_)) {
    throw ProtocolError(EPROTO, "Line is not UTF-8 text");
  }
  // Only the first "=" splits, so values may contain more, as padded base64 does: "k=ab==" gives
  // the key "k" and the value "ab==".
  std::size_t equals = line_.find('=');
  if (equals == std::string::npos) throw ProtocolError(EPROTO, "Line without \"=\"");
  std::string key = line_.substr(0, equals);
  if (!isValidKey(key)) throw ProtocolError(EPROTO, "Malformed key");
  current_.add(std::move(key), line_.substr(equals + 1));
  wipe(line_);
}

// Hands out messages in arrival order by advancing an index. The vector is cleared only on the
// call that finds nothing left, so callers should keep calling until nullopt.
std::optional<Message> MessageReader::next() {
  if (nextComplete_ >= complete_.size()) {
    complete_.clear();
    nextComplete_ = 0;
    return std::nullopt;
  }
  // Moved rather than copied, so the values do not stay behind in complete_.
  return std::move(complete_[nextComplete_++]);
}

namespace {

// Thrown for every watch version other than kVersion, so the peer may also be the newer side.
ProtocolError olderPeer(int version) {
  return ProtocolError(EPROTONOSUPPORT, "This program speaks version " + std::to_string(version) +
                                            " of the tunnel service's protocol; brem-tunneld speaks version " +
                                            std::to_string(kVersion) + ". Install the same version of both.");
}

}  // namespace

// Dispatches on the first key. Each branch rejects keys foreign to its operation before it
// converts values, and then returns or throws, so reaching the end means the operation is unknown.
Request parseRequest(const Message& message) {
  if (message.fields.empty()) invalid("Empty request");
  const auto& [operation, argument] = message.fields.front();
  if (operation == "version") {
    allowOnly(message, {"version"});
    return VersionRequest{};
  }
  if (operation == "stop") {
    allowOnly(message, {"stop", "keep_block"});
    StopRequest request;
    if (message.has("keep_block")) request.keepBlock = requiredNumber(message, "keep_block", 1) == 1;
    return request;
  }
  if (operation == "watch") {
    allowOnly(message, {"watch"});
    auto version = parseUnsigned(argument, 1000);
    if (!version) invalid("watch is not a protocol version");
    // The bound of 1000 above keeps this cast to int in range.
    if (*version != static_cast<std::uint64_t>(kVersion)) throw olderPeer(static_cast<int>(*version));
    return WatchRequest{static_cast<int>(*version)};
  }
  if (operation == "last_error") {
    allowOnly(message, {"last_error"});
    return LastErrorRequest{};
  }
  if (operation == "status") {
    // A status that waits for a change is how the first protocol followed the tunnel; such a
    // program cannot read what this service says, so it is told so instead of half-served.
    if (message.has("wait_change_from") || message.has("wait_ms")) throw olderPeer(1);
    // Has to follow the test above, or the first protocol's keys would be reported as unexpected
    // (EINVAL) instead of as a version mismatch.
    allowOnly(message, {"status"});
    return StatusRequest{};
  }
  if (operation == "provider_message") {
    allowOnly(message, {"provider_message"});
    auto bytes = hexDecode(argument);
    // hexDecode turns an empty text into an empty vector, not nullopt, so emptiness needs its own
    // test.
    if (!bytes || bytes->empty()) invalid("provider_message is not a hex byte string");
    return ProviderMessageRequest{std::move(*bytes)};
  }
  if (operation == "start") {
    allowOnly(message,
              {"start", kWgQuickConfig, kUid, kModeSignature, kTcpEndpoint, kTcpLocalUdpPort, kKillSwitch, kKillSwitchAllow});
    StartRequest request;
    // joinedLines gives an empty text for an absent key instead of failing, so absence is tested
    // first.
    if (!message.has(kWgQuickConfig)) invalid(std::string("Missing ") + kWgQuickConfig);
    request.wgQuickConfig = message.joinedLines(kWgQuickConfig);
    request.uid = static_cast<std::uint32_t>(requiredNumber(message, kUid, 0xffffffffu));
    const std::string* signature = message.find(kModeSignature);
    // An absent signature is accepted and leaves the field empty.
    if (signature != nullptr) request.modeSignature = *signature;
    if (const std::string* endpoint = message.find(kTcpEndpoint)) request.transportTcpEndpoint = *endpoint;
    if (message.has(kTcpLocalUdpPort)) {
      request.transportTcpLocalUdpPort = static_cast<std::uint16_t>(requiredNumber(message, kTcpLocalUdpPort, 65535));
    }
    if (message.has(kKillSwitch)) request.killSwitch = requiredNumber(message, kKillSwitch, 1) == 1;
    // Walks all fields, since find would give only the first of the repeated entries.
    for (const auto& [key, value] : message.fields) {
      if (key != kKillSwitchAllow) continue;
      // These become firewall rules as root: only the strict literal form is taken.
      auto endpoint = parseFirewallEndpoint(value);
      if (!endpoint) invalid(std::string(kKillSwitchAllow) + " is not protocol:address:port");
      // Tested before adding, so the 16th entry still fits and the 17th is refused.
      if (request.killSwitchAllow.size() == kMaximumKillSwitchAllowances) invalid(std::string("Too many ") + kKillSwitchAllow);
      request.killSwitchAllow.push_back(*endpoint);
    }
    return request;
  }
  invalid("Unknown operation \"" + operation + "\"");
}

// The inverse of parseRequest. Each branch adds the operation's key first, because parseRequest
// looks for it at the front. Unset options and false switches are left out, and parsing restores
// them as the defaults.
Message encodeRequest(const Request& request) {
  Message message;
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, VersionRequest>) {
          message.add("version", "1");
        } else if constexpr (std::is_same_v<T, StopRequest>) {
          message.add("stop", "1");
          if (value.keepBlock) message.add("keep_block", "1");
        } else if constexpr (std::is_same_v<T, WatchRequest>) {
          message.add("watch", std::to_string(value.version));
        } else if constexpr (std::is_same_v<T, LastErrorRequest>) {
          message.add("last_error", "1");
        } else if constexpr (std::is_same_v<T, StatusRequest>) {
          message.add("status", "1");
        } else if constexpr (std::is_same_v<T, ProviderMessageRequest>) {
          message.add("provider_message", hexEncode(value.bytes));
        } else if constexpr (std::is_same_v<T, StartRequest>) {
          message.add("start", "1");
          message.add(kUid, std::to_string(value.uid));
          message.add(kModeSignature, value.modeSignature);
          if (value.transportTcpEndpoint) message.add(kTcpEndpoint, *value.transportTcpEndpoint);
          if (value.transportTcpLocalUdpPort) message.add(kTcpLocalUdpPort, std::to_string(*value.transportTcpLocalUdpPort));
          if (value.killSwitch) message.add(kKillSwitch, "1");
          for (const auto& endpoint : value.killSwitchAllow) message.add(kKillSwitchAllow, endpoint.text());
          message.addLines(kWgQuickConfig, value.wgQuickConfig);
          // A text of only line feeds still has to arrive as a text.
          if (!message.has(kWgQuickConfig)) message.add(kWgQuickConfig, "");
        }
      },
      request);
  return message;
}

// Puts errno and message after the answer's own fields. Line feeds and NULs in the message become
// spaces, as encode would throw on them.
Message encodeAnswer(const Answer& answer) {
  Message message = answer.fields;
  message.add("errno", std::to_string(answer.errnoValue));
  std::string text = answer.message;
  for (char& c : text) {
    if (c == '\n' || c == '\0') c = ' ';
  }
  message.add("message", text);
  return message;
}

Answer parseAnswer(const Message& message) {
  Answer answer;
  const std::string* errnoText = message.find("errno");
  if (errnoText == nullptr) throw ProtocolError(EPROTO, "Answer without errno");
  auto number = parseUnsigned(*errnoText, 4095);
  if (!number) throw ProtocolError(EPROTO, "Answer with a malformed errno");
  answer.errnoValue = static_cast<int>(*number);
  const std::string* text = message.find("message");
  // Without a message field the text becomes empty, replacing the default "ok".
  answer.message = text != nullptr ? *text : std::string();
  // Keeps order and repeats, since a text of several lines arrives as several fields with one key.
  for (const auto& field : message.fields) {
    if (field.first != "errno" && field.first != "message") answer.fields.fields.push_back(field);
  }
  return answer;
}

// Writes the high half of each byte first: 0xAF becomes "af".
std::string hexEncode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (auto byte : bytes) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

// Takes both letter cases, although hexEncode writes lower case only.
std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  // The length is even by now, so text[i + 1] exists. "af" gives 10 * 16 + 15 = 175.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace brem::tunneld::protocol
