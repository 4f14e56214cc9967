/*
 * Turns each question into an Alert, has the current presenter show it and hands back the code of
 * the chosen button. The runners differ in how they fill the Alert and in whether they convert the
 * code with LegacyCode. RunIgnorableAlertPanel also looks in the shared Defaults first, and may
 * answer from there without showing anything. The presenter pointer is shared by all runners, so
 * replacing it redirects every later alert.
 */
#include "ui/Alerts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QVariantMap>

#include "ui/Defaults.h"

namespace {

// Shows the alert in a QMessageBox and blocks in its nested event loop until it is answered. It
// keeps no state between alerts, so one static instance serves them all.
class WidgetAlertPresenter : public AlertPresenter {
 public:
  AlertAnswer Present(const Alert& alert) override {
    QMessageBox box;
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setText(alert.title);
    if (!alert.details.isEmpty()) box.setInformativeText(alert.details);
    switch (alert.style) {
      case Alert::Style::Informational:
        box.setIcon(QMessageBox::Information);
        break;
      case Alert::Style::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
      case Alert::Style::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    // Kept in the order of the alert, because QMessageBox arranges buttons by role and platform;
    // the position in this list is what the answer code is made from.
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < alert.buttons.size(); ++i) {
      // Destructive buttons take the reset role, which desktop styles set apart.
      const QMessageBox::ButtonRole role = i == alert.destructiveButton ? QMessageBox::ResetRole
                                           : i == 0                     ? QMessageBox::AcceptRole
                                                                        : QMessageBox::RejectRole;
      buttons.append(box.addButton(alert.buttons[i], role));
    }
    // A position outside the list leaves the choice of default button to Qt.
    if (alert.returnButton >= 0 && alert.returnButton < buttons.size())
      box.setDefaultButton(qobject_cast<QPushButton*>(buttons[alert.returnButton]));
    QCheckBox* suppression = nullptr;
    if (alert.showsSuppression) {
      suppression = new QCheckBox(alert.suppressionTitle.isEmpty()
                                      ? QObject::tr("Do not show this message again")
                                      : alert.suppressionTitle);
      // The message box takes ownership, so the tick has to be read before box goes out of scope.
      box.setCheckBox(suppression);
    }
    box.exec();
    AlertAnswer answer;
    const qsizetype chosen = buttons.indexOf(box.clickedButton());
    // The third button gives 1000 + 2 = 1002. A button that is not in the list, such as the OK
    // that Qt adds to a box without buttons, gives 1000.
    answer.code = 1000 + (chosen < 0 ? 0 : chosen);
    answer.suppressed = suppression && suppression->isChecked();
    return answer;
  }
};

WidgetAlertPresenter sWidgetPresenter;
AlertPresenter* sPresenter = nullptr;

// Stops at the first empty title, so positions have no gaps: "OK", "", "Help" yields only "OK".
QStringList Buttons(const QString& first, const QString& second, const QString& third) {
  // A later button only after an earlier one, as the alert builders do.
  QStringList buttons;
  if (first.isEmpty()) return buttons;
  buttons << first;
  if (second.isEmpty()) return buttons;
  buttons << second;
  if (!third.isEmpty()) buttons << third;
  return buttons;
}

// Codes other than the three button codes pass through unchanged.
int LegacyCode(int64_t code) {
  switch (code) {
    case 1000:
      return 1;
    case 1001:
      return 0;
    case 1002:
      return -1;
    default:
      return int(code);
  }
}

}  // namespace

// Looked up on each call, so a presenter set between two alerts already takes the second.
AlertPresenter& CurrentAlertPresenter() { return sPresenter ? *sPresenter : sWidgetPresenter; }

void SetAlertPresenter(AlertPresenter* presenter) { sPresenter = presenter; }

int ModernRunAlertPanel(const QString& title, const QString& message, const QString& defaultButton,
                        const QString& alternateButton, const QString& otherButton) {
  Alert alert;
  alert.title = title;
  alert.details = message;
  alert.buttons = Buttons(defaultButton, alternateButton, otherButton);
  return LegacyCode(CurrentAlertPresenter().Present(alert).code);
}

int RunCriticalAlertPanel(const QString& title, const QString& message,
                          const QString& defaultButton, const QString& alternateButton,
                          const QString& otherButton, int keyButton) {
  Alert alert;
  alert.style = Alert::Style::Critical;
  alert.title = title;
  alert.details = message;
  alert.buttons = Buttons(defaultButton, alternateButton, otherButton);
  alert.destructiveButton = 0;
  // 1 the default button, 0 the alternate, -1 the other; anything else keeps the default.
  alert.returnButton = keyButton == 0 ? 1 : keyButton == -1 ? 2 : 0;
  // The wished button may not exist: keyButton 0 with an empty alternate title points at position
  // 1 of a single button, and Return goes back to the first.
  if (alert.returnButton >= alert.buttons.size()) alert.returnButton = 0;
  return LegacyCode(CurrentAlertPresenter().Present(alert).code);
}

int64_t RunIgnorableAlertPanel(const QString& title, const QString& details,
                               const QString& defaultButton, const QString& secondButton,
                               const QString& thirdButton, const QString& suppress,
                               int64_t onlyForButton, const QString& signature) {
  Defaults* defaults = Defaults::Shared();
  // Without a signature the key is the visible text, so a changed wording or language asks again.
  const QString key = signature.isEmpty() ? title + " | " + details : signature;
  // With no shared defaults the alert is shown each time and a ticked box has no lasting effect.
  if (defaults) {
    const QVariantMap ignored = defaults->Dictionary("ignoreAlertsDict");
    if (ignored.contains(key)) return ignored.value(key).toLongLong();
  }
  Alert alert;
  alert.title = title;
  alert.details = details;
  alert.buttons = Buttons(defaultButton, secondButton, thirdButton);
  alert.showsSuppression = true;
  alert.suppressionTitle = suppress;
  const AlertAnswer answer = CurrentAlertPresenter().Present(alert);
  // A negative onlyForButton accepts any button. With 1000, ticking the box and choosing the
  // second button (1001) stores nothing.
  if (answer.suppressed && defaults && (onlyForButton < 0 || onlyForButton == answer.code)) {
    // Read afresh, since the event loop ran while the alert was open and another answer may have
    // been stored meanwhile. It is a copy, so it must be Set again.
    QVariantMap ignored = defaults->Dictionary("ignoreAlertsDict");
    ignored.insert(key, qlonglong(answer.code));
    defaults->Set("ignoreAlertsDict", ignored);
  }
  return answer.code;
}

// Leaves the style at the Alert default, a warning, and returns the presenter's code unconverted.
int64_t RunAlertPanel(const QString& title, const QString& details, const QString& defaultButton,
                      const QString& secondButton, const QString& thirdButton) {
  Alert alert;
  alert.title = title;
  alert.details = details;
  alert.buttons = Buttons(defaultButton, secondButton, thirdButton);
  return CurrentAlertPresenter().Present(alert).code;
}
