// WindowTimer: a repeating timer whose interval follows one window. It ticks every
// foreground delay while the window is shown and active, every background delay while it is
// shown behind other windows (or the application is not active), and every hidden delay
// while it is hidden, minimised, gone, or the application is hidden; a negative delay means
// no ticks in that state. A timer whose interval stays the same keeps its phase; a new one
// gives its first tick one interval later.
//
// No tick is delivered while an application-modal dialog (other than the window) runs: the
// periodic refreshes would otherwise raise their alerts on top of it, one per tick.
#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class WindowTimer : public QObject {
  Q_OBJECT

 public:
  // Delays in seconds. window may be null (the hidden delay applies).
  WindowTimer(QWidget* window, double foregroundDelay, double backgroundDelay, double hiddenDelay,
              std::function<void()> tick, QObject* parent = nullptr);
  ~WindowTimer() override;

  // The interval that runs now in milliseconds, or -1 when no timer runs.
  int IntervalMs() const;
  // Chooses the interval again from the window's state (also run on each change of it).
  void UpdateTimer();
  // Whether a tick now would be held back by a modal dialog.
  bool HeldByModal() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnTimeout();

  QPointer<QWidget> mWindow;
  double mForegroundDelay;
  double mBackgroundDelay;
  double mHiddenDelay;
  std::function<void()> mTick;
  QTimer mTimer;
};
