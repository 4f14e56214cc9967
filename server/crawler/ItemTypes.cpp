// ItemTypes: the extension table and the rules by mode. See ItemTypes.h.
#include "crawler/ItemTypes.h"

#include "formattypes/FormatTypes.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Mode bits as st_mode has them; the walk hands the mode over as it is.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kFolderMode = 0040000;
constexpr uint32_t kLinkMode = 0120000;
constexpr uint32_t kRegularMode = 0100000;
// Owner, group and other execute bits together; KsItemTypeOf tests for a non-zero result, so one
// of them is enough.
constexpr uint32_t kAnyExecute = 0111;

struct Extensions {
  KsItemType type;
  std::string_view list;  // space-separated, lower case
};

// Rows are tried from the top and the first match wins, so an extension put in two rows takes the
// type of the upper one. Words must be lower case with one space between them, because ExtensionOf
// lowers the name's extension and ListHolds compares whole words. The kOtherFile row is empty and
// matches nothing.
constexpr std::array<Extensions, 17> kExtensions = {{
    {KsItemType::kText, "txt text md markdown rst"},
    {KsItemType::kSource,
     "c h cc cpp cxx hpp hh hxx m mm java py rb pl pm php js ts go rs swift sh bash zsh cs kt "
     "scala lua sql r"},
    {KsItemType::kMarkup, "html htm xhtml xml xsl xslt plist rss atom"},
    {KsItemType::kPdf, "pdf"},
    {KsItemType::kWordProcessing, "doc docx odt rtf pages wpd"},
    {KsItemType::kSpreadsheet, "xls xlsx ods numbers csv tsv"},
    {KsItemType::kPresentation, "ppt pptx odp key"},
    {KsItemType::kMail, "eml emlx msg mbox"},
    {KsItemType::kEbook, "epub mobi azw azw3 fb2"},
    {KsItemType::kOtherText, "log ini conf cfg json yaml yml toml tex css"},
    {KsItemType::kProgram, "exe com app"},
    {KsItemType::kDiskImage, "dmg iso img vhd vhdx vmdk qcow2"},
    {KsItemType::kArchive, "zip tar gz tgz bz2 xz zst 7z rar deb rpm jar"},
    {KsItemType::kImage, "jpg jpeg png gif bmp tif tiff webp heic svg ico"},
    {KsItemType::kAudio, "mp3 wav flac aac ogg m4a aif aiff opus wma"},
    {KsItemType::kVideo, "mp4 mov avi mkv webm m4v mpg mpeg wmv flv"},
    {KsItemType::kOtherFile, ""},
}};

// Compares whole words, so "m" does not match inside "mm".
bool ListHolds(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    // The last word has no space after it: find gives npos, cut here to the list's length.
    const size_t end = std::min(list.find(' '), list.size());
    if (list.substr(0, end) == word) return true;
    // Steps over the word and its space without passing the end. For "pdf", end is 3 and end + 1
    // is cut back to 3, which empties the list and ends the loop.
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

// The lower-case text after the last "."; none for a name whose only "." leads it.
std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  // ".profile" has no extension, while "a.tar.gz" gives "gz". A name ending in a dot gives an
  // empty one further down.
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace

KsItemType KsItemTypeOf(const std::string& name, uint32_t mode) {
  // The whole type field is compared, not single bits: a link's 0120000 also contains the regular
  // file's 0100000.
  switch (mode & kTypeMask) {
    case kFolderMode:
      return KsItemType::kFolder;
    case kLinkMode:
      return KsItemType::kLink;
    case kRegularMode:
      break;
    default:
      return KsItemType::kSpecial;
  }
  const std::string extension = ExtensionOf(name);
  if (!extension.empty()) {
    for (const Extensions& entry : kExtensions) {
      if (ListHolds(entry.list, extension)) return entry.type;
    }
  }
  // Reached only when the table knows no type: "README" with mode 0755 is a program, with 0644
  // another file, but "run.sh" stays source whatever its execute bits.
  return (mode & kAnyExecute) != 0 ? KsItemType::kProgram : KsItemType::kOtherFile;
}

bool KsItemIsExtractable(const std::string& name, KsItemType type) {
  if (type == KsItemType::kFolder || type == KsItemType::kLink || type == KsItemType::kSpecial) {
    return false;
  }
  const std::string extension = ExtensionOf(name);
  return !extension.empty() && KsIsExtractableExtension(extension);
}

bool KsItemTypeKeepsRawCopy(KsItemType type) {
  const int32_t n = static_cast<int32_t>(type);
  // Works on the enum's numbers: 11 to 15 run from kFolder to kArchive, and 19 is kSpecial.
  // Renumbering KsItemType or adding a type changes what this answers.
  return !(n >= 11 && n <= 15) && n != 19;
}

bool KsItemTypeIsNamesOnly(KsItemType type) { return type == KsItemType::kOtherFile; }
