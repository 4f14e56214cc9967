// The symmetric key that encrypts stored passwords and the salt of password hashes: every
// server program and every client must use the same two values, so both come from one
// place. Built-in defaults let programs agree out of the box; an operator who changes them
// sets them in the shared preference domain on every machine:
//     ~/.config/kestrun/com.velmordev.KestrunShared.prefs (or /etc/xdg/kestrun/...)
//     SharedSymmetricKey = string:<text>
//     SharedPasswordSalt = string:<text>
// An absent or empty value keeps the default. Never log either value.
//
// Threads: KsSharedSecrets() reads the preferences once per process, on its first call
// from any thread; the returned reference stays valid and unchanged for the process's life.
#pragma once

#include <string>

struct KsSecrets {
  std::string symmetricKey;
  std::string passwordSalt;
};

// The process's values, read once.
const KsSecrets& KsSharedSecrets();
// Reads the preferences afresh, for tools and tests that change them.
KsSecrets KsLoadSharedSecrets();
