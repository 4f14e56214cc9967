/*
 * Builds the menu bar and routes its commands. One helper makes the actions, giving each a name
 * and, for controller commands, the Menus object as target; the lookups find items by that pair,
 * so a name changed in the constructor must change for its callers too. Triggered items run index
 * commands through the held reference, act on the active window or focused widget, or open a
 * dialog or link. Once attached to a window, the bar belongs to that window.
 */
#include "app/Menus.h"

#include <chrono>
#include <random>

#include <QApplication>
#include <QDesktopServices>
#include <QLayout>
#include <QMenu>
#include <QMetaObject>
#include <QWidget>

#include "app/AppPaths.h"
#include "app/Help.h"
#include "app/IndexCommands.h"
#include "app/UpdateCheck.h"
#include "app/VersionStrings.h"
#include "settings/SettingsController.h"
#include "ui/Alerts.h"

namespace {

constexpr const char* kTargetProperty = "ksTarget";
constexpr const char* kPlaceholder = "[NSApp]";

QString Texts(const char* key) { return QCoreApplication::translate("MainMenu", key); }

// A null target accepts any item of that name. An item without the property yields a null pointer,
// so "copy" looked up with the Menus object as target is not found, while without a target it is.
bool Matches(const QAction* item, const QString& action, const QObject* target) {
  if (item->menu() || item->objectName() != action) return false;
  return !target || item->property(kTargetProperty).value<QObject*>() == target;
}

// The item of menu itself, not of its submenus.
qsizetype IndexOfItem(const QMenu* menu, const QString& action, const QObject* target) {
  const QList<QAction*> items = menu->actions();
  for (qsizetype i = 0; i < items.size(); ++i)
    if (Matches(items[i], action, target)) return i;
  return -1;
}

// The edit commands go to the focused widget when it has them.
void ToFocus(const char* slot) {
  // The slot is looked up by name at run time, so a widget that lacks it is left alone, and
  // without a focused widget nothing happens.
  if (QWidget* focus = QApplication::focusWidget())
    QMetaObject::invokeMethod(focus, slot, Qt::DirectConnection);
}

}  // namespace

QAction* FindMenuItem(const QMenu* menu, const QString& action, const QObject* target) {
  for (QAction* item : menu->actions()) {
    if (QMenu* submenu = item->menu()) {
      if (QAction* found = FindMenuItem(submenu, action, target)) return found;
    } else if (Matches(item, action, target)) {
      return item;
    }
  }
  return nullptr;
}

QAction* FindMenuItem(const QMenuBar* bar, const QString& action, const QObject* target) {
  for (QAction* item : bar->actions())
    if (QMenu* menu = item->menu())
      if (QAction* found = FindMenuItem(menu, action, target)) return found;
  return nullptr;
}

void RemoveMenuItem(QMenu* menu, const QString& action, const QObject* target, bool previous,
                    bool next) {
  const qsizetype index = IndexOfItem(menu, action, target);
  if (index < 0) return;
  // This list is a copy taken before any removal, so the positions stay valid while items leave
  // the menu. In a menu of A, separator, B, removing B with previous also takes the separator; a
  // neighbour beyond either end is skipped.
  const QList<QAction*> items = menu->actions();
  if (next && index + 1 < items.size()) menu->removeAction(items[index + 1]);
  menu->removeAction(items[index]);
  if (previous && index > 0) menu->removeAction(items[index - 1]);
}

// Unlike a removed item, a hidden one stays in the menu, so FindMenuItem still finds it, and its
// neighbours are not touched.
void HideMenuItem(QMenu* menu, const QString& action, const QObject* target) {
  const qsizetype index = IndexOfItem(menu, action, target);
  if (index >= 0) menu->actions()[index]->setVisible(false);
}

void ReplaceAppNameInMenu(QMenu* menu, const QString& name) {
  if (menu->title().contains(kPlaceholder))
    menu->setTitle(menu->title().replace(kPlaceholder, name));
  for (QAction* item : menu->actions()) {
    if (item->text().contains(kPlaceholder))
      item->setText(item->text().replace(kPlaceholder, name));
    if (QMenu* submenu = item->menu()) ReplaceAppNameInMenu(submenu, name);
  }
}

