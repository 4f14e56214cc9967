// ToolbarItems: the toolbar items the windows build, and the carrying over of a saved toolbar
// configuration to a toolbar's new identifier.
//
// An item is a QWidgetAction that knows its identifier, label, palette label (what a toolbar
// editor lists) and tooltip, with a view (its widget) and a menu form: the action a toolbar
// shows in its place in text-only mode or in its overflow menu. Two kinds:
// - the push-button item: one icon-only button of 31 x 25; its menu form is an action titled
//   with the label (no icon) that does what the button does. The share item
//   ("ShareItemID") has no menu form: it opens a menu of its own.
// - the segmented item: n momentary icon-only segments, each 25 wide with its tooltip, the
//   whole (26 n + 5) x 25; its menu form is an action titled with the label whose submenu
//   holds one action per segment, titled with that segment's tooltip.
// Every button, segment and menu action carries the item in its property "toolbarItem" and
// its segment in "tag" (0 for a push button), for a slot that asks sender().
//
// An image name is a theme icon's name, else a resource ":/toolbar/NAME.svg" or ".png";
// neither: no icon.
//
// Saved configurations are dictionaries in the application's defaults under
// "NSToolbar Configuration ID".
//
// Main thread only.
#pragma once

#include <functional>

#include <QIcon>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QWidgetAction>

#include "ui/Defaults.h"

inline constexpr char kShareItemIdentifier[] = "ShareItemID";
inline constexpr QSize kToolbarButtonSize{31, 25};
inline constexpr int kToolbarSegmentWidth = 25;
inline constexpr int kToolbarItemHeight = 25;

class ToolbarItem : public QWidgetAction {
  Q_OBJECT

 public:
  ToolbarItem(const QString& identifier, const QString& label, const QString& paletteLabel,
              QObject* parent);

  QString Identifier() const { return mIdentifier; }
  QString Label() const { return text(); }
  QString PaletteLabel() const { return mPaletteLabel; }
  // The button or the segmented control; owned by the item.
  QWidget* View() const { return defaultWidget(); }
  // Null for an item without one (the share item).
  QAction* MenuForm() const { return mMenuForm; }
  // The factories' call: the item takes form over.
  void SetMenuForm(QAction* form);

 private:
  QString mIdentifier;
  QString mPaletteLabel;
  QAction* mMenuForm = nullptr;
};

// What a push-button item does: item is the one pressed (from its button or its menu form).
using ToolbarPushAction = std::function<void(ToolbarItem* item)>;
// What a segmented item does: segment is the one pressed (from the control or the submenu).
using ToolbarSegmentAction = std::function<void(ToolbarItem* item, int segment)>;

// paletteLabel and tooltip: empty for the label.
ToolbarItem* ModernToolbarItem(const QString& identifier, const QString& imageName,
                               const QString& label, const QString& paletteLabel,
                               const QString& tooltip, ToolbarPushAction action, QObject* parent);
// The same with a target's slot (SLOT(name())); it is called with the button or the menu
// action as sender().
ToolbarItem* ModernToolbarItem(const QString& identifier, const QString& imageName,
                               const QString& label, const QString& paletteLabel,
                               const QString& tooltip, QObject* target, const char* slot,
                               QObject* parent);

// One segment per image name; tooltips in the same order (a missing one is empty).
ToolbarItem* SegmentedToolbarItem(const QString& identifier, const QString& label,
                                  const QString& paletteLabel, const QStringList& imageNames,
                                  const QStringList& tooltips, ToolbarSegmentAction action,
                                  QObject* parent);
// The same with a target's slot; sender() is the segment's button or its menu action, whose
// "tag" is the segment.
ToolbarItem* SegmentedToolbarItem(const QString& identifier, const QString& label,
                                  const QString& paletteLabel, const QStringList& imageNames,
                                  const QStringList& tooltips, QObject* target, const char* slot,
                                  QObject* parent);

QIcon ToolbarIcon(const QString& imageName);

// The defaults key of a toolbar's saved configuration.
QString ToolbarConfigurationKey(const QString& identifier);
// Carries the configuration saved for oldIdentifier over to newIdentifier, with the entries
// of overrides set in the copy. True when newIdentifier has a configuration (it already
// had one: nothing changes; or it was made now); false when there was nothing to carry
// (no old configuration, or one that is not a dictionary).
bool UpgradeToolbarFromOldOne(Defaults& defaults, const QString& oldIdentifier,
                              const QString& newIdentifier, const QVariantMap& overrides);
// Tries each old identifier in order up to the first that carries over; when none does,
// overrides itself becomes the new configuration. A configuration the new identifier
// already has is never replaced, also with no old identifiers at all.
void UpgradeToolbarFromOldOnes(Defaults& defaults, const QStringList& oldIdentifiers,
                               const QString& newIdentifier, const QVariantMap& overrides);
