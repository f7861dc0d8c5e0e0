/*
 * Reads the text of a WireGuard configuration strictly into a WgConfig, and converts keys between
 * base64, bytes and hex. Text goes line by line through a Parser that tracks the current section
 * and the keys met; small helpers check numbers, host names, endpoints and lists. The first bad
 * line ends the parse with an exception that carries its number, while missing entries are
 * gathered and reported together after the last line.
 */
#include "provider/wg_config.h"

#include <string.h>

#include <algorithm>
#include <charconv>

#include "runtime/text.h"

namespace brem::tunneld {

namespace {

// A character's position is its value, from A as 0 to / as 63, for decoding and encoding alike.
// The padding sign is not among them, so it is no digit.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Digit(char c) {
  std::size_t found = kBase64Alphabet.find(c);
  return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

// Returns a view into the same text, valid only as long as that text. Carriage return counts as
// blank because lines are split at the newline alone, so files with CRLF endings parse too.
std::string_view trimView(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// Gives at least one item: an empty value yields one empty item, and "a,,b" an empty one in the
// middle. They are kept so that the caller's own check judges them.
std::vector<std::string_view> splitList(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    items.push_back(trimView(value.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

// Digits only, no sign or blank. At most five of them, so the largest value is 99999 and the
// conversion cannot overflow; leading zeros count towards the five, and "00576" reads as 576.
std::optional<int> parseBoundedNumber(std::string_view text, int minimum, int maximum) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

// Letters, digits, "-" and "." in labels of at most 63 characters.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  std::size_t label = 0;
  char previous = '.';
  for (char c : name) {
    if (c == '.') {
      // A dot closes a label, which may be neither empty, as in "a..b", nor end in a hyphen, as in
      // "a-.b".
      if (label == 0 || previous == '-') return false;
      label = 0;
      previous = c;
      continue;
    }
    if (c == '-' && label == 0) return false;
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > 63) return false;
    previous = c;
  }
  // No dot follows the last label, so its final hyphen is caught here.
  return previous != '-';
}

// Two forms: an IPv6 address in brackets, or an IPv4 address or host name without them.
// "[::1]:51820" gives the host "::1", stored without its brackets, and the port 51820.
std::optional<WgEndpoint> parseEndpoint(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The length test comes before the character after the bracket is read, so a text that ends in
    // "]" is refused and not read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto address = parseIpAddress(host);
    if (!address || address->isV4()) return std::nullopt;
  } else {
    // Splitting at the last colon turns a bare "::1:51820" into the host "::1", which the next
    // check refuses: without brackets, address and port cannot be told apart.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    auto address = parseIpAddress(host);
    if (address ? !address->isV4() : !isHostName(host)) return std::nullopt;
  }
  auto number = parseBoundedNumber(port, 1, 65535);
  if (!number) return std::nullopt;
  return WgEndpoint{std::string(host), static_cast<std::uint16_t>(*number)};
}

// The line as an error may show it: values of key lines and anything shaped like a key are
// replaced, so a misspelt "PrivateKey" line does not carry its key into a log.
std::string quotable(std::string_view line, std::string_view key, std::string_view value) {
  std::string lowerKey = text::toLower(key);
  bool secret = lowerKey.find("key") != std::string::npos || value.size() >= 40;
  if (!secret) return std::string(line);
  return std::string(key) + " = (hidden)";
}

// One item of a list, quoted for a message, unless it may be a key pasted into the wrong
// place: messages reach the journal and the last-error record.
std::string quotedItem(std::string_view item) {
  if (item.size() >= 40) return "(a value long enough to be a key, not shown)";
  return "\"" + std::string(item) + "\"";
}

}  // namespace

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again. Only this object's keys are cleared; a copy needs its own call.
void WgConfig::wipeSecrets() {
  explicit_bzero(privateKey.data(), privateKey.size());
  if (presharedKey) explicit_bzero(presharedKey->data(), presharedKey->size());
}

namespace {

// Good for one text: sections, seen keys and values pile up in its fields, so parseWgConfig makes
// a new one for each call.
class Parser {
 public:
  WgConfig parse(std::string_view text) {
    if (text.size() > WgConfig::kMaximumTextSize) {
      throw WgConfigError("The configuration is longer than " + std::to_string(WgConfig::kMaximumTextSize) +
                          " bytes");
    }
    // A NUL byte is valid UTF-8, so it needs a test of its own.
    if (!text::isValidUtf8(text) || text.find('\0') != std::string_view::npos) {
      throw WgConfigError("The configuration is not UTF-8 text");
    }
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // The last line may lack its newline. A text that does end in one gets no extra empty line,
      // since start then equals the size and the loop stops.
      if (end == std::string_view::npos) end = text.size();
      ++lineNumber_;
      line(text.substr(start, end - start));
      start = end + 1;
    }
    // Sections and keys may come in any order, so only after the last line is it known what is
    // missing.
    requireComplete();
    return config_;
  }

