/*
 * Builds toolbar actions whose buttons and menu equivalents run the same handler, and copies saved
 * toolbar layouts from one identifier to another in the defaults. The public factories differ only
 * in how they connect: each hands a wiring callback to one of two private builders, which runs it
 * on every button and menu action that can be pressed while the item is being put together. The
 * layout functions are independent of the items and keep no state but the defaults entries they
 * read and write.
 */
#include "ui/ToolbarItems.h"

#include <QFile>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>

namespace {

// Images are scaled down into this, keeping their proportions; never up.
constexpr QSize kIconSize{18, 18};

// The item is stored as a plain QObject pointer, so a reader has to take a QObject* out of the
// variant and cast it. The property does not own the item.
void Mark(QObject* object, ToolbarItem* item, int tag) {
  object->setProperty("toolbarItem", QVariant::fromValue<QObject*>(item));
  object->setProperty("tag", tag);
}

QToolButton* IconButton(const QString& imageName, const QString& tooltip, QSize size,
                        QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setToolButtonStyle(Qt::ToolButtonIconOnly);
  button->setIcon(ToolbarIcon(imageName));
  button->setIconSize(kIconSize);
  button->setToolTip(tooltip);
  button->setFixedSize(size);
  button->setAutoRaise(false);
  return button;
}

// wire runs once for the button and, unless this is the share item, once more for the menu form,
// always before this function returns. It may therefore refer to the caller's locals, but whatever
// it connects must hold its own copies.
ToolbarItem* MakePushItem(const QString& identifier, const QString& imageName, const QString& label,
                          const QString& paletteLabel, const QString& tooltip, QObject* parent,
                          const std::function<void(QObject* trigger, ToolbarItem* item)>& wire) {
  auto* item = new ToolbarItem(identifier, label, paletteLabel, parent);
  const QString tip = tooltip.isEmpty() ? label : tooltip;
  item->setToolTip(tip);
  QToolButton* button = IconButton(imageName, tip, kToolbarButtonSize, nullptr);
  Mark(button, item, 0);
  wire(button, item);
  // The button was made without a parent; from here the item owns it and deletes it.
  item->setDefaultWidget(button);
  if (identifier != kShareItemIdentifier) {
    auto* form = new QAction(label, item);
    Mark(form, item, 0);
    wire(form, item);
    item->SetMenuForm(form);
  }
  return item;
}

ToolbarItem* MakeSegmentedItem(const QString& identifier, const QString& label,
                               const QString& paletteLabel, const QStringList& imageNames,
                               const QStringList& tooltips, QObject* parent,
                               const std::function<void(QObject*, ToolbarItem*, int)>& wire) {
  auto* item = new ToolbarItem(identifier, label, paletteLabel, parent);
  const int count = static_cast<int>(imageNames.size());
  auto* control = new QWidget;
  // The width is the sum of the layout below: for 3 segments, 3 x 25 for the buttons, 2 gaps of 1
  // and margins of 3 + 3 give 83, which is 26 x 3 + 5. Change the margins or the spacing and this
  // formula together.
  control->setFixedSize((kToolbarSegmentWidth + 1) * count + 5, kToolbarItemHeight);
  auto* layout = new QHBoxLayout(control);
  layout->setContentsMargins(3, 0, 3, 0);
  layout->setSpacing(1);
  auto* form = new QAction(label, item);
  auto* menu = new QMenu;
  // A menu has no owner but its parent widget, and this one has none: it goes with the form.
  QObject::connect(form, &QObject::destroyed, menu, [menu] { delete menu; });
  form->setMenu(menu);
  // The form itself is not wired, since it only opens the submenu; its tag of 0 is not a choice of
  // segment 0.
  Mark(form, item, 0);
  for (int segment = 0; segment < count; ++segment) {
    // value() gives an empty string past the end of the list, so too few tooltips leave blank menu
    // entries instead of reading out of range. The number of images alone decides how many
    // segments there are.
    const QString tip = tooltips.value(segment);
    QToolButton* button = IconButton(imageNames[segment], tip,
                                     QSize(kToolbarSegmentWidth, kToolbarItemHeight), control);
    button->setObjectName(QString("segment%1").arg(segment));
    Mark(button, item, segment);
    wire(button, item, segment);
    layout->addWidget(button);
    QAction* entry = menu->addAction(tip);
    Mark(entry, item, segment);
    wire(entry, item, segment);
  }
  item->setDefaultWidget(control);
  item->SetMenuForm(form);
  return item;
}

// A button's click or an action's trigger, to one callback.
void OnTrigger(QObject* trigger, QObject* context, std::function<void()> call) {
  // A trigger that is neither a button nor an action gets no connection. The context object ends
  // the connection when it is destroyed, so call may keep a pointer to it.
  if (auto* button = qobject_cast<QAbstractButton*>(trigger))
    QObject::connect(button, &QAbstractButton::clicked, context, std::move(call));
  else if (auto* action = qobject_cast<QAction*>(trigger))
    QObject::connect(action, &QAction::triggered, context, std::move(call));
}

// Connects by signature string, straight to the target, which is what makes sender() the button or
// action inside the slot. The signals carry no arguments, so the slot must not require any. A null
// target or slot leaves the trigger unconnected.
void OnTrigger(QObject* trigger, QObject* target, const char* slot) {
  if (!target || !slot) return;
  if (qobject_cast<QAbstractButton*>(trigger))
    QObject::connect(trigger, SIGNAL(clicked()), target, slot);
  else if (qobject_cast<QAction*>(trigger))
    QObject::connect(trigger, SIGNAL(triggered()), target, slot);
}

}  // namespace

