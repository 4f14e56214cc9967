// The toolbar items the windows build (their views, menu forms and actions, pressed as a user
// presses them), the carrying over of saved toolbar configurations in a real defaults file,
// and HTML fragments as styled text.
#include <vector>

#include <QImage>
#include <QLayout>
#include <QMenu>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>

#include "AdminTestSupport.h"
#include "ui/StyledText.h"
#include "ui/ToolbarItems.h"

namespace {

// One press as an action reported it: which item it was given and, for segmented items, which
// segment. The -1 is no valid index, so a segment that was never filled in can't pass for the
// first one.
struct Pressed {
  ToolbarItem* item = nullptr;
  int segment = -1;
};

// The rows cover both sides of the fallback: with an empty palette label or tooltip the item shows
// its label "Update" instead, and a text that is given is shown as it stands. The share item's row
// has only the palette label empty, so the two fall back independently.
TEST(ToolbarItems, PushButtonItemHasItsLabelsViewAndMenuForm) {
  struct Case {
    const char* identifier;
    const char* palette;
    const char* tooltip;
    const char* paletteShown;
    const char* tooltipShown;
    bool menuForm;
  };
  const Case cases[] = {
      {"UpdateItemID", "", "", "Update", "Update", true},
      {"UpdateItemID", "Update All", "Update every index", "Update All", "Update every index",
       true},
      // The share item opens a menu of its own: no menu form in text-only mode.
      {kShareItemIdentifier, "", "Share it", "Update", "Share it", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identifier) + " / " + c.palette);
    // Parent of the item, so each round's item is deleted with it at the end of the round.
    QObject owner;
    std::vector<Pressed> pressed;
    ToolbarItem* item = ModernToolbarItem(
        c.identifier, "view-refresh", "Update", c.palette, c.tooltip,
        [&](ToolbarItem* which) {
          // A push button's action is told no segment; 0 just fills the field and is not checked.
          pressed.push_back({which, 0});
        },
        &owner);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->parent(), &owner);
    EXPECT_EQ(item->Identifier(), c.identifier);
    EXPECT_EQ(item->Label(), "Update");
    EXPECT_EQ(item->PaletteLabel(), c.paletteShown);
    EXPECT_EQ(item->toolTip(), c.tooltipShown);

    auto* button = qobject_cast<QToolButton*>(item->View());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->size(), QSize(31, 25));
    // Equal minimum and maximum make the size fixed, so no layout can stretch or squeeze the
    // button.
    EXPECT_EQ(button->minimumSize(), button->maximumSize());
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(button->toolTip(), c.tooltipShown);
    // The property leads from the pressed widget back to its item. It is stored as a plain QObject
    // pointer, so it must be read back as that type.
    EXPECT_EQ(button->property("toolbarItem").value<QObject*>(), item);
    // click() runs the action before it returns, so the press is already recorded on the next
    // line.
    button->click();
    ASSERT_EQ(pressed.size(), 1U);
    EXPECT_EQ(pressed[0].item, item);

    QAction* form = item->MenuForm();
    if (!c.menuForm) {
      EXPECT_EQ(form, nullptr);
      continue;
    }
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->text(), "Update");
    EXPECT_TRUE(form->icon().isNull());
    EXPECT_EQ(form->property("toolbarItem").value<QObject*>(), item);
    form->trigger();
    // The list is not cleared in between: entry 0 is the button's press and entry 1 the menu
    // form's.
    ASSERT_EQ(pressed.size(), 2U);
    EXPECT_EQ(pressed[1].item, item);
  }
}

