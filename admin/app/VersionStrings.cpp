/*
 * Reads version strings with one anchored pattern per part, each independent of the others'
 * results. A part that is missing gives an empty capture, which converts to 0.
 */
#include "app/VersionStrings.h"

#include <QRegularExpression>

QString ApplicationVersion() { return QStringLiteral(KS_ADMIN_VERSION); }

bool VersionIsPreRelease(const QString& version, bool beta, bool alpha, bool development) {
  return (beta && version.contains('b')) || (alpha && version.contains('a')) ||
         (development && version.contains('d'));
}

bool CurrentAppVersionIsPreRelease() { return VersionIsPreRelease(ApplicationVersion()); }

QString FirstCapture(const QString& pattern, const QString& text) {
  const QRegularExpression expression(pattern);
  if (!expression.isValid()) return QString("");
  const QRegularExpressionMatch match = expression.match(text);
  if (!match.hasMatch()) return QString("");
  return match.captured(1);
}

// "5.1.3b4" gives 5, 1, 3, "b" and 4; "5.1 beta 2" gives 5, 1, 0, "beta" and 2. A cycle word is
// found only after a minor number.
VersionParts SplitVersion(const QString& version) {
  VersionParts parts;
  parts.major = FirstCapture(R"(^[^\d]*(\d+))", version).toLongLong();
  parts.minor = FirstCapture(R"(^[^\d]*\d+\.(\d+))", version).toLongLong();
  parts.bugFix = FirstCapture(R"(^[^\d]*\d+\.\d+\.(\d+))", version).toLongLong();
  parts.cycle = FirstCapture(R"(^[^\d]*\d+\.\d+(?:\.\d+)? *([^\d\. ]+))", version);
  parts.cycleRelease =
      FirstCapture(R"(^[^\d]*\d+\.\d+(?:\.\d+)? *[^\d\. ]+ *(\d+))", version).toLongLong();
  return parts;
}
