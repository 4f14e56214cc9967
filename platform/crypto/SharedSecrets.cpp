#include "crypto/SharedSecrets.h"

#include "runtime/CPreferences.h"

namespace {

// Defaults shared by every program of this system; see the header for overriding them.
constexpr char kDefaultSymmetricKey[] = "g4dHOJ6ekl02S23TzKR1CXADxh";        // 26 characters
constexpr char kDefaultPasswordSalt[] = "SZPePp7ozE4HslM7TlQlPN6SUoD4KDE4";  // 32 characters

std::string ValueOr(const CPreferences& prefs, const char* key, const char* fallback) {
  std::string value;
  if (prefs.GetString(key, value) && !value.empty()) return value;
  return fallback;
}

}  // namespace

KsSecrets KsLoadSharedSecrets() {
  CPreferences prefs(kKsSharedPrefsDomain);
  return {ValueOr(prefs, "SharedSymmetricKey", kDefaultSymmetricKey),
          ValueOr(prefs, "SharedPasswordSalt", kDefaultPasswordSalt)};
}

const KsSecrets& KsSharedSecrets() {
  static const KsSecrets secrets = KsLoadSharedSecrets();
  return secrets;
}
