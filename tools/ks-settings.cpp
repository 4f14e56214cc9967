// ks-settings: what the server programs read from the settings file of this user's data
// folder (found through XDG_DATA_HOME or HOME, like the programs themselves), as a stable
// text without the secrets. Operators use it to check a settings file by hand; tests use it
// to see the reader and the writer from outside.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/HierarchicalException.h"
#include "foundation/StarterSettings.h"
#include "foundation/StarterSettingsText.h"

namespace {

const char kUsage[] =
    "usage: ks-settings [--check-certificate] [--write]\n"
    "  Prints the server settings of the data folder, secrets shown only as (set) or\n"
    "  (empty).\n"
    "  --check-certificate  also judge the TLS pair (never changes it)\n"
    "  --write              write the settings back as the stopped daemon does, then print\n"
    "Exit status: 0 read whole, 1 the settings file could not be read whole (the settings\n"
    "are printed as far as they were read and never written), 2 other failures.\n";

int Run(int argc, char** argv) {
  bool checkCertificate = false;
  bool write = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check-certificate") == 0) {
      checkCertificate = true;
    } else if (std::strcmp(argv[i], "--write") == 0) {
      write = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  StarterSettings settings;
  settings.ReadStarterSettings(true, checkCertificate, StarterSettings::CheckOnly);
  std::string writeFailure;
  if (write) {
    try {
      settings.WriteStarterSettings(true, false);
    } catch (const HierarchicalException& e) {
      writeFailure = e.what();
    }
  }
  std::fputs(DescribeStarterSettings(settings).c_str(), stdout);
  if (!settings.GetReadProblem().empty()) {
    std::fprintf(stderr, "ks-settings: %s\n", settings.GetReadProblem().c_str());
  }
  if (!writeFailure.empty()) {
    std::fprintf(stderr, "ks-settings: not written: %s\n", writeFailure.c_str());
  }
  if (!settings.GetReadProblem().empty()) return 1;
  return writeFailure.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    std::fprintf(stderr, "ks-settings: %s\n", CurrentHierarchicalException().what());
    return 2;
  }
}
