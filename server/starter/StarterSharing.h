// The file-sharing suggestions of the administration commands: a volume name and address
// for a folder about to be shared ("SuggestVolumeNameAndURL"), and the Samba share that
// already holds a folder ("SuggestFileSharingIntegration"). What they read of the machine
// comes in a Facts, so that tests can give their own mounts, tools and host.
//
// Only reading: the daemon never writes Samba's configuration nor its shares. AFP does not
// exist here (Debian has no AFP server): every share is an SMB share, and the AFP name
// never takes the place of the SMB name.
//
// Threads: an administration connection's thread; nothing is shared between calls.
#pragma once

#include <string>
#include <vector>

#include "runtime/FileSharing.h"
#include "runtime/ToolRunner.h"
#include "xml/XMLTreeHolder.h"

typedef struct _mxml_node_s mxml_node_t;

namespace StarterSharing {

struct Facts {
  KsToolRunner* runner = nullptr;
  std::string mountInfo;  // the text of /proc/self/mountinfo
  std::string hostName;
  std::string rootLabel;  // the file-system label of the volume at "/"
  KsSambaTools samba;
};
// The machine's own: the mounts, host name and root label now, the real tools (each with
// its 10-second limit) and the daemon's "SambaConfigFile" preference.
Facts MachineFacts(KsToolRunner& runner);

// A share name as one segment of an address: everything but unreserved ASCII letters,
// digits and "-._~" percent-encoded by its UTF-8 bytes ("My Docs" gives "My%20Docs").
std::string PathSegment(const std::string& name);

// The reply items of the two commands, "Success" last; path is the request's "Path".
void SuggestVolumeNameAndURL(const Facts& facts, const std::string& path,
                             std::vector<XMLTree>& items);
void SuggestFileSharingIntegration(const Facts& facts, const std::string& path,
                                   std::vector<XMLTree>& items);

}  // namespace StarterSharing
