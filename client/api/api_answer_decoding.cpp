/*
 * Decodes answer bodies in layers: decodeJsonAnswer parses and limits depth, decodeJsonObject adds
 * the object check, and the remaining decoders pick their part from that object.
 */
#include "client/api/api_answer_decoding.h"

#include "runtime/errors.h"

namespace brem {

Json decodeJsonAnswer(std::string_view body) {
  try {
    return Json::parse(body, [](int depth, Json::parse_event_t event, Json&) {
      // The outermost value starts at depth 0, so 64 nested arrays (depths 0 to 63) pass and the
      // 65th throws. Throwing ends the parse there; returning false would merely discard the
      // value.
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= kMaxAnswerDepth) {
        throw FormatError("JSON answer nests deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
      }
      return true;
    });
  } catch (const Json::exception& error) {
    // Parse errors, and out-of-range numbers such as 1e999, which nlohmann reports apart.
    throw FormatError(error.what());
  }
}

Json decodeJsonObject(std::string_view body) {
  Json decoded = decodeJsonAnswer(body);
  if (!decoded.is_object()) {
    throw FormatError(std::string("expected a JSON object, got a JSON ") + decoded.type_name());
  }
  return decoded;
}

std::vector<Json> decodeRegionList(std::string_view body) {
  Json answer = decodeJsonObject(body);
  std::vector<Json> regions;
  auto list = answer.find("regions");
  if (list == answer.end() || !list->is_array()) return regions;
  // Elements of other types are skipped without an error.
  for (Json& element : *list) {
    if (element.is_object()) regions.push_back(std::move(element));
  }
  return regions;
}

Entitlement decodeEntitlement(std::string_view body) { return Entitlement::fromJson(decodeJsonObject(body)); }

std::string decodeBillingSessionUrl(std::string_view body, const std::string& missingMessage) {
  Json answer = decodeJsonObject(body);
  auto url = answer.find("url");
  // The type test must precede get_ref, which throws nlohmann's own type error on a non-string.
  if (url == answer.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) {
    throw StateError(missingMessage);
  }
  return url->get<std::string>();
}

}  // namespace brem
