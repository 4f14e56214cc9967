// libFuzzer target: the daemon's settings file reader on any bytes, as the settings file
// of the server's data folder (its side files absent). The certificate is not checked, so
// that no input makes the reader create key material.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzFiles.h"
#include "foundation/StarterSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    KsFuzzFolder();
    std::string spec;
    StarterSettings().GetSettingsSpec("Kestrun Starter Settings.kssstg", true, false, spec);
    return spec;
  }();
  KsFuzzWriteFile(path, data, size);
  StarterSettings store;
  store.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  return 0;
}
