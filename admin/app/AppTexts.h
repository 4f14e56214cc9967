// The texts the controller shows for what the engine reports: disconnect reasons, index
// errors, launch failures, and the engine exceptions that reach the event loop's edge.
#pragma once

#include <cstdint>

#include <QString>

class HierarchicalException;

// The text of a disconnect reason, or a null string for a reason that has none.
QString DisconnectReasonText(int32_t reason);
// "The index appears corrupt (...)." for an index error code.
QString IndexErrorDescription(int32_t code);
// The details of the alert shown when an index cannot start.
QString IndexStartErrorDetails(int32_t code);

// A failed launch of the local server: title and message; damaged tells an index the user
// may rebuild (codes 1006 to 1010).
struct LaunchFailure {
  QString title;
  QString message;
  bool damaged = false;
};
LaunchFailure LaunchFailureTexts(int32_t error, int32_t reason);

// The report of an engine exception caught at the edge of the event loop: a header naming
// the method that caught it, then one line per level, innermost first.
QString InternalErrorText(const QString& method, const HierarchicalException& failure);