// One image is the edge case where a segmented control has the outer size of a push button; three
// show the order and the spacing.
TEST(ToolbarItems, SegmentedItemHasOneSegmentAndOneMenuEntryPerImage) {
  for (int count : {1, 3}) {
    SCOPED_TRACE(count);
    const QStringList images = QStringList{"go-previous", "go-next", "go-home"}.mid(0, count);
    // One tooltip short: the last segment has none.
    const QStringList tooltips = QStringList{"Back", "Forward"}.mid(0, count - 1 + (count == 1));
    QObject owner;
    std::vector<Pressed> pressed;
    ToolbarItem* item = SegmentedToolbarItem(
        "HistoryItemID", "History", "", images, tooltips,
        [&](ToolbarItem* which, int segment) {
          pressed.push_back({which, segment});
        },
        &owner);
    EXPECT_EQ(item->PaletteLabel(), "History");
    QWidget* control = item->View();
    ASSERT_NE(control, nullptr);
    // 26 for each segment and 5 over: 26 * 1 + 5 = 31 for one image, the push button's width, and
    // 26 * 3 + 5 = 83 for three.
    EXPECT_EQ(control->size(), QSize(26 * count + 5, 25));
    const QList<QToolButton*> segments =
        control->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(segments.size(), count);

    QAction* form = item->MenuForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->text(), "History");
    ASSERT_NE(form->menu(), nullptr);
    const QList<QAction*> entries = form->menu()->actions();
    ASSERT_EQ(entries.size(), count);

    // The control is never shown here, so its layout has not been run; without this the segments
    // would not have their places yet when x() is read.
    control->layout()->activate();
    int left = 0;  // where the segment before ended
    for (int i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      // Looked up by object name, so that the index in the name, the position and the tag are all
      // held to the same order.
      QToolButton* segment = control->findChild<QToolButton*>(QString("segment%1").arg(i));
      ASSERT_NE(segment, nullptr);
      EXPECT_EQ(segment->width(), 25);
      // Side by side, in order, inside the control.
      EXPECT_GT(segment->x(), left);
      EXPECT_LT(segment->geometry().right(), control->width());
      // right() is the last pixel inside, x + width - 1. A segment 25 wide at x = 3 would end at
      // 27, so the next must start at 28 or later to pass the check above.
      left = segment->geometry().right();
      EXPECT_FALSE(segment->isCheckable());  // momentary
      // value() gives an empty string past the end of the list. With three images there are 3 - 1
      // + 0 = 2 tooltips, so segment 2 expects none; with one image 1 - 1 + 1 = 1, so nothing is
      // missing.
      EXPECT_EQ(segment->toolTip(), tooltips.value(i));
      EXPECT_EQ(segment->property("tag").toInt(), i);
      EXPECT_EQ(segment->property("toolbarItem").value<QObject*>(), item);
      EXPECT_EQ(entries[i]->text(), tooltips.value(i));
      EXPECT_EQ(entries[i]->property("tag").toInt(), i);
      EXPECT_EQ(entries[i]->property("toolbarItem").value<QObject*>(), item);

      // Cleared for each segment, so the two presses counted below are this segment's click and
      // its menu entry's, in that order.
      pressed.clear();
      segment->click();
      entries[i]->trigger();
      ASSERT_EQ(pressed.size(), 2U);
      for (const Pressed& p : pressed) {
        EXPECT_EQ(p.item, item);
        EXPECT_EQ(p.segment, i);
      }
    }
  }
}

// Four ways lead to a slot: button, menu form, segment and segment's menu entry. Each has a target
// of its own, so one that fails can't be covered by another.
TEST(ToolbarItems, SlotFormsCallTheTargetFromTheViewAndTheMenuForm) {
  // A widget's hide() is the slot: what the press did shows in the widget.
  QWidget byButton, byForm, bySegment, byEntry;
  // A widget never shown counts as hidden already; without this the checks at the end would pass
  // with no press at all.
  for (QWidget* target : {&byButton, &byForm, &bySegment, &byEntry}) target->show();
  QObject owner;
  ToolbarItem* push =
      ModernToolbarItem("Hide", "", "Hide", "", "", &byButton, SLOT(hide()), &owner);
  ToolbarItem* pushForm =
      ModernToolbarItem("Hide", "", "Hide", "", "", &byForm, SLOT(hide()), &owner);
  ToolbarItem* segmented = SegmentedToolbarItem("Two", "Two", "", {"a", "b"}, {"A", "B"},
                                                &bySegment, SLOT(hide()), &owner);
  ToolbarItem* segmentedForm = SegmentedToolbarItem("Two", "Two", "", {"a", "b"}, {"A", "B"},
                                                    &byEntry, SLOT(hide()), &owner);

  qobject_cast<QToolButton*>(push->View())->click();
  pushForm->MenuForm()->trigger();
  // The second segment here, and the second entry below, so that the slot is seen to be connected
  // beyond the first one.
  segmented->View()->findChild<QToolButton*>("segment1")->click();
  segmentedForm->MenuForm()->menu()->actions().value(1)->trigger();
  for (QWidget* target : {&byButton, &byForm, &bySegment, &byEntry})
    EXPECT_TRUE(target->isHidden());
}

