// IdlePump: the hop from the engine's threads to the main thread. The engine's idle callback
// only posts Idle to the pump; Idle (re)starts one 10 ms single-shot timer, so a burst of
// callbacks gives one pass 10 ms after the last of them. A pass runs the engine's idle
// step, then hands every finished collection result, then every server result, to its first
// registered listener. The timer also fires inside QDialog::exec and QMessageBox::exec,
// whose event loops run timers: replies keep coming while a dialog is open.
//
// Nothing thrown in a pass crosses the event loop: the pass stops there and the report of
// the failure goes to the internal-error handler after the pass has returned. A record whose
// listener threw stays registered.
#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QTimer>

#include "client/engine/KSClientEngine.h"
#include "ui/ListenerRegistry.h"

class IdlePump : public QObject {
  Q_OBJECT

 public:
  using InternalErrorHandler = std::function<void(const QString& report)>;

  IdlePump(CollectionListenerRegistry& collections, ServerListenerRegistry& servers,
           InternalErrorHandler onInternalError);

  // The engine to pump; null stops the passes (a scheduled one then does nothing).
  void SetSearchCenter(KSSearchCenterRef center) { mCenter = center; }
  // The engine's idle callback, user data the pump: any thread, posts only.
  static void NeedIdleNotification(KSSearchCenterRef center, void* pump);

  // One pass now.
  void DelayedIdle();
  int Passes() const { return mPasses; }

 public slots:
  void Idle();

 private:
  void Pass();

  CollectionListenerRegistry& mCollections;
  ServerListenerRegistry& mServers;
  InternalErrorHandler mOnInternalError;
  KSSearchCenterRef mCenter = nullptr;
  QTimer mTimer;
  int mPasses = 0;
};
