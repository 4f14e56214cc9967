// The application's key and click remaps, through the event filter the application
// installs: what a widget sees of each press, and the two places where it shows (a field's
// Return, a dialog's default button).
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "AdminTestSupport.h"
#include "app/EventRemaps.h"

namespace {

// Records the modifiers of the presses it is given.
class Recorder : public QWidget {
 public:
  // One entry for each press that arrives, so the size of a list also tells how often the widget
  // was called.
  std::vector<Qt::KeyboardModifiers> keys;
  std::vector<Qt::KeyboardModifiers> clicks;

 protected:
  // Runs after the application's filter, so what it stores is what an ordinary widget would see.
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->modifiers()); }
  void mousePressEvent(QMouseEvent* event) override { clicks.push_back(event->modifiers()); }
};

// The filter on the application and its shared defaults, for one test.
class EventRemapsTest : public ::testing::Test {
 protected:
  EventRemapsTest() {
    Defaults::SetShared(&mDefaults);
    qApp->installEventFilter(&mFilter);
  }
  // Undone before the members go, so that neither the application nor Defaults is left with a
  // pointer to a destroyed object.
  ~EventRemapsTest() override {
    qApp->removeEventFilter(&mFilter);
    Defaults::SetShared(nullptr);
  }

  // The order of the members matters: mDefaults takes its path from mDir, so the folder is made
  // first and, as members die in reverse, removed last.
  QTemporaryDir mDir;
  Defaults mDefaults{mDir.path() + "/admin.conf"};
  EventRemaps mFilter;
};

// A set of flags, while the constants below are single flags; joining two of those with | gives
// the same set type, so the tables can hold either.
constexpr Qt::KeyboardModifiers kNone = Qt::NoModifier;
constexpr Qt::KeyboardModifier kCtrl = Qt::ControlModifier;
constexpr Qt::KeyboardModifier kMeta = Qt::MetaModifier;
constexpr Qt::KeyboardModifier kShift = Qt::ShiftModifier;
constexpr Qt::KeyboardModifier kAlt = Qt::AltModifier;
constexpr Qt::KeyboardModifier kKeypad = Qt::KeypadModifier;

TEST_F(EventRemapsTest, ReturnAndEnterLoseCtrlAndMetaAndNoOtherKeyChanges) {
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers held, seen;
  };
  // Ctrl and Meta are taken out one by one and the rest stays: Ctrl+Shift leaves Shift, and the
  // keypad flag survives, so that Enter can still be told from Return. The rows with S, Space and
  // Tab show that the key decides, not the modifiers.
  const Case cases[] = {
      {"Ctrl+Return", Qt::Key_Return, kCtrl, kNone},
      {"Meta+Return", Qt::Key_Return, kMeta, kNone},
      {"Ctrl+Meta+Return", Qt::Key_Return, kCtrl | kMeta, kNone},
      {"Ctrl+Shift+Return", Qt::Key_Return, kCtrl | kShift, kShift},
      {"Ctrl+keypad Enter", Qt::Key_Enter, kCtrl | kKeypad, kKeypad},
      {"Return", Qt::Key_Return, kNone, kNone},
      {"Alt+Return", Qt::Key_Return, kAlt, kAlt},
      {"Ctrl+S", Qt::Key_S, kCtrl, kCtrl},
      {"Ctrl+Space", Qt::Key_Space, kCtrl, kCtrl},
      {"Meta+Tab", Qt::Key_Tab, kMeta, kMeta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder widget;
    QKeyEvent press(QEvent::KeyPress, c.key, c.held);
    // sendEvent passes through the application's filters and returns after delivery, so the event
    // on the stack can be examined right away.
    QApplication::sendEvent(&widget, &press);
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(widget.keys.size(), 1U);
    EXPECT_EQ(widget.keys[0], c.seen);
    EXPECT_EQ(press.key(), c.key);
    // The shortcut check before the press sees the same key, so that no Ctrl+Return
    // shortcut takes a press that is to be a plain Return.
    QKeyEvent check(QEvent::ShortcutOverride, c.key, c.held);
    // The recorder keeps no list for this type, so the event itself is read afterwards, which
    // works because the filter changes the modifiers in place.
    QApplication::sendEvent(&widget, &check);
    EXPECT_EQ(check.modifiers(), c.seen);
    // Releases are left alone.
    QKeyEvent release(QEvent::KeyRelease, c.key, c.held);
    QApplication::sendEvent(&widget, &release);
    EXPECT_EQ(release.modifiers(), c.held);
  }
}

