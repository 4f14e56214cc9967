#include "ui/WindowTimer.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWindow>

WindowTimer::WindowTimer(QWidget* window, double foregroundDelay, double backgroundDelay,
                         double hiddenDelay, std::function<void()> tick, QObject* parent)
    : QObject(parent),
      mWindow(window ? window->window() : nullptr),
      mForegroundDelay(foregroundDelay),
      mBackgroundDelay(backgroundDelay),
      mHiddenDelay(hiddenDelay),
      mTick(std::move(tick)) {
  mTimer.setSingleShot(false);
  connect(&mTimer, &QTimer::timeout, this, &WindowTimer::OnTimeout);
  if (mWindow) {
    mWindow->installEventFilter(this);
    connect(mWindow, &QObject::destroyed, this, &WindowTimer::UpdateTimer, Qt::QueuedConnection);
  }
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &WindowTimer::UpdateTimer);
  // Activation moves between windows without an event on this one when the other is not a
  // widget window; the focus window's change covers that.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, &WindowTimer::UpdateTimer);
  UpdateTimer();
}

WindowTimer::~WindowTimer() {
  if (mWindow) mWindow->removeEventFilter(this);
}

int WindowTimer::IntervalMs() const { return mTimer.isActive() ? mTimer.interval() : -1; }

void WindowTimer::UpdateTimer() {
  double wanted = mHiddenDelay;
  const bool applicationHidden = QGuiApplication::applicationState() == Qt::ApplicationHidden;
  if (mWindow && mWindow->isVisible() && !mWindow->isMinimized() && !applicationHidden)
    wanted = mWindow->isActiveWindow() ? mForegroundDelay : mBackgroundDelay;
  const int wantedMs = wanted < 0 ? -1 : static_cast<int>(std::lround(wanted * 1000.0));
  if (mTimer.isActive() && mTimer.interval() != wantedMs) mTimer.stop();
  if (wantedMs >= 0 && !mTimer.isActive()) mTimer.start(wantedMs);
}

bool WindowTimer::HeldByModal() const {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal || modal->windowModality() != Qt::ApplicationModal) return false;
  // A dialog of the window's own holds it too; only the window that is itself the modal one
  // goes on ticking.
  return modal != mWindow;
}

bool WindowTimer::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ActivationChange:
      // After the event is done, so that the window's state has changed.
      QMetaObject::invokeMethod(this, &WindowTimer::UpdateTimer, Qt::QueuedConnection);
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void WindowTimer::OnTimeout() {
  if (HeldByModal()) return;
  if (mTick) mTick();
}
