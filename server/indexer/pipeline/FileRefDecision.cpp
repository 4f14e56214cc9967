// The per-file decision: see FileRefDecision.h.
#include "indexer/pipeline/FileRefDecision.h"

#include "foundation/DocDataRecord.h"
#include "indexer/IndexSettings.h"

namespace file_ref {

Outcome Decide(const Facts& facts) {
  Outcome outcome;
  if (!facts.found) {
    if (!facts.extractable) {
      outcome.nameOnly = true;
      outcome.rawFile = true;
    } else if (facts.headIsLocationStep) {
      if (facts.phase == kPhaseUpdate || facts.phase == kPhaseFileContents) {
        outcome.extraction = true;
      } else if (facts.phase == kPhaseFileNames) {
        outcome.nameOnly = true;
        outcome.countedForContentsPhase = true;
      }
    }
    return outcome;
  }

  // What the record holds is compared with what it would hold for the file now.
  outcome.changed =
      facts.storedModified != DocDataRecord::StoredDate(facts.modified) ||
      facts.storedSize != DocDataRecord::StoredSize(facts.size) ||
      (facts.attributeDateCounts &&
       facts.storedAttributesChanged != DocDataRecord::StoredDate(facts.attributesChanged));
  if (!outcome.changed && facts.storedContents == facts.extractable) return outcome;

  if (facts.phase == kPhaseFileNames) {
    outcome.countedForContentsPhase = true;
  } else if (facts.phase == kPhaseUpdate || facts.phase == kPhaseFileContents) {
    if (outcome.changed && !facts.extractable && !facts.storedContents) {
      outcome.datesOnly = true;
    } else if (!outcome.changed && facts.storedContents && !facts.extractable) {
      // Contents indexed before, the file no longer extractable (newly ignored, say): they
      // stay while the location indexes the same file types.
      if (facts.fileTypesUnchanged) {
        outcome.contentsNote = ContentsNote::kKept;
      } else {
        outcome.contentsNote = ContentsNote::kDropped;
        outcome.nameOnly = true;
        outcome.existed = true;
      }
    } else {
      outcome.existed = true;
      if (facts.extractable) {
        outcome.extraction = true;
      } else {
        outcome.nameOnly = true;
      }
    }
  }
  outcome.rawFile = outcome.existed;
  return outcome;
}

}  // namespace file_ref
