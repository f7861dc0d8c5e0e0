#pragma once
// The web portal's browser sign-in: GET /portal shows an e-mail and password form for a desktop
// client, POST /portal signs in through the identity stand-in and sends the browser back to the
// client's callback address (303) with the session in the query:
//   zoriver://auth?idToken=…&refreshToken=…&email=…&expiresIn=…&auth_state=<as given>
// A wrong password shows the form again with an error. Only a "zoriver" callback address is
// followed, so the page cannot be used to send a session (or a person) anywhere else; every
// value the page echoes is HTML-escaped. Thread-safe (the identity service is).

#include <string>

#include "devservice/exchange.h"
#include "devservice/identity.h"

namespace brem::devservice {

class Portal {
 public:
  Portal(IdentityService& identity, std::string apiKey) : identity_(identity), apiKey_(std::move(apiKey)) {}

  Reply show(const Request& request, Json& log);    // GET /portal
  Reply signIn(const Request& request, Json& log);  // POST /portal

 private:
  IdentityService& identity_;
  std::string apiKey_;
};

// `text` with & < > " ' replaced by their character references.
[[nodiscard]] std::string escapeHtml(const std::string& text);

}  // namespace brem::devservice
