// IndexStatus: the status view of indexing as a whole. It reads the engine's synthetic
// progress (all connected indexes in one record) once when made, once each time it moves to
// another window, then every second while its window is in front and every 15 s behind,
// never while the window is hidden; and shows one of two panes: idle (state, items, size,
// the date of the last update) or indexing (phase, bar, counts, remaining time).
#pragma once

#include <QWidget>

#include "client/engine/KSClientEngine.h"

class QLabel;
class QProgressBar;
class QStackedLayout;
class WindowTimer;

class IndexStatus : public QWidget {
  Q_OBJECT

 public:
  explicit IndexStatus(QWidget* parent = nullptr);
  ~IndexStatus() override;

  // The text for why compaction waits (also the index pane's), empty for a reason without one.
  static QString compactStatusDescription(int reason);

  // One refresh from the engine (nothing without an engine handle).
  void Refresh();
  // One refresh with the record given.
  void Show(const KSIndexingProgress& progress);
  // No further refreshes.
  void stop();

  QWidget* IdlePane() const { return mIdlePane; }
  QWidget* IndexingPane() const { return mIndexingPane; }
  QWidget* CurrentPane() const;
  // How often a pane was put in place of the other.
  int PaneSwaps() const { return mSwaps; }
  WindowTimer* Timer() const { return mTimer; }

  // The fields, for the window's diagnostics and the tests.
  QLabel* IdleStatus() const { return mIdleStatus; }
  QLabel* IdleItems() const { return mIdleItems; }
  QLabel* IdleIndexSize() const { return mIdleIndexSize; }
  QLabel* IdleDate() const { return mIdleDate; }
  QLabel* IndexingStatus() const { return mIndexingStatus; }
  QProgressBar* IndexingBar() const { return mIndexingBar; }
  QLabel* IndexingProgress() const { return mIndexingProgress; }
  QLabel* IndexingDuration() const { return mIndexingDuration; }

 protected:
  bool event(QEvent* event) override;

 private:
  void SwapIn(QWidget* pane);
  void MakeTimer();

  QStackedLayout* mStack = nullptr;
  QWidget* mIdlePane = nullptr;
  QLabel* mIdleStatus = nullptr;
  QLabel* mIdleItems = nullptr;
  QLabel* mIdleIndexSize = nullptr;
  QLabel* mIdleDate = nullptr;
  QWidget* mIndexingPane = nullptr;
  QLabel* mIndexingStatus = nullptr;
  QProgressBar* mIndexingBar = nullptr;
  QLabel* mIndexingProgress = nullptr;
  QLabel* mIndexingDuration = nullptr;
  QWidget* mCurrent = nullptr;
  int mSwaps = 0;
  bool mStopped = false;
  WindowTimer* mTimer = nullptr;
};
