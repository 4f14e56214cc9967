/*
 * Rewrites the modifiers of a few key and mouse events in place, then lets them travel on to their
 * receiver.
 */
#include "app/EventRemaps.h"

#include <QKeyEvent>
#include <QMouseEvent>

bool RemapEvent(QEvent* event, const Defaults* defaults) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
      const Qt::KeyboardModifiers held = key->modifiers();
      const Qt::KeyboardModifiers command = Qt::ControlModifier | Qt::MetaModifier;
      if (!(held & command)) return false;
      // Ctrl+Shift+Return thus arrives as Shift+Return.
      key->setModifiers(held & ~command);
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton || !(mouse->modifiers() & Qt::ControlModifier))
        return false;
      if (!defaults || !defaults->Bool("OpenDocumentsInTabsReverseOnControlKey")) return false;
      mouse->setModifiers(mouse->modifiers() & ~Qt::ControlModifier);
      return true;
    }
    default:
      return false;
  }
}

bool EventRemaps::eventFilter(QObject* watched, QEvent* event) {
  // The result is not needed, as a changed event must still be delivered. The shared defaults are
  // null once the program has cleared them at its end, which leaves Ctrl-clicks unchanged.
  RemapEvent(event, Defaults::Shared());
  return QObject::eventFilter(watched, event);
}
