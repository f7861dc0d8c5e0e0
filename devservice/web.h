#pragma once
// The web-site pieces the client reads besides the API: the update manifest, the public-address
// echo and resolver trace page that the self-check uses, and placeholder pages for what the
// client opens in a browser (portal, billing, download). No authentication. Thread-safe.

#include <string>

#include "devservice/exchange.h"

namespace brem::devservice {

// What the update manifest answers: the manifest, or a failure a client must survive.
enum class ManifestAnswer { manifest, unavailable, array };

struct WebConfig {
  std::string webBaseUrl;
  std::string latestVersion;  // the manifest's "latestVersion"
  std::string downloadUrl;    // the manifest's "downloadUrl"; "" gives <web base>/download/
  std::string notes;          // the manifest's "notes"; "" leaves the key out
  ManifestAnswer manifestAnswer = ManifestAnswer::manifest;
};

class WebPages {
 public:
  explicit WebPages(WebConfig config);

  Reply updateManifest(const Request& request, Json& log);  // GET /app-updates/{linux,macos}.json
  Reply ipEcho(const Request& request, Json& log);          // GET /ip-echo[?format=json]
  Reply trace(const Request& request, Json& log);           // GET /cdn-cgi/trace
  Reply page(const Request& request, Json& log);            // GET /portal, /billing/…, /download/

 private:
  WebConfig config_;
};

}  // namespace brem::devservice
