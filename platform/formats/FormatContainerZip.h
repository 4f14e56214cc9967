// A bounded reader of the members of a zip archive held in memory (the office formats and
// EPUB): members found by name, each read in chunks counted while it inflates and stopped
// at the limits' maxInflatedBytes whatever the archive declares; the number of members is
// bounded too.
// Threads: one reader belongs to the thread that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/FormatDocument.h"

struct zip;

class KsZipReader {
 public:
  // More members than this and the archive is refused: no document of ours has as many,
  // and each costs memory and time before a byte is read.
  static constexpr int64_t kMaxMembers = 50000;

  // Opens bytes (which must outlive the reader); throws KsFormatError for what is no zip
  // archive, or holds too many members.
  KsZipReader(std::string_view bytes, const KsExtractionLimits& limits);
  ~KsZipReader();
  KsZipReader(const KsZipReader&) = delete;
  KsZipReader& operator=(const KsZipReader&) = delete;

  bool Has(const std::string& name) const;
  // The members' names, in the archive's order.
  std::vector<std::string> Names() const;
  // Hands the member's inflated bytes to chunk in pieces until the member ends or chunk
  // answers false. Throws KsFormatError when the member is missing, damaged, encrypted,
  // or inflates beyond the bound.
  void Read(const std::string& name, const std::function<bool(std::string_view)>& chunk) const;
  // The whole member, for the small ones (manifests, metadata).
  std::string ReadAll(const std::string& name) const;

 private:
  zip* mArchive = nullptr;
  uint64_t mMaxInflated;
};
