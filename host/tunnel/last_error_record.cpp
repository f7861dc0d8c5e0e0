#include "host/tunnel/last_error_record.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "host/core/text.h"
#include "host/core/provider_contract.h"

namespace brem {

ValueMap LastErrorPayload::toValue() const {
  return ValueMap{{"attemptId", attemptId}, {"message", message}, {"raw", raw}};
}

std::optional<LastErrorPayload> parseLastErrorText(std::string_view text) {
  std::string trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = trimmed;
  for (;;) {
    std::size_t feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }
  LastErrorPayload payload;
  payload.attemptId = lines.empty() ? "unknown" : std::string(lines.front());
  std::string remaining;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) remaining += '\n';
    remaining += lines[i];
  }
  payload.message = trimWhitespaceAndNewlines(remaining);
  if (payload.message.empty()) payload.message = trimmed;
  payload.raw = trimmed;
  return payload;
}

std::optional<std::filesystem::path> packetTunnelLastErrorURL(const AppGroupContainer& container) {
  auto folder = container.containerPath(provider_contract::kAppGroupIdentifier);
  if (!folder) return std::nullopt;
  return *folder / provider_contract::kLastErrorFileName;
}

std::optional<LastErrorPayload> packetTunnelLastErrorPayload(const AppGroupContainer& container) {
  auto file = packetTunnelLastErrorURL(container);
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (!isValidUtf8(text)) return std::nullopt;
  return parseLastErrorText(text);
}

void packetTunnelClearLastError(const AppGroupContainer& container) {
  auto file = packetTunnelLastErrorURL(container);
  if (!file) return;
  std::error_code ignored;
  std::filesystem::remove(*file, ignored);
}

}  // namespace brem
