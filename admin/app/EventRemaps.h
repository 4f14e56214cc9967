// EventRemaps: the few input events the application delivers otherwise than they came, as
// an application event filter (so every window gets them so):
// - a key press of Return or Enter with Ctrl or Meta held (what Command and Control were)
//   arrives without those two, as a plain Return or Enter: Ctrl+Return in a field acts
//   like Return, and presses a dialog's default button. Other modifiers (Shift, Alt, the
//   keypad flag) stay; every other key, Ctrl+S among them, is untouched. The shortcut
//   check that precedes a key press (ShortcutOverride) sees the same plain key.
// - a left button press (or double click) with Ctrl arrives without Ctrl while the user
//   default "OpenDocumentsInTabsReverseOnControlKey" is true; otherwise it stays a
//   Ctrl-click.
#pragma once

#include <QEvent>
#include <QObject>

#include "ui/Defaults.h"

// Changes event in place as above; whether it changed. defaults: where the click setting is
// read (null: off).
bool RemapEvent(QEvent* event, const Defaults* defaults);

class EventRemaps : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 protected:
  // Reads the application's shared defaults; never filters an event out.
  bool eventFilter(QObject* watched, QEvent* event) override;
};
