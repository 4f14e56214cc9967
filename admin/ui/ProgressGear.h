// ProgressGear: the small turning gear the windows show while indexing runs. It polls the
// engine's synthetic progress through a WindowTimer (1 s in front, 15 s behind, not while
// hidden), is invisible (its place kept) while indexing is idle, turns through 12 frames
// while it runs, and fades the share of the gear that is done, in 32 steps, so that the 12
// frames are redrawn at most 33 times in a phase. Its tooltip tells the phase and the counts.
//
// Each poll also reports a full disk and an updated blacklist; the application turns them
// into alerts (diskFull is sent on every poll, the receiver alerts on a change to true).
#pragma once

#include <cstdint>
#include <vector>

#include <QImage>
#include <QTimer>
#include <QWidget>

#include "client/engine/KSClientEngine.h"

class WindowTimer;

// The percentage the gear shows for done of total: 32 steps, a total of 0 counted as 1,
// clamped to 0-100.
int GearPercent(int32_t done, int32_t total);

// The 12 plain frames of the gear, 16 x 16, each turned a twelfth of a tooth further.
std::vector<QImage> GearFrames(qreal devicePixelRatio = 1.0);
// One frame with the part still to do (from percent clockwise round to the top) at full
// opacity and the part done at 20 %.
QImage GearFrameForPercent(const QImage& frame, int percent);

class ProgressGear : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressGear(QWidget* parent = nullptr);
  ~ProgressGear() override;

  // One poll of the engine (nothing without an engine handle).
  void Poll();
  // One poll with the record given.
  void Apply(const KSIndexingProgress& progress);

  bool Invisible() const { return mInvisible; }
  // The percentage last drawn, -1 before the first drawing.
  int Percent() const { return mPercent; }
  // How often the frames were drawn for a new percentage.
  int FrameRedraws() const { return mRedraws; }
  const std::vector<QImage>& Frames() const { return mFrames; }
  WindowTimer* Timer() const { return mTimer; }

  QSize sizeHint() const override { return {16, 16}; }

 signals:
  void diskFull(bool full);
  void blacklistUpdated();
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void MakeTimer();
  void UpdateAnimation();

  std::vector<QImage> mPlainFrames;
  std::vector<QImage> mFrames;
  size_t mFrameIndex = 0;
  int mPercent = -1;
  int mRedraws = 0;
  bool mInvisible = true;
  QTimer mAnimation;
  WindowTimer* mTimer = nullptr;
};
