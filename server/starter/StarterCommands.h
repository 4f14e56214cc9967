// StarterCommands: the rules about secrets that the settings commands of the
// administration batch apply ("GetStarterSettings", "SetStarterSettings").
//
// A settings reply that leaves the machine in the clear must not carry the private key,
// its passphrase, password hashes or index encryption passwords; the client then sends
// the document back without them, and a document without a secret must never wipe the
// secret that the store holds. So: an absent secret element means "keep", and an empty
// one means "clear".
//
// Threads: plain functions on trees and stores the caller holds (the Starter's mutex for
// a store that the daemon shares).
#pragma once

#include "foundation/StarterSettings.h"

typedef struct _mxml_node_s mxml_node_t;

namespace StarterCommands {

// Removes from a "Settings" element every element that holds a secret: the private key,
// the key's passphrase (both forms), users' password hashes (and plain passwords) and
// sources' anonymous password hashes (and plain passwords) and encryption passwords.
// Null is fine.
void RemoveSecrets(mxml_node_t* settings);

// After a "Settings" element was read into after (from a copy of before): a "User" whose
// element gives no password in any form keeps the hashes of the user of before with the
// same UID; a "Source" whose element gives no anonymous password keeps the anonymous
// hashes, and one that gives no encryption password keeps the encryption password, of the
// source of before with the same ID. Users and sources are matched to their elements in
// document order, as the reader builds them.
void KeepAbsentSecrets(mxml_node_t* settings, const StarterSettings& before,
                       StarterSettings& after);

}  // namespace StarterCommands
