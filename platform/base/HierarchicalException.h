// HierarchicalException: the one error type of the server programs.
//
// An exception is a list of levels, innermost first. Each level has a four-character
// class code (read as a big-endian 32-bit number, so "NetC" is 0x4E657443), three
// integers (what, when, error) and a name. A thread that gives up on a failure adds a
// level of its own and queues a copy; whoever takes it from the queue logs and frees it.
//
// Thread safety: an instance is a plain value; share copies, not one instance.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

// The 32-bit number of a four-character class code: KsClassCode("thre").
constexpr uint32_t KsClassCode(const char (&code)[5]) {
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// The four characters of a class code, for log lines.
std::string KsClassCodeText(uint32_t code);

struct HierarchicalLevel {
  uint32_t classCode = 0;
  int32_t what = 0;
  int32_t when = 0;
  int32_t error = 0;
  std::string name;

  bool operator==(const HierarchicalLevel&) const = default;
};

class HierarchicalException : public std::exception {
 public:
  HierarchicalException() = default;
  HierarchicalException(uint32_t classCode, int32_t what, int32_t when, int32_t error,
                        std::string name = {});

  // Appends an outer level.
  void AddLevel(uint32_t classCode, int32_t what, int32_t when, int32_t error,
                std::string name = {});
  void AddLevel(const HierarchicalLevel& level);

  const std::vector<HierarchicalLevel>& Levels() const { return mLevels; }
  size_t GetLevelCount() const { return mLevels.size(); }
  const HierarchicalLevel& GetLevel(size_t index) const { return mLevels.at(index); }
  // The first (innermost) level; an exception always has at least one when thrown.
  const HierarchicalLevel& First() const { return mLevels.at(0); }
  bool FirstIs(uint32_t classCode, int32_t what) const;
  // Whether any level is of classCode (and, when what is not negative, of that what).
  bool Has(uint32_t classCode, int32_t what = -1) const;

  // A heap copy, for queues of std::exception*; the taker deletes it.
  HierarchicalException* Copy() const { return new HierarchicalException(*this); }

  // One line per level: "class=NetC, what=5, when=3, err=98, name=..." joined by "; ".
  const char* what() const noexcept override;

 private:
  std::vector<HierarchicalLevel> mLevels;
  mutable std::string mText;
};

// The one conversion rule: a HierarchicalException passes through unchanged; a standard
// exception becomes one level "std " with a number by its most derived type, when 100,
// error 0 and its message as name; anything else becomes "uknw" 100/100/0 without name.
HierarchicalException ToHierarchicalException(std::exception_ptr failure);

// The same for the exception being handled; call it only inside a catch block.
inline HierarchicalException CurrentHierarchicalException() {
  return ToHierarchicalException(std::current_exception());
}

// What a thread does when it gives up: convert, add its own level (class, 100, 1, 0) and
// hand back a heap copy for the owner's exception queue. Call inside a catch block.
std::unique_ptr<HierarchicalException> GiveUpWithLevel(uint32_t classCode);
