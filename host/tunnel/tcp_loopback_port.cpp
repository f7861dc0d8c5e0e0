/*
 * Finds the loopback Endpoint lines in a WireGuard text and gives them a new port, and recovers
 * the port an earlier profile stored. The rewriting walks the text by position, tries a match at
 * each line start and copies everything between matches unchanged. The recovery looks the port up
 * in the profile's provider configuration and accepts it only if it converts to a valid port. The
 * two halves share no state.
 */
#include "host/tunnel/tcp_loopback_port.h"


#include <charconv>
#include <cmath>

#include "host/core/provider_contract.h"

namespace brem {

namespace {

// The expression's \s: space, tab, line feed, vertical tab, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches the loopback Endpoint expression at `start` (a line start); the end of the match or
// nothing.
std::optional<std::size_t> matchAt(std::string_view text, std::size_t start) {
  std::size_t i = start;
  auto skipSpaces = [&] {
    while (i < text.size() && isSpace(text[i])) ++i;
  };
  // substr shortens its result at the end of the text, so a text that stops in the middle of a
  // word compares unequal instead of being read past its end.
  auto literal = [&](std::string_view word) {
    if (text.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  skipSpaces();
  if (!literal("Endpoint")) return std::nullopt;
  skipSpaces();
  if (!literal("=")) return std::nullopt;
  skipSpaces();
  if (!literal("127.0.0.1:")) return std::nullopt;
  std::size_t digits = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == digits) return std::nullopt;
  // Greedy white space, then "$" (end of text or before a line break), giving white space back
  // one character at a time.
  std::size_t afterDigits = i;
  skipSpaces();
  for (std::size_t end = i;; --end) {
    if (end == text.size() || isLineBreak(text[end])) return end;
    if (end == afterDigits) return std::nullopt;
  }
}

bool isLineStart(std::string_view text, std::size_t position) {
  if (position == 0) return true;
  char before = text[position - 1];
  if (before == '\n') return true;
  // A carriage return followed by a line feed is one line break.
  return before == '\r' && (position == text.size() || text[position] != '\n');
}

}  // namespace

std::string rewriteWgQuickLoopbackEndpointPort(std::string_view text, std::uint16_t port) {
  const std::string replacement = "Endpoint = 127.0.0.1:" + std::to_string(port);
  std::string out;
  out.reserve(text.size() + 8);
  // Everything before this offset is already in the output; the gap up to the next match is
  // appended only when that match is found.
  std::size_t copied = 0;
  std::size_t position = 0;
  while (position <= text.size()) {
    if (isLineStart(text, position)) {
      if (auto end = matchAt(text, position)) {
        out.append(text.substr(copied, position - copied));
        out.append(replacement);
        copied = position = *end;
        // The next match can begin no earlier than the end of this one.
        if (position < text.size() && !isLineStart(text, position)) ++position;
        continue;
      }
    }
    ++position;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::uint16_t> portFromConfigurationValue(const Value& value) {
  auto inRange = [](std::int64_t number) -> std::optional<std::uint16_t> {
    if (number < 1 || number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
  };
  if (const auto* integer = value.asInt()) return inRange(*integer);
  if (const auto* real = value.asDouble()) {
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. 8080.0 passes, 8080.5 and NaN do not.
    if (!std::isfinite(*real) || std::floor(*real) != *real || *real < 1 || *real > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*real);
  }
  if (const auto* text = value.asString()) {
    if (text->empty()) return std::nullopt;
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    // The whole text must be digits: "51820 " stops early and "+51820" does not parse at all.
    // "70000" parses and is then refused by the range check.
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return inRange(number);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> reuseTcpLocalUdpPort(const TunnelProfile* existing,
                                                  const std::optional<std::string>& transportTcpEndpoint) {
  if (existing == nullptr || !transportTcpEndpoint || transportTcpEndpoint->empty()) return std::nullopt;
  if (!existing->providerProtocol || !existing->providerProtocol->providerConfiguration) return std::nullopt;
  const ValueMap& configuration = *existing->providerProtocol->providerConfiguration;
  if (configuration.empty()) return std::nullopt;
  const Value* endpoint = configuration.find(provider_contract::kTransportTcpEndpointKey);
  // A stored port belongs to the endpoint it was saved with, so a changed endpoint discards it.
  if (endpoint == nullptr || !endpoint->isString() || *endpoint->asString() != *transportTcpEndpoint) {
    return std::nullopt;
  }
  const Value* port = configuration.find(provider_contract::kTransportTcpLocalUdpPortKey);
  return port ? portFromConfigurationValue(*port) : std::nullopt;
}

}  // namespace brem
