// Where the application keeps its files, after the XDG base directories: its user defaults
// and the engine's settings in $XDG_CONFIG_HOME/kestrun, the engine's log in
// $XDG_STATE_HOME/Kestrun. The folders are made, owner only, when missing.
#pragma once

#include <QString>

inline constexpr char kAdminApplicationName[] = "Kestrun Search Admin";
inline constexpr char kAdminApplicationId[] = "com.velmordev.KestrunSearchAdmin";

QString AdminDefaultsPath();        // <id>.conf
QString AdminEngineSettingsPath();  // <id>.prefs
QString AdminLogPath();             // Kestrun Admin.log
// The private runtime folder of the application ($XDG_RUNTIME_DIR, else the config folder).
QString AdminRuntimeFolder();
