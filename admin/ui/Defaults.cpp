/*
 * Looks settings up in an INI file first and then in a table of registered values held only in
 * memory.
 */
#include "ui/Defaults.h"

namespace {
Defaults* sShared = nullptr;
}

Defaults::Defaults(const QString& path) : mStore(path, QSettings::IniFormat) {}

void Defaults::Register(const QVariantMap& values) {
  for (auto it = values.begin(); it != values.end(); ++it) mRegistered.insert(it.key(), it.value());
}

QVariant Defaults::Value(const QString& key) const {
  if (mStore.contains(key)) return mStore.value(key);
  // A key found in neither gives an invalid QVariant, which the typed getters turn into false, 0
  // or empty.
  return mRegistered.value(key);
}

void Defaults::Set(const QString& key, const QVariant& value) { mStore.setValue(key, value); }

void Defaults::Remove(const QString& key) { mStore.remove(key); }

Defaults* Defaults::Shared() { return sShared; }

void Defaults::SetShared(Defaults* defaults) { sShared = defaults; }
