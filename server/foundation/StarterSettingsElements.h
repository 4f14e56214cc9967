// The settings file's elements, spelt once. The reader and the writer of the file
// (StarterSettingsFile.cpp) and the text dump (StarterSettingsText.cpp) visit the same lists,
// so that no element can be written and then forgotten by the reader.
//
// Each list is in file order: the writer adds the elements in the order of the visit, and
// that order is part of the file. A plain element goes to the visitor's Int, String or Flag
// with its field and its Presence; an element with rules of its own goes to the visitor's
// Own at its place in the file, and each visitor spells those rules out itself.
//
// Threads: plain functions over a store the caller holds.
#pragma once

#include "foundation/StarterSettings.h"

namespace settings_elements {

// What an absent element means to the reader, and whether the writer leaves a value out.
enum class Presence {
  kKept,      // absent or unreadable: the field keeps its value; always written
  kZeroed,    // absent or unreadable: 0 or false; always written
  kOptional,  // absent or unreadable: 0 or false; 0 and false are not written
};

// The TLS material that may also live in side files beside the settings file.
inline constexpr char kCertificateElement[] = "TLSCertificateData";
inline constexpr char kPrivateKeyElement[] = "TLSPrivateKeyData";

// The root's elements with rules of their own: the format version; the data folder, where
// this machine's own wins; the daemon's boot and last times (64-bit, older 32-bit forms
// read); the fixed port, a range of one that the range elements then override; the key's
// passphrase (stored encrypted, an older form read and dropped).
enum class RootRule { kVersion, kKestrunFolder, kRunTimes, kFixedPort, kPassphrase };

// The root's elements up to the TLS material. The certificate step of a read comes after
// them (it may replace the material), before VisitRootAccountElements.
template <class Settings, class Visitor>
void VisitRootElements(Settings& s, Visitor& v) {
  v.Own(RootRule::kVersion);
  v.Int("StarterID", s.StarterID, Presence::kKept);
  v.String("StarterPath", s.StarterPath, Presence::kKept);
  v.Own(RootRule::kKestrunFolder);
  v.String("Name", s.Name, Presence::kKept);
  v.Int("StarterPID", s.StarterPID, Presence::kOptional);
  v.Own(RootRule::kRunTimes);
  v.Flag("DaemonMode", s.DaemonMode, Presence::kZeroed);
  v.Flag("DisableLaunchAtStartup", s.DisableLaunchAtStartup, Presence::kZeroed);
  v.Own(RootRule::kFixedPort);
  v.Int("StarterPortRangeFirst", s.StarterPortRangeFirst, Presence::kKept);
  v.Int("StarterPortRangeLast", s.StarterPortRangeLast, Presence::kKept);
  v.Int("StarterCurrentPort", s.StarterCurrentPort, Presence::kOptional);
  v.Int("IndexerPortRangeFirst", s.IndexerPortRangeFirst, Presence::kZeroed);
  v.Int("IndexerPortRangeLast", s.IndexerPortRangeLast, Presence::kZeroed);
  v.Int("ErrorCode", s.ErrorCode, Presence::kOptional);
  v.String("TLSCertificateDescription", s.TLSCertificateDescription, Presence::kKept);
  v.String(kCertificateElement, s.TLSCertificateData, Presence::kKept);
  v.String(kPrivateKeyElement, s.TLSPrivateKeyData, Presence::kKept);
  v.Own(RootRule::kPassphrase);
  v.String("TLSCustomDomainName", s.TLSCustomDomainName, Presence::kKept);
}

// The root's elements between the TLS material and the users.
template <class Settings, class Visitor>
void VisitRootAccountElements(Settings& s, Visitor& v) {
  v.Int("LastUserUID", s.LastUserUID, Presence::kZeroed);
  v.Flag("AllowPasswordChange", s.AllowPasswordChange, Presence::kZeroed);
}

// A user's password hashes: the SHA3-512 one, else the older one, else a plain password
// that the reader hashes.
enum class UserRule { kPassword };

template <class User, class Visitor>
void VisitUserElements(User& u, Visitor& v) {
  v.Int("UID", u.UID, Presence::kKept);
  v.String("Name", u.Name, Presence::kKept);
  v.Own(UserRule::kPassword);
  v.Flag("Admin", u.Admin, Presence::kOptional);
  v.Flag("RemoteAdmin", u.RemoteAdmin, Presence::kOptional);
}

// A source's elements with rules of their own: the ID (a new one when absent); the UID
// list; the anonymous password hashes (as a user's); the encryption password (stored
// encrypted, an older form read).
enum class SourceRule { kID, kUserUIDs, kAnonymousPassword, kEncryptionPassword };

template <class Source, class Visitor>
void VisitSourceElements(Source& s, Visitor& v) {
  v.Own(SourceRule::kID);
  v.Int("Kind", s.Kind, Presence::kKept);
  v.String("Name", s.Name, Presence::kKept);
  v.String("Host", s.Host, Presence::kKept);
  v.Int("Port", s.Port, Presence::kKept);
  v.String("Path", s.Path, Presence::kKept);
  v.Own(SourceRule::kUserUIDs);
  v.Flag("AnonymousLogin", s.AnonymousLogin, Presence::kZeroed);
  v.Own(SourceRule::kAnonymousPassword);
  v.Flag("AllowRemoteConnection", s.AllowRemoteConnection, Presence::kZeroed);
  v.String("SharedRoot", s.SharedRoot, Presence::kKept);
  v.String("SharedVolumeName", s.SharedVolumeName, Presence::kKept);
  v.String("SharedVolumeURL", s.SharedVolumeURL, Presence::kKept);
  v.Flag("RunInBackground", s.RunInBackground, Presence::kZeroed);
  v.Flag("ScheduledUpdate", s.ScheduledUpdate, Presence::kZeroed);
  v.Int("ScheduledDay", s.ScheduledDay, Presence::kKept);
  v.Int("ScheduledHour", s.ScheduledHour, Presence::kKept);
  v.Int("ScheduledMinute", s.ScheduledMinute, Presence::kKept);
  v.Own(SourceRule::kEncryptionPassword);
}

}  // namespace settings_elements
