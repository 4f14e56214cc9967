/*
 * Builds the window that lists servers and their indexes, and connects sources that run without a
 * connection. The engine's callback only queues OnSourcesChanged, which drains this listener's
 * changes, passes each source to ConnectIfRunning and rebuilds the list through Reload. Reload
 * ends in OnSelectionChanged, the one place that sets mSelectedServer and the status line. The
 * controller may be deleted only after the engine handle is released, since the callback holds a
 * bare pointer to it.
 */
#include "settings/SettingsController.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/IndexStatus.h"
#include "ui/ProgressGear.h"
#include "ui/ShellServices.h"

namespace {

// Null before the first creating call and again after DestroyAfterRelease.
SettingsController* sController = nullptr;

// The sub-state is tested before the running flag, so "Running" appears only for a source that is
// neither connected nor connecting.
QString StateText(const KSSourceInfos& infos) {
  switch (infos.subState) {
    case kKSStateConnected:
      return QObject::tr("Connected");
    case kKSStateConnecting:
      return QObject::tr("Connecting");
    default:
      break;
  }
  if (infos.running) return QObject::tr("Running");
  // Why not, when the engine met a reason: the window's status column is where one looks.
  const char* why = infos.reason != kKSReasonNone ? KSDisconnectReasonText(infos.reason) : "";
  // A reason whose text is empty falls back to the plain wording, so no colon is left dangling.
  return *why ? QObject::tr("Not connected: %1").arg(QString::fromUtf8(why))
              : QObject::tr("Not connected");
}

}  // namespace

// Can give null even with create true, when there are no shell services yet; callers have to
// check.
SettingsController* SettingsController::getSettings(bool create) {
  if (!sController && create) {
    ShellServices* shell = ShellServices::Shared();
    if (!shell) return nullptr;
    sController = new SettingsController(shell->SearchCenter());
  }
  return sController;
}

void SettingsController::DestroyAfterRelease() {
  delete sController;
  sController = nullptr;
}

// Registering comes before the scan, so a source that turns up meanwhile is still reported through
// the queue. The widgets come before both, because Reload fills the outline and the status label.
SettingsController::SettingsController(KSSearchCenterRef center) : mCenter(center) {
  mWindow = new QWidget;
  mWindow->setWindowTitle(tr("Servers and Indexes"));
  mWindow->setObjectName("SettingsWindow");
  auto* layout = new QVBoxLayout(mWindow);
  mOutline = new QTreeWidget(mWindow);
  mOutline->setColumnCount(2);
  mOutline->setHeaderLabels({tr("Name"), tr("Status")});
  mOutline->header()->setStretchLastSection(true);
  mOutline->setColumnWidth(0, 260);
  layout->addWidget(mOutline);
  // The selected server's state, the gear, and under them the indexing of all indexes.
  auto* statusRow = new QHBoxLayout;
  mStatus = new QLabel(mWindow);
  statusRow->addWidget(mStatus, 1);
  mGear = new ProgressGear(mWindow);
  statusRow->addWidget(mGear);
  layout->addLayout(statusRow);
  mIndexStatus = new IndexStatus(mWindow);
  layout->addWidget(mIndexStatus);
  mWindow->resize(720, 420);
  connect(mOutline, &QTreeWidget::itemSelectionChanged, this,
          &SettingsController::OnSelectionChanged);
  KSRegisterSourceNotification(mCenter, &SettingsController::SourceNotification, this);
  // Sources the engine knew before this window: the list starts complete.
  for (int32_t i = 0; i < KSCountSources(mCenter); ++i) ConnectIfRunning(KSGetSourceAt(mCenter, i));
  Reload();
}

// The window owns the outline, labels, gear and status view, so deleting it removes them too. The
// QPointer members turn null if their widget went earlier, which makes both steps harmless then.
SettingsController::~SettingsController() {
  // Its refreshes read the engine, which is gone by now.
  if (mIndexStatus) mIndexStatus->stop();
  delete mWindow;
}

// The slot is found by name at run time, so renaming OnSourcesChanged means changing this string
// as well.
void SettingsController::SourceNotification(KSSearchCenterRef, void* user) {
  QMetaObject::invokeMethod(static_cast<SettingsController*>(user), "OnSourcesChanged",
                            Qt::QueuedConnection);
}

