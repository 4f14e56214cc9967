/*
 * Builds, searches and prints lists of error levels, and turns other exceptions into that form.
 * AddLevel puts outer levels at the end, so index 0 stays the innermost. The one-line text is
 * built on the first call of what() and kept in mText until a level is added. GiveUpWithLevel
 * chains the conversion and AddLevel for a thread that stops.
 */
#include "base/HierarchicalException.h"

#include <functional>
#include <future>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

std::string KsClassCodeText(uint32_t code) {
  std::string text(4, ' ');
  // The shifts are 24, 16, 8 and 0, so 0x4E657443 yields 'N', 'e', 't', 'C'.
  for (int i = 0; i < 4; ++i) text[i] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

HierarchicalException::HierarchicalException(uint32_t classCode, int32_t what, int32_t when,
                                             int32_t error, std::string name) {
  AddLevel(classCode, what, when, error, std::move(name));
}

void HierarchicalException::AddLevel(uint32_t classCode, int32_t what, int32_t when, int32_t error,
                                     std::string name) {
  mLevels.push_back({classCode, what, when, error, std::move(name)});
  // Dropping the cached text makes the next what() include the new level; it also ends the life of
  // a pointer that what() returned earlier.
  mText.clear();
}

void HierarchicalException::AddLevel(const HierarchicalLevel& level) {
  mLevels.push_back(level);
  mText.clear();
}

// Looks at the innermost level alone and answers false for an exception without levels, where
// First() would throw.
bool HierarchicalException::FirstIs(uint32_t classCode, int32_t what) const {
  return !mLevels.empty() && mLevels[0].classCode == classCode && mLevels[0].what == what;
}

// Searches every level, so it still finds a cause after outer levels were added. A negative what
// matches any number of that class.
bool HierarchicalException::Has(uint32_t classCode, int32_t what) const {
  for (const HierarchicalLevel& level : mLevels) {
    if (level.classCode == classCode && (what < 0 || level.what == what)) return true;
  }
  return false;
}

const char* HierarchicalException::what() const noexcept {
  // An empty mText means the text is not built yet. The building allocates, and an exception
  // leaving this noexcept function would end the program, hence the catch with a literal that
  // needs no memory.
  if (mText.empty()) {
    try {
      for (const auto& level : mLevels) {
        if (!mText.empty()) mText += "; ";
        mText += "class=" + KsClassCodeText(level.classCode) +
                 ", what=" + std::to_string(level.what) + ", when=" + std::to_string(level.when) +
                 ", err=" + std::to_string(level.error) + ", name=" + level.name;
      }
    } catch (...) {
      return "HierarchicalException";
    }
  }
  return mText.c_str();
}

namespace {

HierarchicalException StandardLevel(int32_t number, const std::exception& e) {
  return HierarchicalException(KsClassCode("std "), number, 100, 0, e.what());
}

}  // namespace

// Rethrows failure so that the catch clauses can sort it by type; failure must not be null. A
// std::out_of_range, for example, becomes what 12 and not the 6 of its base std::logic_error.
HierarchicalException ToHierarchicalException(std::exception_ptr failure) {
  // Most derived types first: each catch clause must come before its bases.
  try {
    std::rethrow_exception(failure);
  } catch (const HierarchicalException& e) {
    return e;
  } catch (const std::bad_array_new_length& e) {
    return StandardLevel(26, e);
  } catch (const std::bad_alloc& e) {
    return StandardLevel(1, e);
  } catch (const std::bad_cast& e) {
    return StandardLevel(2, e);
  } catch (const std::bad_exception& e) {
    return StandardLevel(3, e);
  } catch (const std::bad_typeid& e) {
    return StandardLevel(4, e);
  } catch (const std::invalid_argument& e) {
    return StandardLevel(9, e);
  } catch (const std::domain_error& e) {
    return StandardLevel(10, e);
  } catch (const std::length_error& e) {
    return StandardLevel(11, e);
  } catch (const std::out_of_range& e) {
    return StandardLevel(12, e);
  } catch (const std::logic_error& e) {
    return StandardLevel(6, e);
  } catch (const std::range_error& e) {
    return StandardLevel(15, e);
  } catch (const std::overflow_error& e) {
    return StandardLevel(16, e);
  } catch (const std::underflow_error& e) {
    return StandardLevel(17, e);
  } catch (const std::ios_base::failure& e) {
    // std::ios_base::failure derives from std::system_error, which derives from
    // std::runtime_error, so these three clauses must keep this order.
    return StandardLevel(21, e);
  } catch (const std::system_error& e) {
    return StandardLevel(20, e);
  } catch (const std::runtime_error& e) {
    return StandardLevel(7, e);
  } catch (const std::bad_weak_ptr& e) {
    return StandardLevel(24, e);
  } catch (const std::bad_function_call& e) {
    return StandardLevel(25, e);
  } catch (const std::exception& e) {
    return StandardLevel(8, e);
  } catch (...) {
    return HierarchicalException(KsClassCode("uknw"), 100, 100, 0);
  }
}

// A std::bad_alloc given up with KsClassCode("thre") yields two levels: "std " 1/100/0 and then
// "thre" 100/1/0.
std::unique_ptr<HierarchicalException> GiveUpWithLevel(uint32_t classCode) {
  auto given = std::make_unique<HierarchicalException>(CurrentHierarchicalException());
  given->AddLevel(classCode, 100, 1, 0);
  return given;
}
