// DisplayNames: the names under which found documents are listed, the choice between a
// document's title and its file name by type, the path of this user's main index, and
// whether documents open in a tab.
#pragma once

#include <QString>

// A path as the server gives it: an empty path or one from the root comes back as it is; any
// other gets "/" in front, with "\" and "/" swapped after it.
QString ConvertPathToPosix(const QString& path);
// Whether items of the type of that extension are best listed by file name: false for the
// types whose items carry a meaningful title (contacts, mail, calendar entries); cached.
bool ShowFilenameForExtension(const QString& extension);
// The name a result is listed under: for a titled type its title ("title · author" with an
// author) or its author; otherwise, or without either, the stored display name for the
// metadata records of a Library folder, else the file name. extension, when given, receives
// the path's extension.
QString DisplayNameForPath(const char* path, const char* title, const char* displayName,
                           const char* author, QString* extension = nullptr);
// The main index of this user: "Index.ksindex" for version 1, else "Main Index.ksindex", in
// the folder "Kestrun" of the user's data folder, which is made private (0700) when missing.
QString MainIndexPathForVersion(int version);
// Whether documents open in a tab for the "OpenDocumentsInTabs" mode, its reverse on the
// Control key, and whether Control is held.
bool OpensInTab(int mode, bool reverseOnControl, bool controlHeld, bool multiple);
