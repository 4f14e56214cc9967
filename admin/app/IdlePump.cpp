/*
 * Carries engine results to their listeners on the main thread. A callback travels from
 * NeedIdleNotification through Idle and the timer to DelayedIdle, which guards Pass against
 * exceptions.
 */
#include "app/IdlePump.h"

#include <QMetaObject>

#include "app/AppTexts.h"
#include "base/HierarchicalException.h"

IdlePump::IdlePump(CollectionListenerRegistry& collections, ServerListenerRegistry& servers,
                   InternalErrorHandler onInternalError)
    : mCollections(collections), mServers(servers), mOnInternalError(std::move(onInternalError)) {
  mTimer.setSingleShot(true);
  mTimer.setInterval(10);
  connect(&mTimer, &QTimer::timeout, this, &IdlePump::DelayedIdle);
}

void IdlePump::NeedIdleNotification(KSSearchCenterRef, void* pump) {
  // The call is by name, so Idle has to stay a slot. It is queued because a QTimer may only be
  // started from its own thread.
  QMetaObject::invokeMethod(static_cast<IdlePump*>(pump), "Idle", Qt::QueuedConnection);
}

void IdlePump::Idle() { mTimer.start(); }

void IdlePump::DelayedIdle() {
  if (!mCenter) return;
  QString report;
  try {
    Pass();
  } catch (...) {
    // The exception has ended both loops of Pass, so results not yet fetched are not delivered in
    // this pass.
    report =
        InternalErrorText("[SearchCenterController delayedIdle:]", CurrentHierarchicalException());
  }
  if (!report.isEmpty() && mOnInternalError) {
    // After the pass, from the event loop: the handler may open a dialog.
    QMetaObject::invokeMethod(
        this, [this, report] { mOnInternalError(report); }, Qt::QueuedConnection);
  }
}

void IdlePump::Pass() {
  // Counted before the work, so a pass that throws counts too.
  ++mPasses;
  KSIdle(mCenter);
  KSCollectionRef collection = nullptr;
  KSCommandTag tag = 0;
  bool ok = false;
  while (KSGetNextCollectionCommandResult(mCenter, &collection, &tag, &ok)) {
    mCollections.Deliver(collection, tag, [&](CollectionResultListener& listener) {
      listener.ListenCollection(collection, tag, ok);
    });
  }
  KSServerSettingsRef server = nullptr;
  while (KSGetNextServerCommandResult(mCenter, &server, &tag)) {
    mServers.Deliver(server, tag,
                     [&](ServerResultListener& listener) { listener.ListenServer(server, tag); });
  }
}