 private:
  enum class Section { none, interface, peer };

  [[noreturn]] void fail(std::string_view shown, const std::string& why) const {
    throw WgConfigError("Line " + std::to_string(lineNumber_) + " \"" + std::string(shown) + "\": " + why);
  }

  void line(std::string_view raw) {
    std::string_view content = raw;
    // The comment is cut off before anything else is looked at, so a # ends the line wherever it
    // stands, within a value too.
    std::size_t hash = content.find('#');
    if (hash != std::string_view::npos) content = content.substr(0, hash);
    content = trimView(content);
    if (content.empty()) return;

    if (content.front() == '[') {
      std::string name = text::toLower(content);
      if (name == "[interface]") {
        if (seenInterface_) fail(content, "a second [Interface] section is not accepted");
        seenInterface_ = true;
        section_ = Section::interface;
      } else if (name == "[peer]") {
        // There is room for one peer only; a second section would mix its values into the first
        // one's.
        if (seenPeer_) fail(content, "only one [Peer] section is accepted");
        seenPeer_ = true;
        section_ = Section::peer;
      } else {
        fail(content, "unknown section");
      }
      return;
    }

    // The first equals sign splits the line, so the one that pads a base64 key stays in the value.
    std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) fail(quotable(content, content, content), "expected \"Key = Value\"");
    std::string_view key = trimView(content.substr(0, equals));
    std::string_view value = trimView(content.substr(equals + 1));
    std::string shown = quotable(content, key, value);
    std::string name = text::toLower(key);

    if (section_ == Section::none) fail(shown, "a key outside [Interface] and [Peer]");
    if (section_ == Section::interface) {
      interfaceKey(name, value, shown);
    } else {
      peerKey(name, value, shown);
    }
  }

  // For keys that hold a single value. Address, DNS and AllowedIPs do not come through here:
  // several such lines add to one list. Names arrive in lower case, so "MTU" and "mtu" count as
  // the same key.
  void once(const std::string& name, std::string_view shown) {
    if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) fail(shown, "the key appears twice");
    seen_.push_back(name);
  }

  WireGuardKey key(std::string_view value, std::string_view shown) const {
    auto parsed = parseWireGuardKey(value);
    if (!parsed) fail(shown, "not a WireGuard key (base64 of 32 bytes)");
    return *parsed;
  }

  void interfaceKey(const std::string& name, std::string_view value, std::string_view shown) {
    if (name == "privatekey") {
      // The value is stored before the repeat is noticed, which does no harm: the exception ends
      // the parse and the half-filled configuration is never returned.
      config_.privateKey = key(value, shown);
      once(name, shown);
      havePrivateKey_ = true;
    } else if (name == "address") {
      for (auto item : splitList(value)) {
        auto prefix = parseIpPrefix(item);
        if (!prefix) fail(shown, "not an address with prefix length: " + quotedItem(item));
        config_.addresses.push_back(*prefix);
      }
    } else if (name == "dns") {
      for (auto item : splitList(value)) {
        auto address = parseIpAddress(item);
        if (!address) fail(shown, "not an IP address: " + quotedItem(item));
        config_.dns.push_back(*address);
      }
    } else if (name == "mtu") {
      auto mtu = parseBoundedNumber(value, 576, 9000);
      if (!mtu) fail(shown, "MTU is not a number from 576 to 9000");
      once(name, shown);
      config_.mtu = *mtu;
    } else {
      refuse(name, shown);
    }
  }

  void peerKey(const std::string& name, std::string_view value, std::string_view shown) {
    // Both sections share one list of seen keys; the prefix keeps a peer's names apart from the
    // interface's.
    std::string scoped = "peer." + name;
    if (name == "publickey") {
      config_.peerPublicKey = key(value, shown);
      once(scoped, shown);
      havePublicKey_ = true;
    } else if (name == "presharedkey") {
      config_.presharedKey = key(value, shown);
      once(scoped, shown);
    } else if (name == "endpoint") {
      auto endpoint = parseEndpoint(value);
      if (!endpoint) fail(shown, "Endpoint is not \"host:port\" with a port from 1 to 65535");
      once(scoped, shown);
      config_.endpoint = *endpoint;
      haveEndpoint_ = true;
    } else if (name == "allowedips") {
      for (auto item : splitList(value)) {
        auto prefix = parseIpPrefix(item);
        if (!prefix) fail(shown, "not an address with prefix length: " + quotedItem(item));
        config_.allowedIps.push_back(*prefix);
      }
    } else if (name == "persistentkeepalive") {
      // "off" in any case means the same as 0.
      std::optional<int> interval = text::toLower(value) == "off" ? 0 : parseBoundedNumber(value, 0, 65535);
      if (!interval) fail(shown, "PersistentKeepalive is neither 0/off nor 1-65535");
      once(scoped, shown);
      config_.persistentKeepalive = *interval;
    } else {
      refuse(name, shown);
    }
  }

