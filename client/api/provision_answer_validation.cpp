/*
 * Turns a provisioning answer into a ProvisionedPeer or fails with a StateError.
 * readProvisionAnswer settles the region first, then checks that the required fields are present,
 * and last checks their form, so the first problem in that order is the one reported. The endpoint
 * check is composed of the address, host name and port checks. Texts are judged and kept
 * untrimmed, so stray spaces around an address make it invalid.
 */
#include "client/api/provision_answer_validation.h"

#include <arpa/inet.h>

#include <cstdio>

#include "client/models/json_text_form.h"
#include "runtime/errors.h"
#include "runtime/text.h"

namespace brem {
namespace {

// Counted in bytes of the original value, before escaping.
constexpr std::size_t kMaxQuotedLength = 64;
// The DNS limits for a whole name and for one label in text form.
constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// The text form of answer[key]; "" when absent or null.
std::string memberText(const Json& answer, const char* key) {
  // On a Json that is not an object find gives end(), so each member then reads as absent.
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return "";
  return jsonTextForm(*it);
}

// The untrimmed text of answer[key] when it is non-empty after trimming.
std::string nonBlankMember(const Json& answer, const char* key) {
  std::string value = memberText(answer, key);
  // Trimming only decides whether the value is blank; the caller gets it with its spaces.
  return text::trim(value).empty() ? std::string() : value;
}

// The offending value as it may be shown: quoted, control characters escaped, cut when long.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  std::size_t shown = 0;
  for (char c : value) {
    // The comparison uses the count before the increment: a value of 64 bytes is shown whole, and
    // a 65th byte brings the ellipsis instead.
    if (shown++ == kMaxQuotedLength) {
      out += "…";
      break;
    }
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test; the
    // cast lets UTF-8 text through unescaped.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameLength) return false;
  std::size_t start = 0;
  // The <= is what refuses a trailing dot: for "a." start becomes 2, equal to the size, and the
  // empty label found there fails. For "a.b" start ends at 4 and the loop stops.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  // A name made only of digits and dots would be a malformed IPv4 address, not a name.
  return host.find_first_not_of("0123456789.") != std::string_view::npos;
}

bool isPort(std::string_view port) {
  // Five digits at most keep value within 99999, so the sum cannot overflow an int. Refusing a
  // leading zero rejects "0" as well as "080".
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool isIpv6Address(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, hence >=. The copy supplies that terminator,
  // which a string_view does not promise and inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string copy(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

void requireValid(bool valid, const char* field, std::string_view value) {
  if (!valid) throw StateError(std::string("Provision response has an invalid ") + field + ": " + quoted(value));
}

}  // namespace

bool isIpv4Address(std::string_view text) {
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
  std::string copy(text);
  unsigned char buffer[4];
  // glibc's parser takes exactly four decimal parts and refuses leading zeros.
  return inet_pton(AF_INET, copy.c_str(), buffer) == 1;
}

bool isIpAddress(std::string_view text) { return isIpv4Address(text) || isIpv6Address(text); }

bool isPeerEndpoint(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // For "[::1]:51820" close is 4, the colon is at 5 and the port starts at 6. A bare "[::1]"
    // fails because nothing follows the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    return isIpv6Address(text.substr(1, close - 1)) && isPort(text.substr(close + 2));
  }
  // An IPv6 address without brackets is refused: "::1:80" splits at the last colon into "::1" and
  // "80", and a colon fits neither an IPv4 address nor a host name.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  return (isIpv4Address(host) || isHostName(host)) && isPort(text.substr(colon + 1));
}

bool isWireGuardKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  // 32 bytes fill 256 of the 258 bits of 43 characters: the last character's two low bits
  // must be zero, or the text is not the canonical form of any key.
  static constexpr std::string_view kCanonicalLast = "AEIMQUYcgkosw048";
  // These are the base64 digits whose value is a multiple of four: E is 4 (000100) and passes, F
  // is 5 (000101) and does not.
  return kCanonicalLast.find(text[42]) != std::string_view::npos;
}

ProvisionedPeer readProvisionAnswer(const Json& answer, const std::string& region) {
  ProvisionedPeer peer;
  // Missing regions default to the caller's, so an answer that names none counts as agreement.
  // With region "us-east1" and only "region": "eu-west1" in the answer, the two differ and the
  // answer is refused.
  peer.requestedRegion = nonBlankMember(answer, "requestedRegion");
  if (peer.requestedRegion.empty()) peer.requestedRegion = region;
  peer.resolvedRegion = nonBlankMember(answer, "resolvedRegion");
  if (peer.resolvedRegion.empty()) peer.resolvedRegion = nonBlankMember(answer, "region");
  if (peer.resolvedRegion.empty()) peer.resolvedRegion = region;

  auto fallback = answer.find("fallbackUsed");
  // Only a JSON true counts; the type is tested first because get<bool> throws on other types.
  bool fallbackUsed = fallback != answer.end() && fallback->is_boolean() && fallback->get<bool>();
  // The service may never substitute a region, not even for Auto.
  if (fallbackUsed || peer.requestedRegion != peer.resolvedRegion) {
    throw StateError("Selected region unavailable. Requested " + peer.requestedRegion + " but backend resolved " +
                     peer.resolvedRegion + ".");
  }

  peer.assignedIp = memberText(answer, "assignedIp");
  peer.endpoint = memberText(answer, "endpoint");
  peer.serverPublicKey = memberText(answer, "serverPublicKey");
  auto dns = answer.find("dns");
  // The default replaces an absent or null "dns" only; an empty text stays empty and fails the
  // address check below.
  peer.dns = dns == answer.end() || dns->is_null() ? std::string(kDefaultDns) : jsonTextForm(*dns);
  // Runs before the form checks, so an absent field is reported as missing rather than as an
  // invalid empty value.
  if (peer.assignedIp.empty() || peer.endpoint.empty() || peer.serverPublicKey.empty()) {
    throw StateError("Provision response missing fields");
  }

  requireValid(isIpv4Address(peer.assignedIp), "assignedIp", peer.assignedIp);
  requireValid(isPeerEndpoint(peer.endpoint), "endpoint", peer.endpoint);
  requireValid(isWireGuardKey(peer.serverPublicKey), "serverPublicKey", peer.serverPublicKey);
  requireValid(isIpAddress(peer.dns), "dns", peer.dns);
  return peer;
}

}  // namespace brem
