// ShellServices: what the windows (the settings window, later the previews) use of the
// application's shell without linking it: the one engine handle, the command-result
// registries, a direct pump pass for code that must wait for a reply, and the display names
// of sources. The controller provides it for the life of the engine handle.
#pragma once

#include <QString>

#include "client/engine/KSClientEngine.h"
#include "ui/ListenerRegistry.h"

class ShellServices {
 public:
  virtual KSSearchCenterRef SearchCenter() const = 0;
  virtual CollectionListenerRegistry& CollectionListeners() = 0;
  virtual ServerListenerRegistry& ServerListeners() = 0;
  // One pump pass now (the engine's idle step and the delivery of finished results).
  virtual void DelayedIdle() = 0;

  // Null before the controller exists and after it released the engine.
  static ShellServices* Shared();
  static void SetShared(ShellServices* services);

 protected:
  ~ShellServices() = default;
};

// The name to show for a source's engine name: the translation context "SearchSources"
// names the engine's categories (the local starter); any other name comes back as it is.
QString LocalizedSourceName(const char* engineName);