// Several notifications can be waiting when this runs. The first call empties the queue, and the
// later ones find nothing and skip the rebuild.
void SettingsController::OnSourcesChanged() {
  bool changed = false;
  while (KSSourceRef source = KSGetSourceChange(mCenter, this)) {
    ConnectIfRunning(source);
    changed = true;
  }
  if (changed) Reload();
}

// The map entry starts at 0 and goes up just before each request: the first and second calls that
// pass the state test connect, the third finds 2 and returns. The count is not lowered on success.
void SettingsController::ConnectIfRunning(KSSourceRef source) {
  KSSourceInfos infos;
  KSGetSourceInfos(source, &infos);
  if (!infos.running || infos.subState != kKSStateDisconnected || infos.connectCount > 1) return;
  int& count = mAutoConnects[source];
  if (count >= 2) return;
  ++count;
  KSConnectSource(source, true, false);
}

void SettingsController::Reload() {
  const KSSourceRef selected = mSelectedServer;
  // Keeps OnSelectionChanged from running against a half-built list and overwriting
  // mSelectedServer.
  mOutline->blockSignals(true);
  mOutline->clear();
  QTreeWidgetItem* server = nullptr;
  QTreeWidgetItem* toSelect = nullptr;
  QTreeWidgetItem* firstConnected = nullptr;
  for (int32_t i = 0; i < KSCountSources(mCenter); ++i) {
    KSSourceRef source = KSGetSourceAt(mCenter, i);
    KSSourceInfos infos;
    KSGetSourceInfos(source, &infos);
    const QStringList columns{LocalizedSourceName(infos.name), StateText(infos)};
    QTreeWidgetItem* item;
    // Relies on the engine listing a server ahead of its indexes: A, x, y, B, z becomes A with x
    // and y, then B with z. An index that comes before any server gets a top-level row, so it is
    // not lost.
    if (infos.kind == kKSSourceServer || !server) {
      item = new QTreeWidgetItem(mOutline, columns);
      server = item;
      if (source == selected) toSelect = item;
      if (!firstConnected && infos.subState == kKSStateConnected) firstConnected = item;
    } else {
      item = new QTreeWidgetItem(server, columns);
    }
    // OnSelectionChanged reads the handle back from this role; both sides must use void* as the
    // stored type.
    item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(source)));
  }
  mOutline->expandAll();
  // The earlier selection wins, then the first connected server; with neither, nothing is
  // selected.
  if (!toSelect) toSelect = firstConnected;
  if (toSelect) toSelect->setSelected(true);
  mOutline->blockSignals(false);
  // Called by hand because the signals were blocked; it also renews the status text when the same
  // server stays selected.
  OnSelectionChanged();
}

// A selected index counts as its server: the loop climbs to the top-level row before the handle is
// read.
void SettingsController::OnSelectionChanged() {
  const QList<QTreeWidgetItem*> items = mOutline->selectedItems();
  QTreeWidgetItem* item = items.isEmpty() ? nullptr : items.first();
  while (item && item->parent()) item = item->parent();
  mSelectedServer =
      item ? static_cast<KSSourceRef>(item->data(0, Qt::UserRole).value<void*>()) : nullptr;
  mStatus->setText(item ? item->text(0) + " — " + item->text(1) : tr("No server selected"));
}

void SettingsController::open() {
  mWindow->show();
  mWindow->raise();
  mWindow->activateWindow();
}

void SettingsController::close(bool asIfClicked) {
  if (asIfClicked)
    mWindow->close();
  else
    mWindow->hide();
}

QWidget* SettingsController::Window() const { return mWindow; }

// Two levels are enough, as Reload never nests deeper. Name and status are separated by a tab.
std::vector<std::pair<int, QString>> SettingsController::Rows() const {
  std::vector<std::pair<int, QString>> rows;
  for (int i = 0; i < mOutline->topLevelItemCount(); ++i) {
    QTreeWidgetItem* server = mOutline->topLevelItem(i);
    rows.emplace_back(0, server->text(0) + "\t" + server->text(1));
    for (int j = 0; j < server->childCount(); ++j)
      rows.emplace_back(1, server->child(j)->text(0) + "\t" + server->child(j)->text(1));
  }
  return rows;
}
