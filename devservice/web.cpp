#include "devservice/web.h"

#include "devservice/identity.h"

namespace brem::devservice {

WebPages::WebPages(WebConfig config) : config_(std::move(config)) {}

Reply WebPages::updateManifest(const Request& /*request*/, Json& /*log*/) {
  switch (config_.manifestAnswer) {
    case ManifestAnswer::unavailable:
      return Reply{503, "text/plain", "update service unavailable\n"};
    case ManifestAnswer::array:
      return jsonReply(200, Json::array({config_.latestVersion}));
    case ManifestAnswer::manifest:
      break;
  }
  Json manifest = Json::object();
  manifest["latestVersion"] = config_.latestVersion;
  // The Linux build is published as a Debian package named after the version without its
  // build number (what scripts/package makes).
  std::string packageVersion = config_.latestVersion.substr(0, config_.latestVersion.find('+'));
  manifest["downloadUrl"] = config_.downloadUrl.empty()
                                ? config_.webBaseUrl + "/download/brem-vpn_" + packageVersion + "_amd64.deb"
                                : config_.downloadUrl;
  if (!config_.notes.empty()) manifest["notes"] = config_.notes;
  return jsonReply(200, manifest);
}

Reply WebPages::ipEcho(const Request& request, Json& /*log*/) {
  if (request.queryValue("format") == "json") return jsonReply(200, Json{{"ip", request.remoteAddress}});
  return Reply{200, "text/plain", request.remoteAddress + "\n"};
}

Reply WebPages::trace(const Request& request, Json& /*log*/) {
  std::string text;
  text += "fl=0devservice\n";
  text += "h=" + request.header("host") + "\n";
  text += "ip=" + request.remoteAddress + "\n";
  text += "ts=" + std::to_string(wallClockSeconds()) + "\n";
  text += "visit_scheme=http\n";
  text += "colo=LOCAL\n";
  text += "http=http/1.1\n";
  text += "loc=XX\n";
  text += "tls=off\n";
  text += "warp=off\n";
  return Reply{200, "text/plain", text};
}

Reply WebPages::page(const Request& request, Json& /*log*/) {
  // Plain text inside the page: the path is the only request-derived content and is escaped.
  std::string path;
  for (char c : request.path) {
    switch (c) {
      case '<': path += "&lt;"; break;
      case '>': path += "&gt;"; break;
      case '&': path += "&amp;"; break;
      case '"': path += "&quot;"; break;
      default: path += c;
    }
  }
  const std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>BREM VPN (local)</title></head><body>"
      "<h1>BREM VPN local stand-in</h1><p>This is <code>" + path +
      "</code> of brem-devservice, a test and demo tool. Nothing here is real.</p></body></html>";
  return Reply{200, "text/html; charset=utf-8", html};
}

}  // namespace brem::devservice
