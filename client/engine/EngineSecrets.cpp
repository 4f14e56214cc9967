// Remembered logins: kept only in the desktop's secret store (the Secret Service, through
// libsecret), under a schema of our own keyed by host, port and user. Without a session
// bus, or when the store fails, nothing is kept anywhere and the login serves this engine
// only; the log says so, and never holds the secret.
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "client/engine/EngineInternals.h"
#include "runtime/FileServices.h"

namespace client_engine {

namespace {

// The schema and attribute names are what a kept login is found by: after a change to one of them,
// logins stored earlier no longer match.
constexpr char kSchemaName[] = "com.velmordev.Kestrun.ServerLogin";
constexpr char kHostAttribute[] = "host";
constexpr char kPortAttribute[] = "port";
constexpr char kUserAttribute[] = "user";

const SecretSchema* LoginSchema() {
  // Built once, on first use, and static because callers receive its address. The zeroed rest of
  // the attributes array ends the list for libsecret.
  static const SecretSchema schema = [] {
    SecretSchema made{};
    made.name = kSchemaName;
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {kHostAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {kPortAttribute, SECRET_SCHEMA_ATTRIBUTE_INTEGER};
    made.attributes[2] = {kUserAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &schema;
}

// GDBus would otherwise try to start a bus of its own (and fail slowly) where there is
// none: the store is asked only when a session bus is there.
bool SessionBusPresent(std::string& problem) {
  // Either sign of a bus is enough: the address variable, or the socket named bus in the user's
  // runtime directory. A variable that is set but empty counts as unset.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && KsFileExists(std::string(runtime) + "/bus")) return true;
  problem = "no session bus for the secret store";
  return false;
}

// The failure's text, and the error freed.
std::string Problem(GError* error, const char* what) {
  // Takes ownership of the error, so callers must not touch it afterwards. With no error the
  // result is the bare description.
  std::string text = what;
  if (error) {
    text += std::string(": ") + error->message;
    g_error_free(error);
  }
  return text;
}

}  // namespace

bool StoreLogin(const std::string& host, uint16_t port, const std::string& user,
                const std::string& password, std::string& problem) {
  if (!SessionBusPresent(problem)) return false;
  // One login per server: the one kept before, for whatever user, makes way.
  if (!ForgetLogin(host, port, problem)) return false;
  GError* error = nullptr;
  const std::string label = "Kestrun server " + host + ":" + std::to_string(port);
  // The attributes are name and value pairs ended by a null. The port goes through the variable
  // arguments as an int, the type libsecret reads for an integer attribute.
  const gboolean stored =
      secret_password_store_sync(LoginSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 password.c_str(), nullptr, &error, kHostAttribute, host.c_str(),
                                 kPortAttribute, int(port), kUserAttribute, user.c_str(), nullptr);
  if (!stored) {
    problem = Problem(error, "the secret store refused the login");
    return false;
  }
  return true;
}

// Returns false when the store could not be asked or gave no readable login, and true with found
// false when it simply keeps none. The last line tells these apart by the problem text, so the
// caller must pass it in empty.
bool LookUpLogin(const std::string& host, uint16_t port, std::string& user, std::string& password,
                 bool& found, std::string& problem) {
  found = false;
  if (!SessionBusPresent(problem)) return false;
  GError* error = nullptr;
  // The user is left out of the search because the caller does not know it yet: it comes back from
  // the item's attributes. Unlocking may make the desktop ask for the keyring's password, so this
  // call can block for long.
  GList* items = secret_password_search_sync(
      LoginSchema(), SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error, kHostAttribute, host.c_str(), kPortAttribute, int(port), nullptr);
  if (error) {
    problem = Problem(error, "the secret store cannot be searched");
    return false;
  }
  for (GList* item = items; item && !found; item = item->next) {
    auto* retrievable = static_cast<SecretRetrievable*>(item->data);
    GError* retrieveError = nullptr;
    SecretValue* value =
        secret_retrievable_retrieve_secret_sync(retrievable, nullptr, &retrieveError);
    // An item that cannot be read does not end the search; its problem counts at the end if no
    // other item serves.
    if (!value) {
      problem = Problem(retrieveError, "the secret store cannot give the login");
      continue;
    }
    GHashTable* attributes = secret_retrievable_get_attributes(retrievable);
    const auto* name = static_cast<const char*>(
        attributes ? g_hash_table_lookup(attributes, kUserAttribute) : nullptr);
    gsize length = 0;
    // The secret's bytes belong to the value, so they are copied into password before the value is
    // released below. The length is passed on, so a zero byte inside would not cut the password
    // short.
    const gchar* secret = secret_value_get(value, &length);
    user = name ? name : "";
    password.assign(secret ? secret : "", secret ? length : 0);
    found = true;
    if (attributes) g_hash_table_unref(attributes);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return found || problem.empty();
}

bool ForgetLogin(const std::string& host, uint16_t port, std::string& problem) {
  if (!SessionBusPresent(problem)) return false;
  GError* error = nullptr;
  secret_password_clear_sync(LoginSchema(), nullptr, &error, kHostAttribute, host.c_str(),
                             kPortAttribute, int(port), nullptr);
  // The error is tested and not the call's result, which is also false when no item matched.
  // Forgetting a login that was not kept therefore succeeds, and StoreLogin relies on that for a
  // server's first login.
  if (error) {
    problem = Problem(error, "the secret store cannot forget the login");
    return false;
  }
  return true;
}

void RememberLoginOf(KSSearchCenter* center, const std::string& host, uint16_t port,
                     const std::string& user, const std::string& password) {
  std::string problem;
  // The store is asked before the lock is taken, because the call can block and the mutex is
  // shared with the other threads of the engine. The lock is for the log.
  const bool stored = StoreLogin(host, port, user, password, problem);
  std::lock_guard<std::mutex> lock(center->mutex);
  const std::string server = host + ":" + std::to_string(port);
  Log(center, stored ? "login of \"" + user + "\" for " + server + " remembered"
                     : "login for " + server + " not remembered: " + problem);
}

// Has three outcomes: a login found is logged and returned, a store that could not answer is
// logged with its problem, and a store without a login for this server stays silent. Just the
// first returns true.
bool RecallLoginOf(KSSearchCenter* center, const std::string& host, uint16_t port,
                   std::string& user, std::string& password) {
  std::string problem;
  bool found = false;
  const bool asked = LookUpLogin(host, port, user, password, found, problem);
  std::lock_guard<std::mutex> lock(center->mutex);
  const std::string server = host + ":" + std::to_string(port);
  if (found) {
    Log(center, "remembered login of \"" + user + "\" for " + server + " used");
  } else if (!asked) {
    Log(center, "no remembered login for " + server + ": " + problem);
  }
  return found;
}

void ForgetLoginOf(KSSearchCenter* center, const std::string& host, uint16_t port) {
  std::string problem;
  // Without a store there is nothing to forget, and nothing to say.
  std::string ignored;
  if (!SessionBusPresent(ignored)) return;
  const bool forgotten = ForgetLogin(host, port, problem);
  std::lock_guard<std::mutex> lock(center->mutex);
  if (!forgotten) {
    Log(center, "login for " + host + ":" + std::to_string(port) + " not forgotten: " + problem);
  }
}

}  // namespace client_engine

using namespace client_engine;

// An index has no login of its own, so the question goes to its parent server. Host and port are
// copied under the lock, which is released before the slow question to the store. Any problem with
// the store reads as no login.
bool KSHasSourcePersistentLogin(KSSourceRef source) {
  Require(source, "KSHasSourcePersistentLogin");
  std::string host;
  uint16_t port = 0;
  {
    std::lock_guard<std::mutex> lock(source->center->mutex);
    const KSSource* server = source->kind == kKSSourceServer ? source : source->parent;
    host = server->host;
    port = LoginPort(server);
  }
  std::string user, password, problem;
  bool found = false;
  LookUpLogin(host, port, user, password, found, problem);
  return found;
}
