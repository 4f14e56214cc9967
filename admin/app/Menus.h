// Menus: the application's menu bar as this edition has it (application, File, Edit,
// Indexing, Window and Help menus), built directly, and the lookups other code uses to find,
// remove or hide an item. An item is named by its action name (the QAction's object name)
// and its target (the property "ksTarget"; none for an item that goes to the focused
// widget). "[NSApp]" in a title stands for the application's name.
#pragma once

#include <QMenuBar>
#include <functional>

#include <QObject>
#include <QPointer>

class IndexCommands;
class QMenu;
class QWidget;

// The first leaf of menu, depth first, with that action and, unless target is null, that
// target; an item carrying a submenu is never a match itself.
QAction* FindMenuItem(const QMenu* menu, const QString& action, const QObject* target = nullptr);
QAction* FindMenuItem(const QMenuBar* bar, const QString& action, const QObject* target = nullptr);
// Removes the item of menu itself (not of its submenus) with that action and target, and
// the item after it (next) and before it (previous); nothing when there is no such item.
void RemoveMenuItem(QMenu* menu, const QString& action, const QObject* target, bool previous,
                    bool next);
void HideMenuItem(QMenu* menu, const QString& action, const QObject* target);
// Puts the application's name for every "[NSApp]" of the menu's title and of its items'
// titles, at every depth.
void ReplaceAppNameInMenu(QMenu* menu, const QString& name);

class Menus : public QObject {
  Q_OBJECT

 public:
  // commands: the index commands the Indexing menu runs (kept, not owned).
  Menus(IndexCommands& commands, QObject* parent = nullptr);
  ~Menus() override;

  QMenuBar* Bar() const { return mBar; }
  // Puts the menu bar at the top of window (a window with a layout).
  void AttachTo(QWidget* window);
  // Enables each item by what it can do now (the abort only while an update runs).
  void Validate();

  // The commands of the menus that are not about indexes.
  static void aboutBox();
  static void settings();
  static void sendMessageToSupport();

 private:
  QAction* Add(QMenu* menu, const char* action, const QString& title, const QKeySequence& shortcut,
               const std::function<void()>& run, bool controller = true);

  IndexCommands& mCommands;
  QPointer<QMenuBar> mBar;
};
