// libFuzzer target: the preferences file reader on any bytes, as the user's file of a
// domain. What it keeps, saved and read again, must save to the same text.
// Threads: libFuzzer's one thread.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzFiles.h"
#include "runtime/CPreferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string domain = "com.velmordev.fuzz";
  static const std::string path = KsFuzzFolder() + "/kestrun/" + domain + ".prefs";
  KsFuzzWriteFile(path, data, size);
  std::string first;
  {
    CPreferences preferences(domain);
    preferences.Save();
    first = KsFuzzReadFile(path);
  }
  CPreferences again(domain);
  again.Save();
  const std::string second = KsFuzzReadFile(path);
  if (second != first) {
    std::fprintf(stderr, "fuzz: saved preferences read back otherwise:\n%s\n---\n%s\n",
                 first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