TEST(ToolbarItems, ImageNamesAreThemeIconsAndUnknownOnesGiveNone) {
  // A theme of the test's own, with one icon, in place of the desktop's.
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath("kstest/22x22"));
  QFile index(dir.path() + "/kstest/index.theme");
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write("[Icon Theme]\nName=kstest\nDirectories=22x22\n\n[22x22]\nSize=22\nType=Fixed\n");
  index.close();
  QImage image(22, 22, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels until it is filled.
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(dir.path() + "/kstest/22x22/ks-test-image.png"));
  // The icon theme belongs to the whole process, so it is saved here and put back at the end for
  // the tests that follow. Between the change and the restoring only EXPECT checks are used: a
  // failed ASSERT would return early and leave this theme set.
  const QStringList paths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  QIcon::setThemeSearchPaths({dir.path()});
  QIcon::setThemeName("kstest");

  EXPECT_FALSE(ToolbarIcon("ks-test-image").isNull());
  EXPECT_TRUE(ToolbarIcon("ks-no-such-image").isNull());
  EXPECT_TRUE(ToolbarIcon("").isNull());
  QObject owner;
  // The empty braces are an empty action, for the presses at the end of the test.
  ToolbarItem* item = ModernToolbarItem("Id", "ks-test-image", "Label", "", "", {}, &owner);
  auto* button = qobject_cast<QToolButton*>(item->View());
  EXPECT_FALSE(button->icon().isNull());
  // Scaled down into the button, never past it.
  EXPECT_LE(button->iconSize().width(), 31);
  EXPECT_LE(button->iconSize().height(), 25);
  // No action: pressing does nothing, and nothing fails.
  button->click();
  item->MenuForm()->trigger();

  QIcon::setThemeName(theme);
  QIcon::setThemeSearchPaths(paths);
}

// Works on a real defaults file in a folder of its own for each test. mCarried is what carrying
// mOld over with mOverrides must give: the display mode 2 is overridden to 1, the item identifiers
// stay, and the size mode, absent from the old one, is added.
class ToolbarUpgrade : public ::testing::Test {
 protected:
  void Save(const QString& identifier, const QVariant& value) {
    mDefaults->Set(ToolbarConfigurationKey(identifier), value);
  }
  QVariant Saved(const QString& identifier) const {
    return mDefaults->Value(ToolbarConfigurationKey(identifier));
  }
  // The defaults as the next start reads them.
  void Reopen() {
    // Sync must come first: the new object is built from the file while the old one still exists,
    // and would miss values not yet written.
    mDefaults->Sync();
    mDefaults = std::make_unique<Defaults>(mDir.path() + "/admin.conf");
  }

  // Declared before mDefaults, whose initializer needs the path; being destroyed in reverse order,
  // the defaults also go before their folder is removed.
  QTemporaryDir mDir;
  std::unique_ptr<Defaults> mDefaults = std::make_unique<Defaults>(mDir.path() + "/admin.conf");
  const QVariantMap mOld{{"TB Display Mode", 2}, {"TB Item Identifiers", QStringList{"A", "B"}}};
  const QVariantMap mOverrides{{"TB Display Mode", 1}, {"TB Size Mode", 1}};
  const QVariantMap mCarried{
      {"TB Display Mode", 1}, {"TB Item Identifiers", QStringList{"A", "B"}}, {"TB Size Mode", 1}};
};

TEST_F(ToolbarUpgrade, OneOldConfigurationIsCarriedOverWithTheOverridesSet) {
  Save("Old", mOld);
  EXPECT_TRUE(UpgradeToolbarFromOldOne(*mDefaults, "Old", "New", mOverrides));
  Reopen();
  // Under the key the toolbars have always used.
  EXPECT_TRUE(mDefaults->Contains("NSToolbar Configuration New"));
  EXPECT_EQ(Saved("New").toMap(), mCarried);
  // The old configuration is copied, not moved.
  EXPECT_EQ(Saved("Old").toMap(), mOld);

  // The new one exists now: asked again, nothing changes, whatever the old one says.
  Save("Old", QVariantMap{{"TB Display Mode", 3}});
  // True means that the new configuration is there, not that this call wrote it: the size mode 2
  // asked for here is not applied.
  EXPECT_TRUE(UpgradeToolbarFromOldOne(*mDefaults, "Old", "New", {{"TB Size Mode", 2}}));
  EXPECT_EQ(Saved("New").toMap(), mCarried);
}

