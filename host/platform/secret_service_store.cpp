#include "host/platform/secret_service_store.h"

#include <libsecret/secret.h>

#include "runtime/diagnostics.h"

namespace brem {
namespace {

constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr int kBusQueryMilliseconds = 2000;

const SecretSchema* schema() {
  static const SecretSchema kSchema = {"org.bremvpn.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes the error; its message never holds a secret (D-Bus errors name methods and objects).
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what + ": " + (error && error->message ? error->message : "unknown error");
  if (error) g_error_free(error);
  throw SecretBackendError(message);
}

// Asks the bus itself, with a short limit, so that a bus without any Secret Service costs
// milliseconds, not libsecret's 25-second D-Bus time-out.
bool secretServiceAvailable(GDBusConnection* bus, const char* method, const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      std::string(method) == "NameHasOwner" ? g_variant_new("(s)", kSecretServiceName) : nullptr,
      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, kBusQueryMilliseconds, nullptr, &error);
  if (!reply) fail(std::string("the session bus did not answer ") + method, error);
  bool found = false;
  if (std::string(replyType) == "(b)") {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned;
  } else {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) {
      if (std::string(name) == kSecretServiceName) found = true;
    }
    g_variant_iter_free(names);
  }
  g_variant_unref(reply);
  return found;
}

}  // namespace

SecretServiceBackend::SecretServiceBackend(std::string profile) : profile_(std::move(profile)) {}

void SecretServiceBackend::ensureReachable() {
  if (reachable_) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) fail("no session bus", error);
  // The shared connection (libsecret's too) would otherwise end the program when the bus goes.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool available =
      secretServiceAvailable(bus, "NameHasOwner", "(b)") || secretServiceAvailable(bus, "ListActivatableNames", "(as)");
  g_object_unref(bus);
  if (!available) throw SecretBackendError("no Secret Service on the session bus");
  reachable_ = true;
}

std::optional<std::string> SecretServiceBackend::lookup(const std::string& key) {
  ensureReachable();
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), "profile",
                                             profile_.c_str(), nullptr);
  if (error) fail("reading \"" + key + "\" from the Secret Service", error);
  if (!value) return std::nullopt;
  std::string text(value);
  secret_password_free(value);
  return text;
}

void SecretServiceBackend::store(const std::string& key, const std::string& label, const std::string& value) {
  ensureReachable();
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                               nullptr, &error, "key", key.c_str(), "profile", profile_.c_str(),
                                               nullptr);
  if (!stored) fail("writing \"" + key + "\" to the Secret Service", error);
}

void SecretServiceBackend::clear(const std::string& key) {
  ensureReachable();
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), "profile", profile_.c_str(), nullptr);
  if (error) fail("removing \"" + key + "\" from the Secret Service", error);
}

std::shared_ptr<SecretBackend> makeSecretBackend(const SecretEnvironment& environment, std::string profile) {
  std::string choice = environment("BREM_SECRET_STORE").value_or("");
  if (choice == "file") return nullptr;
  if (!choice.empty() && choice != "auto") {
    diagnostic("BREM_SECRET_STORE must be \"file\" or \"auto\", not \"" + choice + "\"; using \"auto\"");
  }
  if (environment("DBUS_SESSION_BUS_ADDRESS").value_or("").empty()) {
    diagnostic("secrets: no session bus, so no keyring; keeping them in the private settings files");
    return nullptr;
  }
  return std::make_shared<SecretServiceBackend>(std::move(profile));
}

}  // namespace brem
