// Helpers shared by the XML layer tests: exception capture and the XMLh class code.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "base/HierarchicalException.h"
#include "xml/XMLHelper.h"

namespace xmltest {

constexpr uint32_t kXMLh = XMLHelper::kErrorClass;
constexpr uint32_t kNetC = KsClassCode("NetC");

// The exception f throws; a test failure (and an empty exception) when it throws none.
inline HierarchicalException Thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const HierarchicalException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception was thrown";
  return HierarchicalException(0, 0, 0, 0, "nothing thrown");
}

// Fails the test unless f throws an XMLh exception with that what.
inline void ExpectXMLh(int32_t what, const std::function<void()>& f) {
  const HierarchicalException e = Thrown(f);
  EXPECT_TRUE(e.FirstIs(kXMLh, what)) << e.what();
}

}  // namespace xmltest