TEST_F(ToolbarUpgrade, NothingToCarryIsAnsweredNoAndWritesNothing) {
  EXPECT_FALSE(UpgradeToolbarFromOldOne(*mDefaults, "Missing", "New", mOverrides));
  // A value that is not a dictionary is no configuration.
  Save("Text", "TB Display Mode=2");
  EXPECT_FALSE(UpgradeToolbarFromOldOne(*mDefaults, "Text", "New", mOverrides));
  // With no old configuration the overrides alone are not written by this function, unlike by
  // UpgradeToolbarFromOldOnes.
  EXPECT_FALSE(mDefaults->Contains(ToolbarConfigurationKey("New")));
}

TEST_F(ToolbarUpgrade, TheFirstOldConfigurationInOrderIsCarriedElseTheOverridesStand) {
  struct Case {
    const char* name;
    QStringList old;
    QVariantMap expected;
  };
  const QVariantMap second{{"TB Display Mode", 4}};
  // insert() replaces an existing key, so the display mode 4 becomes 1 and the size mode 1 is
  // added, which gives {1, size 1} with no item identifiers.
  QVariantMap secondCarried = second;
  for (auto entry = mOverrides.begin(); entry != mOverrides.end(); ++entry)
    secondCarried.insert(entry.key(), entry.value());
  const Case cases[] = {
      {"first there", {"Old", "Second"}, mCarried},
      {"first missing", {"Missing", "Second", "Old"}, secondCarried},
      {"none there", {"Missing", "Text"}, mOverrides},
      {"no old ones", {}, mOverrides},
  };
  Save("Old", mOld);
  Save("Second", second);
  Save("Text", "not a dictionary");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing new configuration is kept, so without this each row would find the result of the
    // row before.
    mDefaults->Remove(ToolbarConfigurationKey("New"));
    UpgradeToolbarFromOldOnes(*mDefaults, c.old, "New", mOverrides);
    Reopen();
    EXPECT_EQ(Saved("New").toMap(), c.expected);
  }
}

TEST_F(ToolbarUpgrade, AnExistingNewConfigurationIsNeverReplaced) {
  // Has neither display mode nor size mode, so overrides merged into it would show as well as a
  // replacement.
  const QVariantMap arranged{{"TB Item Identifiers", QStringList{"Mine"}}};
  Save("Old", mOld);
  Save("New", arranged);
  for (const QStringList& old : {QStringList{"Old"}, QStringList{"Missing"}, QStringList{}}) {
    SCOPED_TRACE(old.join(",").toStdString());
    UpgradeToolbarFromOldOnes(*mDefaults, old, "New", mOverrides);
    EXPECT_EQ(Saved("New").toMap(), arranged);
  }
}

TEST(StyledText, FragmentKeepsItsStylesAndTextInTheMessageFamily) {
  // The %1 must come out as typed, not be taken for a QString::arg() placeholder, while &amp; is
  // decoded to a plain ampersand.
  const QString fragment =
      QString::fromUtf8("<b>bold</b> and <i>slanted</i>, caf\u00e9 \u2713 at 100%1 &amp; more");
  const std::unique_ptr<QTextDocument> document = StyledTextForHtml(fragment);
  ASSERT_NE(document, nullptr);
  const QString text = document->toPlainText();
  EXPECT_EQ(text, QString::fromUtf8("bold and slanted, caf\u00e9 \u2713 at 100%1 & more"));

  auto formatAt = [&](const QString& word) {
    QTextCursor cursor(document.get());
    // charFormat() describes the character before the cursor, hence the + 1: "slanted" starts at
    // 9, and position 10 gives the format of its "s".
    cursor.setPosition(static_cast<int>(text.indexOf(word)) + 1);
    return cursor.charFormat();
  };
  EXPECT_TRUE(formatAt("bold").font().bold());
  EXPECT_FALSE(formatAt("slanted").font().bold());
  EXPECT_TRUE(formatAt("slanted").font().italic());
  EXPECT_FALSE(formatAt("more").font().italic());
  // Checked on a word without any markup, so the family has to come from the document's base
  // style.
  EXPECT_TRUE(formatAt("more").fontFamilies().toStringList().contains("Lucida Grande"));

  // Nothing but text: one plain paragraph.
  const std::unique_ptr<QTextDocument> plain = StyledTextForHtml("just words");
  EXPECT_EQ(plain->toPlainText(), "just words");
  // A second block would show as an empty line around the text.
  EXPECT_EQ(plain->blockCount(), 1);
}

}  // namespace
