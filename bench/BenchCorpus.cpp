/*
 * Builds a vocabulary once, ordered by rank, and then writes any numbered document from it on
 * demand. The constructor packs the common words and the made-up ones into one string, draws the
 * name and folder lists, and prepares the alias table that DrawRank samples. Generate seeds a
 * generator of its own from the corpus seed and the document number, and passes it by reference
 * through every helper. The text therefore depends on the exact order and number of draws: adding,
 * removing or moving one changes what follows it, and benchmark figures from before and after no
 * longer describe the same corpus.
 */
#include "BenchCorpus.h"

#include <cmath>
#include <stdexcept>

namespace {

// The head of the distribution: real English function and common words, so that the most
// frequent terms of the corpus look like those of real documents (short, and in every
// document), which is what stresses posting lists the way real text does.
const char* const kCommonWords[] = {
    "the",         "of",         "and",        "to",        "a",         "in",
    "is",          "that",       "for",        "it",        "as",        "was",
    "with",        "be",         "by",         "on",        "not",       "he",
    "this",        "are",        "or",         "his",       "from",      "at",
    "which",       "but",        "have",       "an",        "had",       "they",
    "you",         "were",       "their",      "one",       "all",       "we",
    "can",         "her",        "has",        "there",     "been",      "if",
    "more",        "when",       "will",       "would",     "who",       "so",
    "no",          "she",        "other",      "its",       "may",       "these",
    "what",        "them",       "than",       "some",      "him",       "time",
    "into",        "only",       "do",         "could",     "new",       "about",
    "two",         "any",        "then",       "first",     "also",      "our",
    "my",          "like",       "over",       "such",      "me",        "man",
    "most",        "made",       "after",      "should",    "years",     "out",
    "each",        "many",       "before",     "must",      "through",   "back",
    "much",        "where",      "your",       "well",      "down",      "work",
    "because",     "very",       "between",    "even",      "just",      "those",
    "life",        "under",      "never",      "same",      "another",   "know",
    "while",       "last",       "might",      "us",        "great",     "old",
    "year",        "off",        "come",       "since",     "against",   "go",
    "came",        "right",      "used",       "take",      "three",     "himself",
    "few",         "house",      "use",        "during",    "without",   "again",
    "place",       "around",     "however",    "home",      "small",     "found",
    "thought",     "went",       "say",        "part",      "once",      "general",
    "high",        "upon",       "school",     "every",     "does",      "got",
    "united",      "left",       "number",     "course",    "war",       "until",
    "always",      "away",       "something",  "fact",      "though",    "water",
    "less",        "public",     "put",        "think",     "almost",    "hand",
    "enough",      "far",        "took",       "head",      "yet",       "government",
    "system",      "better",     "set",        "told",      "nothing",   "night",
    "end",         "why",        "called",     "didn",      "eyes",      "find",
    "going",       "look",       "asked",      "later",     "knew",      "point",
    "next",        "program",    "business",   "group",     "toward",    "young",
    "days",        "let",        "room",       "president", "side",      "social",
    "given",       "present",    "several",    "order",     "national",  "possible",
    "rather",      "second",     "face",       "per",       "among",     "form",
    "important",   "often",      "things",     "looked",    "early",     "white",
    "case",        "john",       "become",     "large",     "big",       "need",
    "four",        "within",     "felt",       "along",     "children",  "saw",
    "best",        "church",     "ever",       "least",     "power",     "development",
    "light",       "thing",      "seemed",     "family",    "interest",  "want",
    "members",     "mind",       "country",    "area",      "others",    "done",
    "turned",      "although",   "open",       "god",       "service",   "certain",
    "kind",        "problem",    "began",      "different", "door",      "thus",
    "help",        "sense",      "means",      "whole",     "matter",    "perhaps",
    "itself",      "york",       "times",      "law",       "human",     "line",
    "above",       "name",       "example",    "action",    "company",   "hands",
    "local",       "show",       "whether",    "five",      "history",   "gave",
    "today",       "either",     "act",        "feet",      "across",    "taken",
    "past",        "quite",      "anything",   "seen",      "having",    "death",
    "week",        "experience", "body",       "word",      "half",      "really",
    "field",       "am",         "car",        "words",     "already",   "themselves",
    "information", "tell",       "together",   "college",   "shall",     "money",
    "period",      "held",       "keep",       "sure",      "real",      "probably",
    "free",        "seems",      "political",  "cannot",    "behind",    "miss",
    "question",    "air",        "office",     "making",    "brought",   "whose",
    "special",     "major",      "heard",      "problems",  "federal",   "became",
    "study",       "ago",        "moment",     "available", "known",     "result",
    "street",      "economic",   "boy",        "position",  "reason",    "change",
    "south",       "board",      "individual", "job",       "areas",     "society",
    "west",        "close",      "turn",       "love",      "community", "true",
    "court",       "force",      "full",       "seem",      "front",     "idea",
    "report",      "data",       "value",      "market",    "process",   "research",
    "project",     "design",     "method",     "results",   "figure",    "table",
    "file",        "document",   "version",    "client",    "server",    "index",
    "search",
};

// Repeated entries act as weights, since Pick is uniform over positions: 3 of the 36 onsets are
// empty, so about one syllable in twelve starts with its vowel.
const char* const kOnsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l",
                               "m",  "n",  "p",  "r",  "s",  "t",  "v",  "w",  "z",
                               "br", "cl", "dr", "fl", "gr", "pl", "pr", "st", "tr",
                               "sh", "ch", "th", "sp", "sk", "qu", "",   "",   ""};
