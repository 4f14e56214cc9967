// A test's way to put a document straight into an indexer's open index: its content text and
// a record for its path, as the indexing pipeline would have added them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/Kestrun.h"
#include "indexer/Indexer.h"
#include "runtime/TextConversion.h"

namespace indexer_test {

inline void AddTextDocument(Indexer& indexer, const std::string& path, const std::string& text) {
  Indexer::DocData record;
  indexer.AllocDocData(path.c_str(), "", "", 1000000, 900000, 1000000, 0, 100, 1, true, true, "",
                       "", 0, "", record);
  const std::u16string content = KsUTF8ToUTF16(text);
  const char16_t* texts[Kestrun::kFieldCount] = {};
  int32_t lengths[Kestrun::kFieldCount] = {};
  texts[Kestrun::kFieldContent] = content.data();
  lengths[Kestrun::kFieldContent] = int32_t(content.size());
  const int32_t id =
      indexer.mEngine->AddDocument(texts, lengths, 1, Kestrun::kCompressionNone, 10000, -1,
                                   record.Data(), nullptr, record.Length());
  ASSERT_GE(id, 0) << indexer.mEngine->GetLastProblem();
}

}  // namespace indexer_test
