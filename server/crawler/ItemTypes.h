// ItemTypes: the kind of a walked item (its number is the bit of the location's file-type
// mask), found from the name's extension and the item's mode through one table, and what
// the kind means for indexing: whether its contents can be extracted, whether a raw copy
// of it is kept, whether only its name is indexed. docs/wire-format.md, "Item types".
//
// Threads: pure functions over a constant table, any thread.
#pragma once

#include <cstdint>
#include <string>

enum class KsItemType : int32_t {
  kText = 0,
  kSource = 1,
  kMarkup = 2,  // HTML and XML
  kPdf = 3,
  kWordProcessing = 4,
  kSpreadsheet = 5,
  kPresentation = 6,
  kMail = 7,
  kEbook = 8,
  kOtherText = 9,
  kOtherFile = 10,
  kFolder = 11,
  kLink = 12,
  kProgram = 13,
  kDiskImage = 14,
  kArchive = 15,
  kImage = 16,
  kAudio = 17,
  kVideo = 18,
  kSpecial = 19,  // FIFOs, sockets, devices
};

inline constexpr int32_t kKsItemTypeCount = 20;

// The bit of type in a file-type mask.
inline constexpr uint32_t KsItemTypeBit(KsItemType type) {
  return 1u << static_cast<int32_t>(type);
}

// The type of an item named name with the mode of st_mode: folders, links and special
// files by their mode; a regular file by its extension (case ignored), else a program when
// an execute bit is set, else other files.
KsItemType KsItemTypeOf(const std::string& name, uint32_t mode);

// Whether a file of that name and type is read for its text: a regular file whose
// extension the extractor reads (formattypes/FormatTypes.h). Folders, links and
// special files never are.
bool KsItemIsExtractable(const std::string& name, KsItemType type);
// Folders, links, programs, disk images, archives and special files get no raw copy.
bool KsItemTypeKeepsRawCopy(KsItemType type);
// Other files are indexed by name only.
bool KsItemTypeIsNamesOnly(KsItemType type);
