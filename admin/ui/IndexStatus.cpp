/*
 * Shows the overall indexing progress in one of two panes, idle or indexing. A WindowTimer calls
 * Refresh, which reads the progress record and passes it to Show; Show picks the pane through
 * SwapIn and fills its fields. The timer is tied to the window the widget is in, so a change of
 * parent makes a new one. After stop no timer is made again, which has to happen before the engine
 * goes away.
 */
#include "ui/IndexStatus.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "ui/Formatters.h"
#include "ui/OverallProgress.h"
#include "ui/ShellServices.h"
#include "ui/WindowTimer.h"

namespace {

QString Texts(const char* key) { return QCoreApplication::translate("IndexingProgress", key); }

// The label is created without a parent; addRow gives it to the widget that holds the form.
QLabel* AddRow(QFormLayout* form, const QString& title, const char* name) {
  auto* field = new QLabel;
  field->setObjectName(name);
  field->setTextInteractionFlags(Qt::TextSelectableByMouse);
  form->addRow(title, field);
  return field;
}

}  // namespace

IndexStatus::IndexStatus(QWidget* parent) : QWidget(parent) {
  setObjectName("IndexStatus");
  mStack = new QStackedLayout(this);
  mStack->setContentsMargins(0, 0, 0, 0);

  mIdlePane = new QWidget;
  mIdlePane->setObjectName("IdlePane");
  auto* idle = new QFormLayout(mIdlePane);
  mIdleStatus = AddRow(idle, tr("Status:"), "IdleStatus");
  mIdleItems = AddRow(idle, tr("Items:"), "IdleItems");
  mIdleIndexSize = AddRow(idle, tr("Index size:"), "IdleIndexSize");
  mIdleDate = AddRow(idle, tr("Last update:"), "IdleDate");

  mIndexingPane = new QWidget;
  mIndexingPane->setObjectName("IndexingPane");
  auto* indexing = new QVBoxLayout(mIndexingPane);
  mIndexingStatus = new QLabel;
  mIndexingStatus->setObjectName("IndexingStatus");
  mIndexingBar = new QProgressBar;
  mIndexingBar->setObjectName("IndexingBar");
  mIndexingBar->setTextVisible(false);
  mIndexingProgress = new QLabel;
  mIndexingProgress->setObjectName("IndexingProgress");
  mIndexingDuration = new QLabel;
  mIndexingDuration->setObjectName("IndexingDuration");
  indexing->addWidget(mIndexingStatus);
  indexing->addWidget(mIndexingBar);
  indexing->addWidget(mIndexingProgress);
  indexing->addWidget(mIndexingDuration);

  mStack->addWidget(mIdlePane);
  mStack->addWidget(mIndexingPane);
  // No pane until the first refresh that finds a record.
  mIdlePane->hide();
  mIndexingPane->hide();
  // Fills the view at once, so that it need not wait for the timer.
  Refresh();
  MakeTimer();
}

IndexStatus::~IndexStatus() = default;

// An empty result means there is nothing to report, and Show then leaves the note out.
QString IndexStatus::compactStatusDescription(int reason) {
  switch (reason) {
    case 3:
      return QCoreApplication::translate("ArchiveStatus", "Machine is busy");
    case 4:
      return QCoreApplication::translate("Setting", "Your disk is almost full.");
    case 5:
      return QCoreApplication::translate("ArchiveStatus", "Computer running on battery");
    case 7:
      return QCoreApplication::translate("ArchiveStatus", "Another index is busy");
    default:
      return {};
  }
}

// Null until a first record has been shown.
QWidget* IndexStatus::CurrentPane() const { return mCurrent; }

// The old timer goes first, so there is never more than one, and a stopped view ends up with none.
void IndexStatus::MakeTimer() {
  delete mTimer;
  mTimer = nullptr;
  if (mStopped) return;
  mTimer = new WindowTimer(
      window(), 1.0, 15.0, -1.0, [this] { Refresh(); }, this);
}

// Final: nothing here resets mStopped, and both MakeTimer and the parent change test it.
void IndexStatus::stop() {
  mStopped = true;
  delete mTimer;
  mTimer = nullptr;
}

// Without shell services or an engine the view keeps what it last showed.
void IndexStatus::Refresh() {
  ShellServices* shell = ShellServices::Shared();
  if (!shell || !shell->SearchCenter()) return;
  KSIndexingProgress progress;
  ReadOverallProgress(&progress, false);
  Show(progress);
}

