#include "crypto/SharedSecrets.h"

#include <gtest/gtest.h>

#include "platform/runtime/RuntimeTestSupport.h"
#include "runtime/CPreferences.h"

namespace {

class SharedSecretsTest : public testing::Test {
 protected:
  void SetUp() override {
    env.Set("XDG_CONFIG_HOME", dir / "config");
    env.Set("XDG_CONFIG_DIRS", dir / "etc");
  }
  ScopedTempDir dir;
  ScopedEnvironment env;
};

TEST_F(SharedSecretsTest, DefaultsHaveTheSharedLengths) {
  KsSecrets secrets = KsLoadSharedSecrets();
  EXPECT_EQ(secrets.symmetricKey.size(), 26u);
  EXPECT_EQ(secrets.passwordSalt.size(), 32u);
}

TEST_F(SharedSecretsTest, PreferencesOverrideAndEmptyValuesKeepDefaults) {
  const KsSecrets defaults = KsLoadSharedSecrets();
  {
    CPreferences prefs(kKsSharedPrefsDomain);
    prefs.SetString("SharedSymmetricKey", "operator-chosen-key");
    prefs.SetString("SharedPasswordSalt", "");
    prefs.Save();
  }
  KsSecrets secrets = KsLoadSharedSecrets();
  EXPECT_EQ(secrets.symmetricKey, "operator-chosen-key");
  EXPECT_EQ(secrets.passwordSalt, defaults.passwordSalt);
}

}  // namespace
