/*
 * Checks how an item's type follows from its name and mode, and what that type then decides. Two
 * tables pair names with modes: the first tests KsItemTypeOf alone, the second hands its result,
 * with the same name, to KsItemIsExtractable. The last test walks the numeric values of the
 * enumeration, so it also pins their order. No file is created, as the modes are plain numbers.
 */
#include "crawler/ItemTypes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Modes are whole st_mode words in octal: the last three digits are permissions and the digits
// before them the kind of file, so 0100644 is a regular file with 0644.
constexpr uint32_t kFile = 0100644;
constexpr uint32_t kExecutable = 0100755;

TEST(ItemTypesTest, TypeComesFromTheModeThenTheExtension) {
  const struct {
    const char* name;
    uint32_t mode;
    KsItemType type;
  } cases[] = {
      {"notes.txt", kFile, KsItemType::kText},
      {"README.MD", kFile, KsItemType::kText},
      {"main.cpp", kFile, KsItemType::kSource},
      {"build.sh", kExecutable, KsItemType::kSource},  // the extension wins over the mode
      {"page.html", kFile, KsItemType::kMarkup},
      {"a.PDF", kFile, KsItemType::kPdf},
      {"letter.docx", kFile, KsItemType::kWordProcessing},
      {"sums.ods", kFile, KsItemType::kSpreadsheet},
      {"talk.pptx", kFile, KsItemType::kPresentation},
      {"mail.eml", kFile, KsItemType::kMail},
      {"book.epub", kFile, KsItemType::kEbook},
      {"app.log", kFile, KsItemType::kOtherText},
      {"data.bin", kFile, KsItemType::kOtherFile},
      {"noextension", kFile, KsItemType::kOtherFile},
      {".bashrc", kFile, KsItemType::kOtherFile},  // a leading dot starts no extension
      {"trailingdot.", kFile, KsItemType::kOtherFile},
      {"photos.tar.gz", kFile, KsItemType::kArchive},
      {"disk.iso", kFile, KsItemType::kDiskImage},
      {"tool", kExecutable, KsItemType::kProgram},
      {"setup.exe", kFile, KsItemType::kProgram},
      {"cat.JPG", kFile, KsItemType::kImage},
      {"song.flac", kFile, KsItemType::kAudio},
      {"film.mkv", kFile, KsItemType::kVideo},
      {"folder.txt", 0040755, KsItemType::kFolder},
      {"link.txt", 0120777, KsItemType::kLink},
      {"pipe.txt", 0010644, KsItemType::kSpecial},
      {"socket", 0140755, KsItemType::kSpecial},
      {"disk", 0060660, KsItemType::kSpecial},
  };
  // The kind of file comes first, so folder.txt with 0040755 is a folder. Execute bits matter only
  // where the extension decides nothing: tool becomes a program, noextension stays kOtherFile.
  for (const auto& c : cases) {
    EXPECT_EQ(KsItemTypeOf(c.name, c.mode), c.type) << c.name;
  }
}

// Extractable: a file whose extension the extractor reads, whatever its type by name; a
// folder, link or special file never, whatever its name.
TEST(ItemTypesTest, AFileIsExtractableByItsExtension) {
  const struct {
    const char* name;
    uint32_t mode;
    bool extractable;
  } cases[] = {
      {"notes.txt", kFile, true},   {"REPORT.PDF", kFile, true},  {"card.vcf", kFile, true},
      {"meeting.ics", kFile, true}, {"ls.1", kFile, true},        {"page.1.gz", kFile, true},
      {"slides.pptx", kFile, true}, {"old.doc", kFile, false},    {"photo.jpg", kFile, false},
      {"README", kFile, false},     {".txt", kFile, false},       {"folder.txt", 0040755, false},
      {"link.txt", 0120777, false}, {"pipe.txt", 0010644, false}, {"run.sh", 0100755, true},
  };
  // The type is computed from the same row, so pipe.txt arrives as kSpecial and is refused
  // although notes.txt has the same extension.
  for (const auto& c : cases) {
    EXPECT_EQ(KsItemIsExtractable(c.name, KsItemTypeOf(c.name, c.mode)), c.extractable) << c.name;
  }
}

TEST(ItemTypesTest, WhatEachTypeMeansForIndexing) {
  for (int32_t n = 0; n < kKsItemTypeCount; ++n) {
    const auto type = static_cast<KsItemType>(n);
    // These are raw enumerator values: inserting a type before 19 shifts them, and the numbers
    // here must follow.
    EXPECT_EQ(KsItemTypeKeepsRawCopy(type), !((n >= 11 && n <= 15) || n == 19)) << n;
    EXPECT_EQ(KsItemTypeIsNamesOnly(type), n == 10) << n;
    EXPECT_EQ(KsItemTypeBit(type), 1u << n);
  }
}

}  // namespace