ToolbarItem::ToolbarItem(const QString& identifier, const QString& label,
                         const QString& paletteLabel, QObject* parent)
    : QWidgetAction(parent),
      mIdentifier(identifier),
      mPaletteLabel(paletteLabel.isEmpty() ? label : paletteLabel) {
  // The label lives in the action's own text, which Label() reads back; changing that text later
  // leaves the palette label as it was set here.
  setText(label);
  setObjectName(identifier);
}

void ToolbarItem::SetMenuForm(QAction* form) {
  // The item becomes the parent, so the form is deleted along with it.
  form->setParent(this);
  form->setIcon(QIcon());
  mMenuForm = form;
}

QIcon ToolbarIcon(const QString& imageName) {
  if (imageName.isEmpty()) return {};
  if (QIcon::hasThemeIcon(imageName)) return QIcon::fromTheme(imageName);
  // With both files present the .svg wins, being tried first.
  for (const char* extension : {".svg", ".png"}) {
    const QString resource = ":/toolbar/" + imageName + extension;
    if (QFile::exists(resource)) return QIcon(resource);
  }
  return {};
}

ToolbarItem* ModernToolbarItem(const QString& identifier, const QString& imageName,
                               const QString& label, const QString& paletteLabel,
                               const QString& tooltip, ToolbarPushAction action, QObject* parent) {
  return MakePushItem(identifier, imageName, label, paletteLabel, tooltip, parent,
                      [&action](QObject* trigger, ToolbarItem* item) {
                        // The outer lambda runs only during this call and may refer to action; the
                        // inner one lives as long as the connection and has to copy it. An empty
                        // action is not connected at all, because calling an empty std::function
                        // would throw.
                        if (action) OnTrigger(trigger, item, [action, item] { action(item); });
                      });
}

ToolbarItem* ModernToolbarItem(const QString& identifier, const QString& imageName,
                               const QString& label, const QString& paletteLabel,
                               const QString& tooltip, QObject* target, const char* slot,
                               QObject* parent) {
  return MakePushItem(
      identifier, imageName, label, paletteLabel, tooltip, parent,
      [target, slot](QObject* trigger, ToolbarItem*) { OnTrigger(trigger, target, slot); });
}

ToolbarItem* SegmentedToolbarItem(const QString& identifier, const QString& label,
                                  const QString& paletteLabel, const QStringList& imageNames,
                                  const QStringList& tooltips, ToolbarSegmentAction action,
                                  QObject* parent) {
  return MakeSegmentedItem(identifier, label, paletteLabel, imageNames, tooltips, parent,
                           [&action](QObject* trigger, ToolbarItem* item, int segment) {
                             if (action)
                               OnTrigger(trigger, item,
                                         [action, item, segment] { action(item, segment); });
                           });
}

ToolbarItem* SegmentedToolbarItem(const QString& identifier, const QString& label,
                                  const QString& paletteLabel, const QStringList& imageNames,
                                  const QStringList& tooltips, QObject* target, const char* slot,
                                  QObject* parent) {
  // The segment number is dropped here because a slot cannot receive it; the slot reads it from
  // the sender's tag.
  return MakeSegmentedItem(
      identifier, label, paletteLabel, imageNames, tooltips, parent,
      [target, slot](QObject* trigger, ToolbarItem*, int) { OnTrigger(trigger, target, slot); });
}

QString ToolbarConfigurationKey(const QString& identifier) {
  return QString("NSToolbar Configuration %1").arg(identifier);
}

bool UpgradeToolbarFromOldOne(Defaults& defaults, const QString& oldIdentifier,
                              const QString& newIdentifier, const QVariantMap& overrides) {
  // Any valid value under the new key counts as a configuration here, even one that is not a
  // dictionary.
  if (defaults.Value(ToolbarConfigurationKey(newIdentifier)).isValid()) return true;
  const QVariant old = defaults.Value(ToolbarConfigurationKey(oldIdentifier));
  // Anything but a dictionary is no configuration a toolbar could read.
  if (old.typeId() != QMetaType::QVariantMap) return false;
  // Works on a copy, so the old identifier keeps its entry unchanged. Overrides win on equal keys:
  // a saved {a: 1, b: 2} with overrides {b: 3, c: 4} becomes {a: 1, b: 3, c: 4}.
  QVariantMap configuration = old.toMap();
  for (auto entry = overrides.begin(); entry != overrides.end(); ++entry)
    configuration.insert(entry.key(), entry.value());
  defaults.Set(ToolbarConfigurationKey(newIdentifier), configuration);
  return true;
}

void UpgradeToolbarFromOldOnes(Defaults& defaults, const QStringList& oldIdentifiers,
                               const QString& newIdentifier, const QVariantMap& overrides) {
  // Checked first as well, so that an empty list cannot replace what the user arranged.
  if (defaults.Value(ToolbarConfigurationKey(newIdentifier)).isValid()) return;
  // The new key was found empty above, so true here means that this old identifier was carried
  // over; those after it are not looked at.
  for (const QString& old : oldIdentifiers)
    if (UpgradeToolbarFromOldOne(defaults, old, newIdentifier, overrides)) return;
  // Stored even when overrides is empty.
  defaults.Set(ToolbarConfigurationKey(newIdentifier), overrides);
}
