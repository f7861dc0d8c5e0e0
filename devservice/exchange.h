#pragma once
// One HTTP exchange as the handlers of the local service see it, free of the HTTP library, so
// only main.cpp compiles against cpp-httplib.
//
// A handler reads a Request, returns a Reply, and adds to `log` the few body fields worth
// recording (never a password, token or key): main.cpp writes them to the request log.

#include <map>
#include <string>

#include "runtime/json.h"

namespace brem::devservice {

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;    // decoded query parameters
  std::multimap<std::string, std::string> form;     // decoded url-encoded form body, if any
  std::map<std::string, std::string> headers;       // names in lower case
  std::string body;
  std::string remoteAddress;

  [[nodiscard]] std::string queryValue(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
  }
  [[nodiscard]] std::string formValue(const std::string& name) const {
    auto it = form.find(name);
    return it == form.end() ? "" : it->second;
  }
  [[nodiscard]] std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::string location;  // sent as the Location header when not empty (redirects)
};

inline Reply jsonReply(int status, const Json& body) {
  return Reply{status, "application/json", body.dump()};
}

// The `{"error": code, "message": text}` body every API refusal uses.
inline Reply errorReply(int status, const std::string& code, const std::string& message) {
  Json body = Json::object();
  body["error"] = code;
  body["message"] = message;
  return jsonReply(status, body);
}

}  // namespace brem::devservice