// No nucleus may be empty. That guarantees every syllable at least one letter, which the
// capitalising of names in the constructor relies on.
const char* const kNuclei[] = {"a", "e",  "i",  "o",  "u",  "a",  "e",
                               "o", "ea", "ai", "ou", "io", "ie", "y"};
// Three of the 18 codas are empty, so even a final syllable ends in its vowel one time in six.
const char* const kCodas[] = {"",   "",   "",   "n",  "r",  "s", "t",  "l",  "m",
                              "nd", "st", "rt", "ck", "ng", "x", "th", "ns", "rd"};

// The array is taken by reference so that its length comes from the type, and a table can grow
// without a count to update. Each call uses one random number.
template <size_t N>
const char* Pick(BenchRandom& random, const char* const (&choices)[N]) {
  return choices[random.Below(uint32_t(N))];
}

// The last syllable is always offered a coda, an inner one only one time in four, which avoids
// long runs of consonants in the middle of a word. Because of the short circuit, the last syllable
// uses no number for that decision.
std::string MakeWord(BenchRandom& random, uint32_t syllables) {
  std::string word;
  for (uint32_t s = 0; s < syllables; ++s) {
    word += Pick(random, kOnsets);
    word += Pick(random, kNuclei);
    if (s + 1 == syllables || random.Below(4) == 0) word += Pick(random, kCodas);
  }
  return word;
}

// Some real text carries accented letters; a tokenizer or a UTF-16 conversion that only
// handles ASCII should pay for them here as it would in production.
void Accentuate(BenchRandom& random, std::string& word) {
  // Each entry is a two-byte UTF-8 sequence, so an accented word grows by one byte.
  static const char* const kAccented[] = {"\xC3\xA9", "\xC3\xA8", "\xC3\xBC", "\xC3\xB6",
                                          "\xC3\xA4", "\xC3\xA7", "\xC3\xB1", "\xC3\xA5"};
  // Only the first suitable letter is replaced, and the replacement is drawn without regard to
  // which letter it was. A word with none of these letters is left unchanged.
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == 'e' || c == 'u' || c == 'o' || c == 'a' || c == 'c' || c == 'n') {
      word.replace(i, 1, kAccented[random.Below(8)]);
      return;
    }
  }
}