  // Throws either way; the list only chooses the message, so that a real WireGuard option is not
  // called unknown. Its entries must be in lower case, like the name compared with them.
  [[noreturn]] void refuse(const std::string& name, std::string_view shown) const {
    static constexpr std::array<std::string_view, 8> kKnownRefused = {
        "preup", "postup", "predown", "postdown", "table", "saveconfig", "fwmark", "listenport"};
    bool known = std::find(kKnownRefused.begin(), kKnownRefused.end(), name) != kKnownRefused.end();
    fail(shown, known ? "this key is not accepted by the tunnel service" : "unknown key");
  }

  // A missing section is reported by itself, as its keys would all be missing too. Otherwise one
  // message names every gap, such as "lacks Address, Endpoint". DNS, MTU, PresharedKey and
  // PersistentKeepalive may be left out.
  void requireComplete() const {
    std::vector<std::string> missing;
    if (!seenInterface_) throw WgConfigError("The configuration has no [Interface] section");
    if (!seenPeer_) throw WgConfigError("The configuration has no [Peer] section");
    if (!havePrivateKey_) missing.push_back("PrivateKey");
    if (config_.addresses.empty()) missing.push_back("Address");
    if (!havePublicKey_) missing.push_back("PublicKey");
    if (!haveEndpoint_) missing.push_back("Endpoint");
    if (config_.allowedIps.empty()) missing.push_back("AllowedIPs");
    if (missing.empty()) return;
    std::string list;
    for (const auto& name : missing) list += (list.empty() ? "" : ", ") + name;
    throw WgConfigError("The configuration lacks " + list);
  }

  WgConfig config_;
  Section section_ = Section::none;
  int lineNumber_ = 0;
  bool seenInterface_ = false;
  bool seenPeer_ = false;
  // Flags are needed for the single values because their fields do not show whether a line set
  // them; for the lists, being empty says enough.
  bool havePrivateKey_ = false;
  bool havePublicKey_ = false;
  bool haveEndpoint_ = false;
  std::vector<std::string> seen_;
};

}  // namespace

// Puts back the brackets parseEndpoint took off an IPv6 host, so "::1" with port 51820 reads
// "[::1]:51820" and can be parsed again.
std::string WgEndpoint::text() const {
  auto address = parseIpAddress(host);
  if (address && !address->isV4()) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

WgConfig parseWgConfig(std::string_view text) { return Parser().parse(text); }

std::optional<WireGuardKey> parseWireGuardKey(std::string_view base64) {
  // 32 bytes are 256 bits, which take 43 digits of 6 bits and one padding sign: 44 characters, no
  // more and no fewer.
  if (base64.size() != 44 || base64[43] != '=') return std::nullopt;
  WireGuardKey key{};
  std::uint32_t bits = 0;
  int bitCount = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    int digit = base64Digit(base64[i]);
    if (digit < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bitCount += 6;
    // A byte leaves as soon as 8 bits are held: two digits make 12 bits, giving one byte and
    // keeping 4; the next makes 10 and keeps 2; the next makes 8 and keeps none. The mask removes
    // the bits already used, so what is left at the end can be tested against zero.
    if (bitCount >= 8) {
      bitCount -= 8;
      if (out < key.size()) key[out++] = static_cast<std::uint8_t>(bits >> bitCount);
      bits &= (1u << bitCount) - 1;
    }
  }
  // 43 digits carry 258 bits: the two beyond the 256 must be zero, or two texts would name
  // the same key.
  if (out != key.size() || bits != 0) return std::nullopt;
  return key;
}

// Two digits for each byte, high half first, so 15 becomes "0f" and the result is 64 characters
// long.
std::string wireGuardKeyHex(const WireGuardKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (auto byte : key) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

std::string wireGuardKeyBase64(const WireGuardKey& key) {
  std::string text;
  std::uint32_t bits = 0;
  int bitCount = 0;
  for (auto byte : key) {
    bits = (bits << 8) | byte;
    bitCount += 8;
    while (bitCount >= 6) {
      bitCount -= 6;
      text.push_back(kBase64Alphabet[(bits >> bitCount) & 63]);
    }
  }
  // 42 digits use 252 of the 256 bits. The 4 left over move up by two, and the zeros that fill the
  // gap are those parseWireGuardKey insists on, so its result turns back into the same text.
  text.push_back(kBase64Alphabet[(bits << (6 - bitCount)) & 63]);
  text.push_back('=');
  return text;
}

}  // namespace brem::tunneld
