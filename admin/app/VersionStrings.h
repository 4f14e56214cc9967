// The application's version (set by the build) and the reading of version strings such as
// "5.1.3b4" or "5.1 beta 2": major, minor and fix numbers, a cycle word and its number.
#pragma once

#include <cstdint>

#include <QString>

QString ApplicationVersion();
// Whether the version holds "b", "a" or "d" (each looked for when its flag is set).
bool VersionIsPreRelease(const QString& version, bool beta = true, bool alpha = true,
                         bool development = true);
bool CurrentAppVersionIsPreRelease();

struct VersionParts {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t bugFix = 0;
  QString cycle;
  int64_t cycleRelease = 0;
};
VersionParts SplitVersion(const QString& version);

// Capture group 1 of the first match of pattern in text, or ""; a pattern that does not
// compile never matches.
QString FirstCapture(const QString& pattern, const QString& text);