// Syllable counts weighted so that made-up words average about as long as English ones.
uint32_t DrawSyllables(BenchRandom& random) {
  // One, two and three syllables come up 2, 4 and 2 times in 8, an average of two.
  static const uint32_t kWeights[] = {1, 1, 2, 2, 2, 2, 3, 3};
  return kWeights[random.Below(8)];
}

// Remembers which words were seen by a 64-bit hash of each (FNV-1a) in an open-addressing
// table: far lighter than a set of strings, and a collision merely drops one candidate.
class SeenWords {
 public:
  // The expected count is a hard limit in practice: Insert has no growth step, and its probe ends
  // only at a match or a free slot.
  explicit SeenWords(size_t expected) {
    // The size stays a power of two, because Insert wraps with a mask instead of a division, and
    // at least twice the expected count, so the table is never more than half full. For 1,000,000
    // words it is 2,097,152 slots.
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    mSlots.assign(size, 0);
  }
  // Returns true only when the hash was not there before, and records it in the same pass.
  bool Insert(std::string_view word) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (char c : word) hash = (hash ^ uint8_t(c)) * 0x100000001B3ull;
    if (hash == 0) hash = 1;  // 0 marks a free slot
    // Linear probing: start at the slot given by the low bits of the hash and step forward,
    // wrapping at the end. Slots are never freed, so the first free one proves the hash absent.
    for (size_t i = hash & (mSlots.size() - 1);; i = (i + 1) & (mSlots.size() - 1)) {
      if (mSlots[i] == hash) return false;
      if (mSlots[i] == 0) {
        mSlots[i] = hash;
        return true;
      }
    }
  }

 private:
  std::vector<uint64_t> mSlots;
};

}  // namespace

// The steps share one random stream and build on each other: words first, then names and folders,
// then the alias table, which needs the final word count.
BenchCorpus::BenchCorpus(uint64_t seed, size_t vocabularySize, double zipfExponent) : mSeed(seed) {
  if (vocabularySize < std::size(kCommonWords))
    throw std::invalid_argument("vocabulary smaller than the common-word head");
  SeenWords seen(vocabularySize);
  mWordStarts.reserve(vocabularySize + 1);
  // A word already seen is dropped without a trace, so the caller must watch mWordStarts to know
  // how many were kept. The start is recorded before the text is appended, and offsets are 32-bit,
  // so the packed text must stay below 4 GiB.
  auto add = [&](std::string_view word) {
    if (!seen.Insert(word)) return;
    mWordStarts.push_back(uint32_t(mWordText.size()));
    mWordText += word;
  };
  // The common words go in first because a word's position is its rank, and low ranks are drawn
  // most often.
  for (const char* word : kCommonWords) add(word);

  // The fixed number gives the vocabulary a starting state other than the plain seed, which
  // document 0 uses for its scramble.
  BenchRandom random(seed ^ 0x766F636162756C61ull);
  // Counts the words kept, not the attempts, so duplicates only cost another turn.
  while (mWordStarts.size() < vocabularySize) {
    std::string word = MakeWord(random, DrawSyllables(random));
    // Tested before accents are added, since a single accented letter would already count as two
    // bytes and slip through.
    if (word.size() < 2) continue;
    if (random.Below(50) == 0) Accentuate(random, word);
    add(word);
  }
  // The closing offset lets Word find the end of the last word by the same subtraction as for the
  // others. VocabularySize subtracts it, so neither may be used before this line.
  mWordStarts.push_back(uint32_t(mWordText.size()));
  mWordText.shrink_to_fit();

  // MakeWord yields only lower-case ASCII and at least one letter, so the arithmetic on the first
  // character is valid. Names are not checked for duplicates.
  auto capitalisedWord = [&](uint32_t syllables) {
    std::string word = MakeWord(random, syllables);
    word[0] = char(word[0] - 'a' + 'A');
    return word;
  };
  for (int i = 0; i < 400; ++i) mGivenNames.push_back(capitalisedWord(2));
  for (int i = 0; i < 1200; ++i) mFamilyNames.push_back(capitalisedWord(2 + random.Below(2)));
  for (int i = 0; i < 300; ++i) mFolders.push_back(capitalisedWord(1 + random.Below(3)));

  // Vose's construction of the alias table for P(rank r) ~ 1 / (r + 2.7)^s; the offset
  // flattens the very top a little, as real term statistics do.
  const size_t n = VocabularySize();
  std::vector<double> scaled(n);
  double total = 0;
  // With the default exponent of 1.3, rank 0 weighs about 7.5 times as much as rank 10: (12.7 /
  // 2.7)^1.3.
  for (size_t r = 0; r < n; ++r) total += scaled[r] = 1.0 / std::pow(double(r) + 2.7, zipfExponent);
  mAliasProbability.assign(n, 0.0f);
  mAlias.assign(n, 0);
  std::vector<uint32_t> small, large;
  for (size_t r = 0; r < n; ++r) {
    // Scaled so that the average is 1: a rank below 1 cannot fill its column alone, and one at or
    // above 1 has some to give.
    scaled[r] *= double(n) / total;
    (scaled[r] < 1.0 ? small : large).push_back(uint32_t(r));
  }
  // Each turn finishes one small column and tops it up from a large one. With weights 1.75, 0.75
  // and 0.5, column 2 keeps 0.5 and borrows from rank 0, leaving it 1.25; column 1 keeps 0.75 and
  // leaves it 1.0. Rank 0 then holds (1 + 0.25 + 0.5) / 3 of the draws, its share of the total.
  while (!small.empty() && !large.empty()) {
    uint32_t s = small.back(), l = large.back();
    small.pop_back();
    mAliasProbability[s] = float(scaled[s]);
    mAlias[s] = l;
    // The large rank gives away exactly what the small column lacked; once below 1 it needs
    // topping up itself and changes lists.
    scaled[l] -= 1.0 - scaled[s];
    if (scaled[l] < 1.0) {
      large.pop_back();
      small.push_back(l);
    }
  }
  for (uint32_t r : large) mAliasProbability[r] = 1.0f;
  for (uint32_t r : small) mAliasProbability[r] = 1.0f;  // rounding leftovers
}

