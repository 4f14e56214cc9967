// Alerts: every modal question of the application goes through these runners, which build an
// Alert and hand it to the current AlertPresenter. The widget presenter shows a QMessageBox;
// tests put in a presenter that records the alert and answers at once.
//
// Return codes: the presenter answers 1000, 1001, 1002 for the first, second and third
// button. ModernRunAlertPanel and RunCriticalAlertPanel turn them into 1 (default button),
// 0 (alternate) and -1 (other); the silenceable and plain alert runners return the codes as
// they are. A silenceable alert whose suppression box was ticked is not shown again: its
// answer is kept in the default "ignoreAlertsDict" under its signature, or under
// "TITLE | DETAILS" without one, and returned at once from then on.
//
// Main thread only.
#pragma once

#include <cstdint>

#include <QString>
#include <QStringList>

struct Alert {
  enum class Style { Informational, Warning, Critical };
  Style style = Style::Warning;
  QString title;
  QString details;             // informative text; may be empty
  QStringList buttons;         // in order; the first is the default button unless returnButton says
  int returnButton = 0;        // the button (position) that answers Return
  int destructiveButton = -1;  // the button (position) marked as destructive, or none
  bool showsSuppression = false;  // the do-not-show-again box
  QString suppressionTitle;
};

struct AlertAnswer {
  int64_t code = 1000;      // 1000 + the position of the button chosen
  bool suppressed = false;  // the do-not-show-again box was ticked
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  virtual AlertAnswer Present(const Alert& alert) = 0;
};

// The presenter in use: the widget presenter unless one was set. Setting null puts the
// widget presenter back. Not owned.
AlertPresenter& CurrentAlertPresenter();
void SetAlertPresenter(AlertPresenter* presenter);

// An application-modal alert; 1 default, 0 alternate, -1 other. An empty alternate or other
// title gives no such button.
int ModernRunAlertPanel(const QString& title, const QString& message, const QString& defaultButton,
                        const QString& alternateButton = {}, const QString& otherButton = {});
// A critical alert whose default button is marked destructive; keyButton gives Return to the
// default (1), the alternate (0) or the other button (-1). Answers 1, 0, -1.
int RunCriticalAlertPanel(const QString& title, const QString& message,
                          const QString& defaultButton, const QString& alternateButton,
                          const QString& otherButton, int keyButton);
// A silenceable alert: answers 1000, 1001, 1002. With onlyForButton at 1000 or more, a ticked
// box is kept only when that button was chosen.
int64_t RunIgnorableAlertPanel(const QString& title, const QString& details,
                               const QString& defaultButton, const QString& secondButton,
                               const QString& thirdButton, const QString& suppress,
                               int64_t onlyForButton = -1, const QString& signature = {});
// A plain warning alert answering 1000, 1001, 1002.
int64_t RunAlertPanel(const QString& title, const QString& details, const QString& defaultButton,
                      const QString& secondButton = {}, const QString& thirdButton = {});
