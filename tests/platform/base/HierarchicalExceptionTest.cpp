#include "base/HierarchicalException.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace {

struct Case {
  const char* label;
  std::function<void()> thrower;
  int32_t number;
};

struct NotStandard {};

TEST(ExceptionConversion, StandardTypesMapToTheirNumbers) {
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, 1},
      {"bad_cast", [] { throw std::bad_cast(); }, 2},
      {"bad_exception", [] { throw std::bad_exception(); }, 3},
      {"bad_typeid", [] { throw std::bad_typeid(); }, 4},
      {"logic_error", [] { throw std::logic_error("l"); }, 6},
      {"future_error is a logic_error", [] { throw std::future_error(std::future_errc::no_state); },
       6},
      {"runtime_error", [] { throw std::runtime_error("r"); }, 7},
      {"plain exception", [] { throw std::exception(); }, 8},
      {"invalid_argument", [] { throw std::invalid_argument("i"); }, 9},
      {"domain_error", [] { throw std::domain_error("d"); }, 10},
      {"length_error", [] { throw std::length_error("l"); }, 11},
      {"out_of_range", [] { throw std::out_of_range("o"); }, 12},
      {"range_error", [] { throw std::range_error("r"); }, 15},
      {"overflow_error", [] { throw std::overflow_error("o"); }, 16},
      {"underflow_error", [] { throw std::underflow_error("u"); }, 17},
      {"system_error", [] { throw std::system_error(std::make_error_code(std::errc::io_error)); },
       20},
      {"ios_base::failure", [] { throw std::ios_base::failure("io"); }, 21},
      {"bad_weak_ptr", [] { throw std::bad_weak_ptr(); }, 24},
      {"bad_function_call", [] { throw std::bad_function_call(); }, 25},
      {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HierarchicalException e;
    try {
      c.thrower();
    } catch (...) {
      e = CurrentHierarchicalException();
    }
    ASSERT_EQ(e.GetLevelCount(), 1u);
    EXPECT_EQ(e.First().classCode, KsClassCode("std "));
    EXPECT_EQ(e.First().what, c.number);
    EXPECT_EQ(e.First().when, 100);
    EXPECT_EQ(e.First().error, 0);
  }
}

TEST(ExceptionConversion, MessageBecomesTheName) {
  try {
    throw std::out_of_range("index 7");
  } catch (...) {
    EXPECT_EQ(CurrentHierarchicalException().First().name, "index 7");
  }
}

TEST(ExceptionConversion, NonStandardThrowIsUnknown) {
  const std::function<void()> throwers[] = {[] { throw 42; }, [] { throw NotStandard(); },
                                            [] { throw "text"; }};
  for (const auto& thrower : throwers) {
    try {
      thrower();
    } catch (...) {
      HierarchicalException e = CurrentHierarchicalException();
      ASSERT_EQ(e.GetLevelCount(), 1u);
      EXPECT_EQ(e.First(), (HierarchicalLevel{KsClassCode("uknw"), 100, 100, 0, ""}));
    }
  }
}

TEST(ExceptionConversion, HierarchicalPassesThroughUnchanged) {
  HierarchicalException original(KsClassCode("NetC"), 5, 3, 98, "bind");
  original.AddLevel(KsClassCode("CLis"), 100, 1, 0);
  try {
    throw original;
  } catch (...) {
    HierarchicalException e = CurrentHierarchicalException();
    EXPECT_EQ(e.Levels(), original.Levels());
  }
}

TEST(HierarchicalExceptionLevels, GiveUpAddsOuterLevelAndCopies) {
  std::unique_ptr<HierarchicalException> queued;
  try {
    throw HierarchicalException(KsClassCode("XMLh"), 2, 1, 0, "peer left");
  } catch (...) {
    queued = GiveUpWithLevel(KsClassCode("SSer"));
  }
  ASSERT_NE(queued, nullptr);
  ASSERT_EQ(queued->GetLevelCount(), 2u);
  EXPECT_EQ(queued->GetLevel(0).classCode, KsClassCode("XMLh"));
  EXPECT_EQ(queued->GetLevel(1), (HierarchicalLevel{KsClassCode("SSer"), 100, 1, 0, ""}));
  std::unique_ptr<std::exception> owned(std::move(queued));
  EXPECT_STREQ(owned->what(),
               "class=XMLh, what=2, when=1, err=0, name=peer left; "
               "class=SSer, what=100, when=1, err=0, name=");
}

TEST(HierarchicalExceptionLevels, ClassCodeIsBigEndian) {
  EXPECT_EQ(KsClassCode("thre"), 0x74687265u);
  EXPECT_EQ(KsClassCodeText(0x4E657443u), "NetC");
}

}  // namespace
