// BenchCorpus: a deterministic corpus of synthetic but realistically shaped documents for
// the indexing benchmarks. Nothing is downloaded: the text comes from a fixed vocabulary
// with a Zipf-like word distribution (a few hundred common English words at the head, a
// long tail of made-up words, a sprinkling of accented ones), in sentences and paragraphs
// of varied length, with the occasional number, comma and capitalised name.
//
// Document i depends only on the seed and on i, so two processes that each generate the
// corpus themselves index byte-identical texts, and no process has to hold the whole
// corpus in memory (which would also blur the peak-memory figure of a run).
//
// Threads: a BenchCorpus is read-only once built; Generate may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct BenchDocument {
  std::string path;    // "/corpus/<folder>/<sub>/<name>", unique per document
  std::string name;    // last component of path
  std::string folder;  // name of the parent folder
  std::string title;
  std::string people;    // one or two person names, comma separated
  std::string keywords;  // a few words, space separated
  std::string content;   // paragraphs separated by blank lines; UTF-8
};

// A small, fast generator with a 64-bit state (splitmix64); good enough for text shapes.
class BenchRandom {
 public:
  explicit BenchRandom(uint64_t seed) : mState(seed) {}
  uint64_t Next() {
    uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound); bound > 0.
  uint32_t Below(uint32_t bound) { return uint32_t(((Next() >> 32) * bound) >> 32); }
  // Uniform in [0, 1).
  double Unit() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  uint64_t mState;
};

class BenchCorpus {
 public:
  // vocabularySize counts every distinct word the generator may emit (at least the size
  // of the common-word head); zipfExponent shapes how fast frequencies fall with rank.
  explicit BenchCorpus(uint64_t seed = 20240611, size_t vocabularySize = 1000000,
                       double zipfExponent = 1.3);

  // Fills document with the corpus's document number index (all fields replaced).
  void Generate(uint64_t index, BenchDocument& document) const;

  size_t VocabularySize() const { return mWordStarts.size() - 1; }
  std::string_view Word(size_t rank) const {
    return std::string_view(mWordText).substr(mWordStarts[rank],
                                              mWordStarts[rank + 1] - mWordStarts[rank]);
  }

 private:
  size_t DrawRank(BenchRandom& random) const;
  std::string_view DrawWord(BenchRandom& random) const { return Word(DrawRank(random)); }
  void AppendSentence(BenchRandom& random, std::string& out) const;
  void AppendCapitalised(std::string_view word, std::string& out) const;

  uint64_t mSeed;
  // The words by frequency rank, packed: a million std::strings would weigh more than
  // some of the indexes measured, and every child process carries the vocabulary.
  std::string mWordText;
  std::vector<uint32_t> mWordStarts;  // one more than there are words
  // Walker's alias table over the ranks: one draw costs two random numbers, no search.
  std::vector<float> mAliasProbability;
  std::vector<uint32_t> mAlias;
  std::vector<std::string> mGivenNames;
  std::vector<std::string> mFamilyNames;
  std::vector<std::string> mFolders;
};
