#include "devservice/portal.h"

#include <string_view>

namespace brem::devservice {
namespace {

struct PortalFields {
  std::string callback;
  std::string authState;
  std::string platform;
  std::string callbackMode;
  std::string email;
};

// Scheme compared without case, as URL schemes are; anything else is refused, relative
// addresses included.
bool isDesktopCallback(std::string_view address) {
  constexpr std::string_view kScheme = "zoriver:";
  if (address.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = address[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  // One line, no spaces: it becomes a Location header.
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string encodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Reply refused(const std::string& why) {
  return Reply{400, "text/html; charset=utf-8",
               "<!doctype html><html><head><meta charset=\"utf-8\"><title>BREM VPN sign-in</title></head><body>"
               "<h1>Sign-in refused</h1><p>" + escapeHtml(why) + "</p></body></html>"};
}

Reply form(const PortalFields& fields, const std::string& error, int status) {
  auto hidden = [](const char* name, const std::string& value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + escapeHtml(value) + "\">";
  };
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>BREM VPN sign-in</title></head><body>"
      "<h1>Sign in to BREM VPN</h1><p>Local stand-in portal for tests and the demo. Nothing here is real.</p>";
  if (!error.empty()) html += "<p class=\"error\" role=\"alert\">" + escapeHtml(error) + "</p>";
  html += "<form method=\"post\" action=\"/portal\">" + hidden("desktop_callback", fields.callback) +
          hidden("auth_state", fields.authState) + hidden("platform", fields.platform) +
          hidden("callback_mode", fields.callbackMode) +
          "<label>E-mail <input type=\"email\" name=\"email\" autocomplete=\"username\" value=\"" +
          escapeHtml(fields.email) +
          "\"></label><label>Password <input type=\"password\" name=\"password\" "
          "autocomplete=\"current-password\"></label><button type=\"submit\">Sign in</button></form></body></html>";
  return Reply{status, "text/html; charset=utf-8", html};
}

}  // namespace

std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Reply Portal::show(const Request& request, Json& log) {
  PortalFields fields{request.queryValue("desktop_callback"), request.queryValue("auth_state"),
                      request.queryValue("platform"), request.queryValue("callback_mode"), ""};
  log["platform"] = fields.platform;
  if (!isDesktopCallback(fields.callback)) return refused("The sign-in link does not come from the BREM VPN app.");
  return form(fields, "", 200);
}

Reply Portal::signIn(const Request& request, Json& log) {
  PortalFields fields{request.formValue("desktop_callback"), request.formValue("auth_state"),
                      request.formValue("platform"), request.formValue("callback_mode"), request.formValue("email")};
  log["email"] = fields.email;
  if (!isDesktopCallback(fields.callback)) return refused("The sign-in link does not come from the BREM VPN app.");

  Request call;
  call.method = "POST";
  call.path = "/identitytoolkit/v1/accounts:signInWithPassword";
  call.query.emplace("key", apiKey_);
  call.headers["content-type"] = "application/json";
  call.body = Json{{"email", fields.email}, {"password", request.formValue("password")}, {"returnSecureToken", true}}
                  .dump();
  call.remoteAddress = request.remoteAddress;
  Json ignored = Json::object();
  Reply answer = identity_.signInWithPassword(call, ignored);
  if (answer.status != 200) return form(fields, "Wrong e-mail or password.", 401);

  Json session = Json::parse(answer.body);
  std::string location = fields.callback;
  location += location.find('?') == std::string::npos ? '?' : '&';
  location += "idToken=" + encodeQueryValue(session.value("idToken", "")) +
              "&refreshToken=" + encodeQueryValue(session.value("refreshToken", "")) +
              "&email=" + encodeQueryValue(session.value("email", "")) +
              "&expiresIn=" + encodeQueryValue(session.value("expiresIn", "3600")) +
              "&auth_state=" + encodeQueryValue(fields.authState);
  Reply redirect{303, "text/html; charset=utf-8", "<!doctype html><p>Returning to the BREM VPN app…</p>"};
  redirect.location = location;
  return redirect;
}

}  // namespace brem::devservice
