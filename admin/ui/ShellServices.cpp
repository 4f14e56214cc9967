#include "ui/ShellServices.h"

#include <cstring>

#include <QCoreApplication>

namespace {
ShellServices* sShared = nullptr;
}

ShellServices* ShellServices::Shared() { return sShared; }

void ShellServices::SetShared(ShellServices* services) { sShared = services; }

QString LocalizedSourceName(const char* engineName) {
  if (!engineName) return {};
  // The engine's category names are keys, not texts: their English text lives here.
  if (std::strcmp(engineName, kKSLocalStarterName) == 0)
    return QCoreApplication::translate("SearchSources", "This Computer");
  // The default index is named after its package, "Main Index.ksindex".
  if (std::strcmp(engineName, kKSDefaultIndexName) == 0)
    return QCoreApplication::translate("SearchSources", "Main Index");
  return QString::fromUtf8(engineName);
}