Menus::Menus(IndexCommands& commands, QObject* parent) : QObject(parent), mCommands(commands) {
  mBar = new QMenuBar;
  mBar->setObjectName("MainMenu");

  QMenu* application = mBar->addMenu(Texts(kPlaceholder));
  Add(application, "aboutBox", Texts("About [NSApp]"), {}, &Menus::aboutBox);
  application->addSeparator();
  Add(application, "terminate", Texts("Quit [NSApp]"), QKeySequence::Quit, [] { qApp->quit(); });

  QMenu* file = mBar->addMenu(Texts("&File"));
  Add(file, "settings", Texts("Servers and Indexes…"), QKeySequence(Qt::CTRL | Qt::Key_Comma),
      &Menus::settings);
  file->addSeparator();
  // The window is looked up when the item is triggered, not when the menu is built. The last
  // argument leaves the item without a target, because it acts on the active window and not on
  // this object.
  Add(
      file, "performClose", Texts("Close Window"), QKeySequence::Close,
      [] {
        if (QWidget* window = QApplication::activeWindow()) window->close();
      },
      false);

  QMenu* edit = mBar->addMenu(Texts("&Edit"));
  Add(
      edit, "undo", Texts("Undo"), QKeySequence::Undo, [] { ToFocus("undo"); }, false);
  Add(
      edit, "redo", Texts("Redo"), QKeySequence::Redo, [] { ToFocus("redo"); }, false);
  edit->addSeparator();
  Add(
      edit, "cut", Texts("Cut"), QKeySequence::Cut, [] { ToFocus("cut"); }, false);
  Add(
      edit, "copy", Texts("Copy"), QKeySequence::Copy, [] { ToFocus("copy"); }, false);
  Add(
      edit, "paste", Texts("Paste"), QKeySequence::Paste, [] { ToFocus("paste"); }, false);
  Add(
      edit, "selectAll", Texts("Select All"), QKeySequence::SelectAll, [] { ToFocus("selectAll"); },
      false);

  QMenu* indexing = mBar->addMenu(Texts("&Indexing"));
  Add(indexing, "updateIndex", Texts("Update This Computer's Index"), {},
      [this] { mCommands.updateIndex(); });
  Add(indexing, "updateRunningIndices", Texts("Update All Running Indexes"), {},
      [this] { mCommands.updateRunningIndices(); });
  Add(indexing, "abortUpdateRunningIndices", Texts("Stop All Updates"), {},
      [this] { mCommands.abortUpdateRunningIndices(); });
  indexing->addSeparator();
  Add(indexing, "rebuildIndex", Texts("Rebuild This Computer's Index…"), {},
      [this] { mCommands.rebuildIndex(); });
  // Whether updates can be stopped changes while the application runs, so the state is refreshed
  // each time this menu is about to open.
  connect(indexing, &QMenu::aboutToShow, this, &Menus::Validate);

  QMenu* window = mBar->addMenu(Texts("&Window"));
  Add(
      window, "performMiniaturize", Texts("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M),
      [] {
        if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
      },
      false);

  QMenu* help = mBar->addMenu(Texts("&Help"));
  Add(help, "help", Texts("[NSApp] Help"), QKeySequence::HelpContents,
      [] { OpenLink("Kestrun help web site"); });
  Add(help, "gettingStarted", Texts("Getting Started"), {},
      [] { OpenLink("Kestrun getting started URL"); });
  help->addSeparator();
  Add(help, "goToWebSite", Texts("Kestrun Web Site"), {}, [] { OpenLink("Kestrun web site"); });
  Add(help, "kestrunDiscussionGroup", Texts("User Forum"), {},
      [] { OpenLink("Kestrun user forum"); });
  Add(help, "releaseNotes", Texts("Release Notes"), {},
      [] { QDesktopServices::openUrl(ReleaseNotesUrl(ApplicationVersion())); });
  Add(help, "checkForUpdates", Texts("Check for Updates…"), {}, [] {
    if (UpdateCheck* check = UpdateCheck::Shared()) check->checkForUpdates();
  });
  help->addSeparator();
  Add(help, "sendMessageToSupport", Texts("Send a Message to Support…"), {},
      &Menus::sendMessageToSupport);

  // The name goes in after translation, so the translation keys contain "[NSApp]", and after all
  // items exist, since one added later would keep the placeholder.
  for (QAction* item : mBar->actions())
    if (QMenu* menu = item->menu()) ReplaceAppNameInMenu(menu, kAdminApplicationName);
  Validate();
}

// An attached bar is a child of its window and is deleted with it; if the window went first, the
// QPointer is null and this delete does nothing.
Menus::~Menus() { delete mBar; }

QAction* Menus::Add(QMenu* menu, const char* action, const QString& title,
                    const QKeySequence& shortcut, const std::function<void()>& run,
                    bool controller) {
  QAction* item = menu->addAction(title);
  item->setObjectName(action);
  if (controller) item->setProperty(kTargetProperty, QVariant::fromValue<QObject*>(this));
  if (!shortcut.isEmpty()) item->setShortcut(shortcut);
  // With this object as the connection's context, the action no longer calls run once the object
  // is gone, which matters because some of the functions capture it.
  connect(item, &QAction::triggered, this, run);
  return item;
}

void Menus::AttachTo(QWidget* window) {
  if (!window || !window->layout() || !mBar) return;
  window->layout()->setMenuBar(mBar);
}

void Menus::Validate() {
  // The name must be the one the constructor gave the item. If the item has been removed from its
  // menu, the lookup returns null and nothing is changed.
  if (QAction* abort = FindMenuItem(mBar, "abortUpdateRunningIndices", this))
    abort->setEnabled(mCommands.CanAbort());
}

void Menus::aboutBox() {
  ModernRunAlertPanel(kAdminApplicationName,
                      QCoreApplication::translate("MainMenu", "Version %1 (%2)")
                          .arg(ApplicationVersion(), ProcessorLabel()),
                      QCoreApplication::translate("Common", "OK"));
}

void Menus::settings() {
  if (SettingsController* controller = SettingsController::getSettings(true)) controller->open();
}

void Menus::sendMessageToSupport() {
  // The generator is made anew and seeded from the clock on each call, so no random state is kept
  // between messages.
  std::mt19937 random(
      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  QDesktopServices::openUrl(SupportMailUrl(SupportCaseId(random), ApplicationVersion()));
}
