// Defaults: the application's user defaults. A value the user never set comes from the
// registered table; a set value is kept in an INI file of its own. Dictionaries (QVariantMap)
// and lists (QStringList, QVariantList) are stored as whole values: change a copy, then Set it.
//
// Main thread only. Set and Remove write through at once (the file is synced by Qt on Sync
// and at destruction).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class Defaults {
 public:
  explicit Defaults(const QString& path);

  // The values shown for keys the user has not set; a later registration of a key wins.
  void Register(const QVariantMap& values);
  QVariant Value(const QString& key) const;
  bool Bool(const QString& key) const { return Value(key).toBool(); }
  int Int(const QString& key) const { return Value(key).toInt(); }
  double Double(const QString& key) const { return Value(key).toDouble(); }
  QString String(const QString& key) const { return Value(key).toString(); }
  QVariantMap Dictionary(const QString& key) const { return Value(key).toMap(); }
  QStringList List(const QString& key) const { return Value(key).toStringList(); }
  // Whether the user's file holds the key (registered values do not count).
  bool Contains(const QString& key) const { return mStore.contains(key); }
  void Set(const QString& key, const QVariant& value);
  void Remove(const QString& key);
  void Sync() { mStore.sync(); }
  QString Path() const { return mStore.fileName(); }

  // The application's own defaults, for the code that has no owner to ask; null before the
  // controller made them.
  static Defaults* Shared();
  static void SetShared(Defaults* defaults);

 private:
  QSettings mStore;
  QVariantMap mRegistered;
};