// Picks a column evenly, then decides between its own rank and its alias. Unit stays below 1, so a
// column with probability 1 never reads its alias, which may still be the initial 0.
size_t BenchCorpus::DrawRank(BenchRandom& random) const {
  uint32_t column = random.Below(uint32_t(mAlias.size()));
  return random.Unit() < double(mAliasProbability[column]) ? column : mAlias[column];
}

// Changes ASCII letters only; a word that begins with an accented letter is appended as it is,
// because its first byte is part of a longer sequence.
void BenchCorpus::AppendCapitalised(std::string_view word, std::string& out) const {
  size_t start = out.size();
  out += word;
  if (out[start] >= 'a' && out[start] <= 'z') out[start] = char(out[start] - 'a' + 'A');
}

void BenchCorpus::AppendSentence(BenchRandom& random, std::string& out) const {
  // Two draws are added so that middling lengths are commonest: 3 to 23 words, 13 on average. A
  // long sentence reaches at most 52.
  uint32_t words = 3 + random.Below(11) + random.Below(11);
  if (random.Below(12) == 0) words += 10 + random.Below(20);  // the odd long sentence
  for (uint32_t w = 0; w < words; ++w) {
    if (w > 0) out += ' ';
    // Of 100 values, 3 give a number and 2 a capitalised word; the number test comes first, so a
    // sentence can also open with a number.
    uint32_t kind = random.Below(100);
    if (kind < 3) {
      // Numbers: years, counts and the occasional decimal figure.
      switch (random.Below(3)) {
        case 0:
          out += std::to_string(1900 + random.Below(130));
          break;
        case 1:
          out += std::to_string(random.Below(1000));
          break;
        default:
          out += std::to_string(random.Below(100));
          out += '.';
          out += std::to_string(random.Below(100));
      }
    } else if (w == 0 || kind < 5) {
      AppendCapitalised(DrawWord(random), out);  // sentence start or a proper name
    } else {
      out += DrawWord(random);
    }
    // No comma follows the last word, where the end mark goes.
    if (w + 1 < words && random.Below(16) == 0) out += ',';
  }
  // Out of 50, 45 sentences end in a full stop, 3 in a question mark and 2 in an exclamation mark.
  // The trailing space separates sentences, and Generate removes the last one.
  uint32_t end = random.Below(50);
  out += end < 45 ? ". " : end < 48 ? "? " : "! ";
}