void IndexStatus::Show(const KSIndexingProgress& progress) {
  // A date of 0 stands for no update, and would otherwise show as a day in 1970.
  if (progress.lastUpdateDate != 0) {
    const QDateTime date = QDateTime::fromSecsSinceEpoch(progress.lastUpdateDate);
    mIdleDate->setText(QLocale().toString(date, QLocale::ShortFormat));
  } else {
    mIdleDate->clear();
  }

  if (progress.status <= 100) {
    SwapIn(mIdlePane);
    // An unknown state leaves the last known one in place rather than a blank.
    if (progress.status == 100)
      mIdleStatus->setText(Texts("Idle"));
    else if (progress.status == 1)
      mIdleStatus->setText(Texts("Disk full"));
    mIdleItems->setText(IntegerString(progress.fileCount));
    // A negative size is raised to 0 first, as the unsigned cast would make it enormous. The input
    // counts 1024 bytes per KB but the text uses base 1000, so 500 shows as "512 kB".
    QString size =
        FileSizeString(static_cast<uint64_t>(std::max<int64_t>(progress.indexSizeKB, 0)) * 1024);
    if (progress.temporarySizeKB > 0)
      size = Texts("%1 (+ %2 temporary)")
                 .arg(size, FileSizeString(static_cast<uint64_t>(progress.temporarySizeKB) * 1024));
    // The notes add up, each wrapping the text so far: "512 kB (+ 2 MB temporary) (compact paused:
    // Machine is busy)".
    const QString paused = compactStatusDescription(progress.pauseReason);
    if (!paused.isEmpty()) size = Texts("%1 (compact paused: %2)").arg(size, paused);
    mIdleIndexSize->setText(size);
    return;
  }

  SwapIn(mIndexingPane);
  QString phase;
  switch (progress.status) {
    case 200:
      phase = Texts("Indexing file names…");
      break;
    case 201:
      phase = Texts("Indexing content…");
      break;
    case 202:
      phase = Texts("Updating…");
      break;
    case 203:
      phase = Texts("Finishing…");
      break;
    case 204:
      phase = Texts("Processing…");
      break;
    default:
      break;
  }
  // Appended to the phase, for example "Indexing content… (optimizing index)" for status 201 with
  // task 2.
  if (progress.task == 2)
    phase += Texts(" (%1)").arg(Texts("optimizing index"));
  else if (progress.task == 1)
    phase += Texts(" (%1)").arg(Texts("sorting index"));
  mIndexingStatus->setText(phase);

  const int32_t total = progress.filesTotal;
  const int32_t done = progress.filesDone;
  // A range of 0-0 is Qt's busy bar: it animates by itself.
  if (total <= 0 || done > total) {
    mIndexingBar->setRange(0, 0);
  } else {
    // The range has to be set before the value, because QProgressBar ignores a value outside its
    // current range.
    mIndexingBar->setRange(0, total);
    mIndexingBar->setValue(done);
  }
  // Nothing for 0 of 0; 12 done with a total of 0 gives "12 files", and with a total of 50 "12
  // files of 50".
  if (total == 0 && done == 0)
    mIndexingProgress->clear();
  else if (done > total)
    mIndexingProgress->setText(Texts("%1 files").arg(IntegerString(done)));
  else
    mIndexingProgress->setText(
        Texts("%1 files of %2").arg(IntegerString(done), IntegerString(total)));

  // Zero seconds clears the field, so the "Finishing…" of DurationString never appears here; a
  // negative value gives "Estimating…".
  if (total == 0 || progress.remainingSeconds == 0)
    mIndexingDuration->clear();
  else
    mIndexingDuration->setText(DurationString(progress.remainingSeconds, Texts("%1 remaining")));
}

// Returns early for the pane already shown, so a periodic refresh causes no flicker and mSwaps
// counts real changes only.
void IndexStatus::SwapIn(QWidget* pane) {
  if (pane == mCurrent) return;
  if (mCurrent) mCurrent->hide();
  mCurrent = pane;
  ++mSwaps;
  mStack->setCurrentWidget(pane);
  // The layout has no margins, so the pane takes the full size of the view before it becomes
  // visible.
  pane->resize(size());
  pane->show();
}

// The event still goes on to QWidget, whose own handling of a parent change is needed.
bool IndexStatus::event(QEvent* event) {
  // In another window: a refresh at once, and the refreshes follow the new window.
  if (event->type() == QEvent::ParentChange && !mStopped) {
    Refresh();
    MakeTimer();
  }
  return QWidget::event(event);
}
