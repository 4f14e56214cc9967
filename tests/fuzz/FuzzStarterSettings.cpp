// libFuzzer target: the daemon's settings file reader on any bytes, as the settings file
// of the server's data folder (its side files absent). The certificate is not checked, so
// that no input makes the reader create key material. A file read whole and written back
// as the daemon writes it must read whole again and write the same file.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzFiles.h"
#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"

namespace {

constexpr char kFileName[] = "Kestrun Starter Settings.kssstg";

// The settings file after a store read it and, when it read it whole, wrote it back.
std::string ReadAndWrite(const std::string& path, bool& whole) {
  StarterSettings store;
  store.ReadStarterSettings(true, false, StarterSettings::CheckOnly);
  whole = store.CanWriteSettingsFile();
  if (!whole) return {};
  try {
    store.WriteStarterSettings(true, false);
  } catch (const HierarchicalException& failure) {
    std::fprintf(stderr, "fuzz: settings read whole do not write: %s\n", failure.what());
    std::abort();
  }
  return KsFuzzReadFile(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    KsFuzzFolder();
    std::string spec;
    StarterSettings().GetSettingsSpec(kFileName, true, false, spec);
    return spec;
  }();
  // The side files the last input's settings wrote would be read with this one.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::remove_all(folder);
  KsFuzzWriteFile(path, data, size);
  bool whole = false;
  const std::string first = ReadAndWrite(path, whole);
  if (!whole) return 0;
  bool again = false;
  const std::string second = ReadAndWrite(path, again);
  if (!again || second != first) {
    std::fprintf(stderr, "fuzz: written settings %s:\n%s\n---\n%s\n",
                 again ? "read back otherwise" : "do not read whole", first.c_str(),
                 second.c_str());
    std::abort();
  }
  return 0;
}
