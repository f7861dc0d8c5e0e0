#pragma once
// Decoding of the services' success answers (the BREM API and the identity service), kept apart
// from the transport so that every decoder can be fed arbitrary bytes (fuzz/api_json_fuzz.cpp)
// and tested without HTTP.
//
// Every function is pure and thread-safe, and fails only with the product's error kinds:
//   - FormatError: the body is not JSON, is not a JSON object, or nests deeper than
//     kMaxAnswerDepth (the service's answers nest three levels; anything far deeper would only
//     cost stack when the value is later copied or printed);
//   - TypeError: decodeEntitlement when "entitlements" is neither an object nor null;
//   - StateError: decodeBillingSessionUrl when "url" is not a non-empty text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/models/entitlement.h"
#include "runtime/json.h"

namespace brem {

inline constexpr std::size_t kMaxAnswerDepth = 64;

// The body decoded as any JSON value, nesting at most kMaxAnswerDepth levels.
[[nodiscard]] Json decodeJsonAnswer(std::string_view body);

// The body decoded as a JSON object (the one decoder of every service answer that must be one).
[[nodiscard]] Json decodeJsonObject(std::string_view body);

// The elements of "regions" that are JSON objects, in order. A "regions" that is absent or not
// a list (null, an object, ...) gives an empty list.
[[nodiscard]] std::vector<Json> decodeRegionList(std::string_view body);

// Entitlement::fromJson of the decoded object.
[[nodiscard]] Entitlement decodeEntitlement(std::string_view body);

// The "url" text of a billing session answer; StateError(missingMessage) when "url" is absent,
// not a text, or empty.
[[nodiscard]] std::string decodeBillingSessionUrl(std::string_view body, const std::string& missingMessage);

}  // namespace brem
