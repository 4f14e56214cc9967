// The bounded zip member reader over libzip, on a buffer source: no file name is ever
// given to libzip, and the sizes the archive declares are never trusted for a bound.
#include "formats/FormatContainerZip.h"

#include <zip.h>

#include <memory>

// Opens an archive over the caller's own bytes and keeps the libzip handle for lookups, listing
// and reads by member name. Construction either leaves a usable handle or throws, so the other
// methods use it without a null test. ReadAll only gathers the pieces that Read delivers, which
// leaves Read as the one place where inflated bytes are counted.
KsZipReader::KsZipReader(std::string_view bytes, const KsExtractionLimits& limits)
    : mMaxInflated(limits.maxInflatedBytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw std::bad_alloc();
  }
  // A successful open takes over the source, which zip_discard later releases; after a failed open
  // it still belongs to the caller, hence the zip_source_free below.
  mArchive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!mArchive) {
    zip_source_free(source);
    std::string reason = std::string("not a readable zip archive: ") + zip_error_strerror(&error);
    zip_error_fini(&error);
    throw KsFormatError{reason};
  }
  zip_error_fini(&error);
  if (zip_get_num_entries(mArchive, 0) > kMaxMembers) {
    // The destructor does not run for a constructor that throws, so the handle is released here.
    zip_discard(mArchive);
    mArchive = nullptr;
    throw KsFormatError{"zip archive with too many members"};
  }
}

KsZipReader::~KsZipReader() {
  if (mArchive) zip_discard(mArchive);
}

bool KsZipReader::Has(const std::string& name) const {
  return zip_name_locate(mArchive, name.c_str(), 0) >= 0;
}

std::vector<std::string> KsZipReader::Names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(mArchive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(mArchive, zip_uint64_t(i), 0);
    if (name) names.emplace_back(name);
  }
  return names;
}

void KsZipReader::Read(const std::string& name,
                       const std::function<bool(std::string_view)>& chunk) const {
  const zip_int64_t index = zip_name_locate(mArchive, name.c_str(), 0);
  if (index < 0) throw KsFormatError{"zip member missing: " + name};
  zip_file_t* file = zip_fopen_index(mArchive, zip_uint64_t(index), 0);
  if (!file) {
    throw KsFormatError{"zip member unreadable: " + name + " (" +
                        zip_error_strerror(zip_get_error(mArchive)) + ")"};
  }
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  std::string buffer(size_t(256) << 10, '\0');
  uint64_t total = 0;
  for (;;) {
    // Each round overwrites the buffer, so chunk must copy whatever it wants to keep.
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) {
      throw KsFormatError{"zip member damaged: " + name + " (" +
                          zip_error_strerror(zip_file_get_error(file)) + ")"};
    }
    if (got == 0) return;
    total += uint64_t(got);
    // Tested before the piece is handed on: with a bound of 1000 and 900 bytes delivered, a piece
    // of 100 passes and one of 101 throws. Earlier pieces have already reached the caller.
    if (total > mMaxInflated) throw KsFormatError{"zip member inflates beyond the bound: " + name};
    if (!chunk(std::string_view(buffer.data(), size_t(got)))) return;
  }
}

std::string KsZipReader::ReadAll(const std::string& name) const {
  std::string all;
  Read(name, [&](std::string_view piece) {
    all.append(piece);
    return true;
  });
  return all;
}
