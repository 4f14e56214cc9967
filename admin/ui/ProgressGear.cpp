#include "ui/ProgressGear.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/Formatters.h"
#include "ui/OverallProgress.h"
#include "ui/ShellServices.h"
#include "ui/WindowTimer.h"

namespace {

constexpr int kSide = 16;
constexpr int kFrameCount = 12;
constexpr int kTeeth = 8;
constexpr int kFrameDelayMs = 50;

QString Texts(const char* key) { return QCoreApplication::translate("IndexingProgress", key); }

}  // namespace

int GearPercent(int32_t done, int32_t total) {
  const double fraction = static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total);
  // The fraction goes through single precision as the step count always did, so that 999 of
  // 1000 counts as done and 1 of 1000 as not begun.
  // Truncated toward zero, as the steps always were, also for a negative count.
  const auto steps = static_cast<int64_t>(
      std::trunc(static_cast<double>(static_cast<float>(fraction) * 32.0F) + 0.5));
  return static_cast<int>(std::clamp<int64_t>(steps * 100 / 32, 0, 100));
}

std::vector<QImage> GearFrames(qreal devicePixelRatio) {
  std::vector<QImage> frames;
  const int pixels = static_cast<int>(std::lround(kSide * devicePixelRatio));
  for (int i = 0; i < kFrameCount; ++i) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(kSide / 2.0, kSide / 2.0);
    // A full turn of the frames moves the gear by one tooth, so that the loop has no seam.
    painter.rotate(360.0 / kTeeth * i / kFrameCount);
    QPainterPath gear;
    for (int t = 0; t < kTeeth; ++t) {
      const double a = 2.0 * std::numbers::pi * t / kTeeth;
      const double half = std::numbers::pi / kTeeth / 2.0;
      const auto at = [](double angle, double radius) {
        return QPointF(std::cos(angle) * radius, std::sin(angle) * radius);
      };
      if (t == 0)
        gear.moveTo(at(a - half * 1.4, 5.6));
      else
        gear.lineTo(at(a - half * 1.4, 5.6));
      gear.lineTo(at(a - half * 0.8, 7.6));
      gear.lineTo(at(a + half * 0.8, 7.6));
      gear.lineTo(at(a + half * 1.4, 5.6));
    }
    gear.closeSubpath();
    gear.addEllipse(QPointF(0, 0), 2.2, 2.2);
    gear.setFillRule(Qt::OddEvenFill);
    painter.fillPath(gear, QColor(60, 60, 60));
    frames.push_back(image);
  }
  return frames;
}

QImage GearFrameForPercent(const QImage& frame, int percent) {
  QImage image(frame.size(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(frame.devicePixelRatio());
  image.fill(QColor(255, 255, 255, 51));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  // The part still to do: from percent of a turn clockwise of the top, on round to the top.
  // Qt's angles are in sixteenths of a degree, counter-clockwise from three o'clock.
  const int start = static_cast<int>(std::lround((90.0 - 3.6 * percent) * 16.0));
  const int span = -static_cast<int>(std::lround((100 - percent) * 3.6 * 16.0));
  if (span != 0) painter.drawPie(QRectF(0, 0, kSide, kSide), start, span);
  // The gear keeps the opacity of what lies under it: full on the wedge, 20 % elsewhere.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.drawImage(QPointF(0, 0), frame);
  return image;
}

ProgressGear::ProgressGear(QWidget* parent) : QWidget(parent) {
  setObjectName("ProgressGear");
  setFixedSize(kSide, kSide);
  mPlainFrames = GearFrames(devicePixelRatioF());
  mFrames = mPlainFrames;
  mAnimation.setInterval(kFrameDelayMs);
  connect(&mAnimation, &QTimer::timeout, this, [this] {
    mFrameIndex = (mFrameIndex + 1) % mFrames.size();
    update();
  });
  Poll();
  MakeTimer();
}

ProgressGear::~ProgressGear() = default;

void ProgressGear::MakeTimer() {
  delete mTimer;
  mTimer = new WindowTimer(
      window(), 1.0, 15.0, -1.0, [this] { Poll(); }, this);
}

void ProgressGear::Poll() {
  ShellServices* shell = ShellServices::Shared();
  if (!shell || !shell->SearchCenter()) return;
  KSIndexingProgress progress;
  ReadOverallProgress(&progress, true);
  Apply(progress);
}

void ProgressGear::Apply(const KSIndexingProgress& progress) {
  if (progress.blacklistUpdated) emit blacklistUpdated();
  emit diskFull(progress.status == 1);
  const bool invisible = progress.status <= 100;
  if (invisible != mInvisible) {
    mInvisible = invisible;
    UpdateAnimation();
    update();
  }
  if (progress.status < 200) {
    setToolTip({});
    return;
  }
  int percent = 0;
  QString tip;
  if (progress.status == 200) {
    tip = Texts("Indexing file names…");
  } else {
    percent = GearPercent(progress.filesDone, progress.filesTotal);
    const char* format = progress.status == 201   ? "Indexing %1 files, %2 done"
                         : progress.status == 202 ? "Updating %1 files, %2 done"
                         : progress.status == 204 ? "Processing %1 files, %2 done"
                                                  : nullptr;
    if (format)
      tip =
          Texts(format).arg(IntegerString(progress.filesTotal), IntegerString(progress.filesDone));
  }
  if (percent != mPercent) {
    mPercent = percent;
    ++mRedraws;
    mFrames.clear();
    for (const QImage& frame : mPlainFrames) mFrames.push_back(GearFrameForPercent(frame, percent));
    update();
  }
  setToolTip(tip);
}

void ProgressGear::UpdateAnimation() {
  if (!mInvisible && isVisible())
    mAnimation.start();
  else
    mAnimation.stop();
}

void ProgressGear::paintEvent(QPaintEvent*) {
  if (mInvisible || mFrames.empty()) return;
  QPainter painter(this);
  painter.drawImage(QPointF(0, 0), mFrames[mFrameIndex % mFrames.size()]);
}

void ProgressGear::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      !mInvisible)
    emit clicked();
  QWidget::mouseReleaseEvent(event);
}

void ProgressGear::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  UpdateAnimation();
}

void ProgressGear::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  UpdateAnimation();
}

bool ProgressGear::event(QEvent* event) {
  // In another window: a poll at once, and the polling follows the new window.
  if (event->type() == QEvent::ParentChange) {
    Poll();
    MakeTimer();
  }
  return QWidget::event(event);
}
