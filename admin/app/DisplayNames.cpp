/*
 * Chooses the name a found document is listed under, names the main index file and decides on
 * opening in tabs. DisplayNameForPath joins the helpers: the path is converted first, its suffix
 * then decides between title and file name, and its folders decide whether a stored name counts.
 * Answers per extension stay in a static map without a lock, so calls must not overlap between
 * threads.
 */
#include "app/DisplayNames.h"

#include <sys/stat.h>

#include <map>

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>

namespace {

// Types whose items are named by their content (a person, a subject, an event): their file
// names are only storage keys.
bool HasMeaningfulTitle(const QMimeType& type) {
  static const char* const kTitled[] = {"text/vcard",       "text/x-vcard",
                                        "message/rfc822",   "text/calendar",
                                        "text/x-vcalendar", "application/vnd.ms-outlook"};
  // Also true for a type derived from a listed one.
  for (const char* name : kTitled)
    if (type.inherits(name)) return true;
  return false;
}

bool IsMetadataRecord(const QString& path) {
  if (!path.contains("/Library/")) return false;
  return (path.contains("/CoreData/") && path.contains("/ExternalRecords/")) ||
         (path.contains("/Application Support/") && path.contains("/Spotlight/")) ||
         path.contains("/Metadata/");
}

}  // namespace

QString ConvertPathToPosix(const QString& path) {
  if (path.isEmpty() || path.startsWith('/')) return path;
  // The separators trade places, so a slash inside a name survives as a backslash: "Disk\a/b"
  // becomes "/Disk/a\b".
  QString converted = "/";
  converted.reserve(path.size() + 1);
  for (QChar c : path) {
    if (c == '\\')
      converted += '/';
    else if (c == '/')
      converted += '\\';
    else
      converted += c;
  }
  return converted;
}

bool ShowFilenameForExtension(const QString& extension) {
  // The seeded extensions get their answer without asking the MIME database.
  static std::map<QString, bool> cache{
      {"PMMessageMD", false}, {"mozeml", false}, {"olk15MsgSource", false}};
  const auto found = cache.find(extension);
  if (found != cache.end()) return found->second;
  bool show = true;
  if (!extension.isEmpty()) {
    // The file name is made up: matching by extension looks at the name alone and opens no file.
    // An extension the database doesn't know keeps show true.
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile("x." + extension, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) show = !HasMeaningfulTitle(type);
  }
  cache.emplace(extension, show);
  return show;
}

QString DisplayNameForPath(const char* path, const char* title, const char* displayName,
                           const char* author, QString* extension) {
  const QString posix = ConvertPathToPosix(QString::fromUtf8(path ? path : ""));
  const QFileInfo info(posix);
  const QString suffix = info.suffix();
  if (extension) *extension = suffix;
  const QString titleText = QString::fromUtf8(title ? title : "");
  const QString authorText = QString::fromUtf8(author ? author : "");
  // A titled type with neither title nor author falls through to the rules for file names below.
  if (!ShowFilenameForExtension(suffix)) {
    if (!titleText.isEmpty())
      return authorText.isEmpty() ? titleText
                                  : QString("%1 %2 %3").arg(titleText, QChar(0x00B7), authorText);
    if (!authorText.isEmpty()) return authorText;
  }
  const QString stored = QString::fromUtf8(displayName ? displayName : "");
  if (!stored.isEmpty() && IsMetadataRecord(posix)) return stored;
  return info.fileName();
}

QString MainIndexPathForVersion(int version) {
  const QString folder =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Kestrun";
  // Indexes hold the text of every document: only their owner reads them.
  if (!QFileInfo::exists(folder) && QDir().mkpath(folder))
    ::chmod(QFile::encodeName(folder).constData(), 0700);
  return folder + (version == 1 ? "/Index.ksindex" : "/Main Index.ksindex");
}

bool OpensInTab(int mode, bool reverseOnControl, bool controlHeld, bool multiple) {
  const bool reversed = reverseOnControl && controlHeld;
  // Reversing is no plain negation: in mode 2 it turns several documents away from tabs, but a
  // single one still opens without a tab. Modes not listed ignore the Control key.
  switch (mode) {
    case 3:
      return !reversed;
    case 2:
      return multiple && !reversed;
    case 0:
      return reversed;
    default:
      return false;
  }
}