void BenchCorpus::Generate(uint64_t index, BenchDocument& document) const {
  // The stream of a document must not be a shifted copy of its neighbour's (splitmix64
  // steps its state by a constant), so the document number is scrambled into the seed.
  BenchRandom scramble(mSeed ^ (index * 0xD1B54A32D192ED03ull));
  // The multiplier is odd and the steps of Next are reversible, so different document numbers
  // always give different seeds here.
  BenchRandom random(scramble.Next());

  auto contentWord = [&]() -> std::string_view {
    // Titles and keywords are made of content words, not "the" and "of".
    for (;;) {
      // Redraws until the rank is 60 or more. The loop can end because the constructor refuses a
      // vocabulary smaller than the common-word table, which is far longer than 60.
      size_t rank = DrawRank(random);
      if (rank >= 60) return Word(rank);
    }
  };

  document.title.clear();
  uint32_t titleWords = 2 + random.Below(7);
  for (uint32_t w = 0; w < titleWords; ++w) {
    if (w > 0) document.title += ' ';
    AppendCapitalised(contentWord(), document.title);
  }

  static const char* const kExtensions[] = {".txt",  ".txt", ".txt", ".md",
                                            ".html", ".rtf", ".pdf", ".docx"};
  document.name.clear();
  uint32_t nameWords = 1 + random.Below(3);
  for (uint32_t w = 0; w < nameWords; ++w) {
    if (w > 0) document.name += random.Below(2) ? '-' : '_';
    document.name += contentWord();
  }
  document.name += '-';
  // The document number is what makes the path unique, since words and folders may repeat.
  document.name += std::to_string(index);
  document.name += kExtensions[random.Below(8)];

  const std::string& top = mFolders[random.Below(uint32_t(mFolders.size()))];
  document.folder = mFolders[random.Below(uint32_t(mFolders.size()))];
  document.path = "/corpus/" + top + "/" + document.folder + "/" + document.name;

  document.people.clear();
  // One document in four has two people.
  uint32_t people = 1 + (random.Below(4) == 0);
  for (uint32_t p = 0; p < people; ++p) {
    if (p > 0) document.people += ", ";
    document.people += mGivenNames[random.Below(uint32_t(mGivenNames.size()))];
    document.people += ' ';
    document.people += mFamilyNames[random.Below(uint32_t(mFamilyNames.size()))];
  }

  document.keywords.clear();
  uint32_t keywords = 2 + random.Below(5);
  for (uint32_t k = 0; k < keywords; ++k) {
    if (k > 0) document.keywords += ' ';
    document.keywords += contentWord();
  }

  // Paragraph counts with a long tail: many short notes, some long reports.
  document.content.clear();
  // An exponential draw with a scale of 8.5: a Unit of 0.5 gives 5.89, cut to 5, so 6 paragraphs.
  // Taking 1 minus Unit keeps the logarithm away from zero, and the cap of 60 bounds the rare huge
  // value.
  uint32_t paragraphs = 1 + uint32_t(-std::log(1.0 - random.Unit()) * 8.5);
  if (paragraphs > 60) paragraphs = 60;
  for (uint32_t p = 0; p < paragraphs; ++p) {
    if (p > 0) document.content += "\n\n";
    uint32_t sentences = 1 + random.Below(4) + random.Below(4);
    for (uint32_t s = 0; s < sentences; ++s) AppendSentence(random, document.content);
    // There is at least one sentence per paragraph, so there is always a space to remove.
    document.content.pop_back();  // the space after the last sentence
  }
  document.content += '\n';
}