TEST_F(EventRemapsTest, CtrlReturnInAFieldActsAsReturnAndPressesTheDefaultButton) {
  struct Case {
    const char* name;
    bool filtered;
    int key;
    Qt::KeyboardModifiers held;
    bool pressed;
  };
  const Case cases[] = {
      {"Return", true, Qt::Key_Return, kNone, true},
      {"Ctrl+Return", true, Qt::Key_Return, kCtrl, true},
      {"Ctrl+keypad Enter", true, Qt::Key_Enter, kCtrl | kKeypad, true},
      // Without the application's filter a dialog ignores Ctrl+Return.
      {"Ctrl+Return unfiltered", false, Qt::Key_Return, kCtrl, false},
      {"Ctrl+S", true, Qt::Key_S, kCtrl, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken off for this row and put back at the end of the pass. The checks in between are
    // EXPECTs, which do not leave the test, so later rows have the filter again.
    if (!c.filtered) qApp->removeEventFilter(&mFilter);
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* field = new QLineEdit(&dialog);
    auto* button = new QPushButton("OK", &dialog);
    layout->addWidget(field);
    layout->addWidget(button);
    button->setDefault(true);
    int returns = 0, finished = 0, clicks = 0;
    QObject::connect(field, &QLineEdit::returnPressed, [&] { ++returns; });
    QObject::connect(field, &QLineEdit::editingFinished, [&] { ++finished; });
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    dialog.show();
    field->setFocus();
    field->setText("report");
    QKeyEvent press(QEvent::KeyPress, c.key, c.held);
    // The press goes to the field; a Return that the field does not accept moves on to its parent,
    // the dialog, which clicks the default button. One press can therefore raise all three
    // counters.
    QApplication::sendEvent(field, &press);
    const bool enter = c.key == Qt::Key_Return || c.key == Qt::Key_Enter;
    // The field reports Return and Enter whatever modifiers are held, so these two counts follow
    // the key alone. Only the click depends on the filter: the unfiltered Ctrl+Return gives 1, 1
    // and 0.
    EXPECT_EQ(returns, enter ? 1 : 0);
    EXPECT_EQ(finished, enter ? 1 : 0);
    EXPECT_EQ(clicks, c.pressed ? 1 : 0);
    // Ctrl+S is not a character the field types.
    EXPECT_EQ(field->text(), "report");
    if (!c.filtered) qApp->installEventFilter(&mFilter);
  }
}

TEST_F(EventRemapsTest, CtrlClickIsAPlainClickOnlyWhileTheDefaultSaysSo) {
  struct Case {
    const char* name;
    QVariant setting;  // invalid: never set (registered false)
    QEvent::Type type;
    Qt::MouseButton button;
    Qt::KeyboardModifiers held, seen;
  };
  // A default-built QVariant is invalid, which the loop takes as the sign to remove the key.
  const QVariant unset;
  // Only Ctrl on the left button is dropped, for a single press and a double one. Unlike with
  // Return, Meta stays, and so does Ctrl on the right button.
  const Case cases[] = {
      {"on: Ctrl+left", true, QEvent::MouseButtonPress, Qt::LeftButton, kCtrl, kNone},
      {"on: Ctrl+Shift+left", true, QEvent::MouseButtonPress, Qt::LeftButton, kCtrl | kShift,
       kShift},
      {"on: Ctrl+left double", true, QEvent::MouseButtonDblClick, Qt::LeftButton, kCtrl, kNone},
      {"on: Ctrl+right", true, QEvent::MouseButtonPress, Qt::RightButton, kCtrl, kCtrl},
      {"on: Meta+left", true, QEvent::MouseButtonPress, Qt::LeftButton, kMeta, kMeta},
      {"on: left", true, QEvent::MouseButtonPress, Qt::LeftButton, kNone, kNone},
      {"off: Ctrl+left", false, QEvent::MouseButtonPress, Qt::LeftButton, kCtrl, kCtrl},
      {"unset: Ctrl+left", unset, QEvent::MouseButtonPress, Qt::LeftButton, kCtrl, kCtrl},
  };
  mDefaults.Register({{"OpenDocumentsInTabsReverseOnControlKey", false}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or removed on every pass, since all rows share mDefaults and would otherwise inherit the
    // setting of the row before.
    if (c.setting.isValid())
      mDefaults.Set("OpenDocumentsInTabsReverseOnControlKey", c.setting);
    else
      mDefaults.Remove("OpenDocumentsInTabsReverseOnControlKey");
    Recorder widget;
    const QPointF at(5, 5);
    QMouseEvent press(c.type, at, widget.mapToGlobal(at), c.button, c.button, c.held);
    QApplication::sendEvent(&widget, &press);
    EXPECT_EQ(press.modifiers(), c.seen);
    // For the double click the event's own modifiers, checked above, are enough; the recorder is
    // asked only about plain presses.
    if (c.type == QEvent::MouseButtonPress) {
      ASSERT_EQ(widget.clicks.size(), 1U);
      EXPECT_EQ(widget.clicks[0], c.seen);
    }
  }
  // No shared defaults (before the controller made them): a Ctrl-click stays one.
  mDefaults.Set("OpenDocumentsInTabsReverseOnControlKey", true);
  // The setting was turned on just before, so a filter that still reached mDefaults would drop
  // Ctrl. That it stays shows that the filter looks up the shared pointer for each event.
  Defaults::SetShared(nullptr);
  Recorder widget;
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, kCtrl);
  QApplication::sendEvent(&widget, &press);
  EXPECT_EQ(press.modifiers(), kCtrl);
}

}  // namespace
