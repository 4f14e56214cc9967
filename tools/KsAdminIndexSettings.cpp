// ks-admin's "index NAME settings": the index's locations and its update schedule, as the
// index sends them.
#include <cstdio>
#include <string>
#include <vector>

#include "KsAdmin.h"

namespace ks_admin {

int RunIndexSettings(Session& session, KSSourceRef index, const std::vector<std::string>&) {
  KSSourceInfos infos;
  KSGetSourceInfos(index, &infos);
  KSCollectionRef collection = infos.collection;
  // The index's connection may still be on its way: its settings are asked once it is up.
  session.WaitUntil([&] {
    KSGetSourceInfos(index, &infos);
    return infos.subState == kKSStateConnected || !infos.running;
  });
  const std::optional<bool> received =
      collection ? session.WaitCollectionResult(KSGetCollectionSettings(collection)) : std::nullopt;
  if (!received || !*received) {
    std::printf("the settings of %s did not come (is the index running?)\n", infos.name);
    return 1;
  }
  const int32_t count = KSCollectionSettingsCountIndexedLocations(collection);
  for (int32_t i = 0; i < count; ++i) {
    bool enabled = false;
    const char* definition = "";
    const char* path = "";
    if (!KSCollectionSettingsIndexedLocationGetInfo(collection, i, &enabled, &definition, nullptr,
                                                    nullptr, nullptr, &path, nullptr, nullptr,
                                                    nullptr, nullptr)) {
      continue;
    }
    // A predefined location without a path of its own is named by its definition.
    std::printf("location\t%s\t%s\n", path[0] ? path : definition,
                enabled ? "enabled" : "disabled");
  }
  bool every = false;
  int32_t day = 0, hour = 0, minute = 0;
  KSCollectionSettingsGetUpdateSettings(collection, &every, &day, &hour, &minute);
  std::printf("schedule\t%s\t%d\t%d\t%d\n", every ? "on" : "off", day, hour, minute);
  return 0;
}

}  // namespace ks_admin
