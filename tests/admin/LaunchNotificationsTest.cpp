#include <thread>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/AppTexts.h"
#include "app/LaunchNotifications.h"

namespace {

using admin_test::ScriptedPresenter;
using admin_test::SpinUntil;

struct Case {
  int error;
  int reason;
  int64_t answer;  // the button chosen
  size_t buttons;
  int rebuilds;
  int quits;
};

TEST(LaunchNotifications, DamagedIndexMayBeRebuiltEveryOtherFailureQuits) {
  const Case cases[] = {
      {0, 0, 1000, 0, 0, 0},     // no error: nothing at all
      {1006, 0, 1002, 3, 1, 0},  // "Rebuild Index": the application goes on
      {1008, 0, 1000, 3, 0, 1},  // "Quit"
      {1010, 0, 1001, 3, 0, 1},  // "Send a Report", then as for "Quit"
      {101, 3, 1000, 2, 0, 1},  {102, 0, 1001, 2, 0, 1}, {4242, 0, 1000, 2, 0, 1},
  };
  for (const Case& c : cases) {
    ScriptedPresenter presenter;
    presenter.Answer(c.answer);
    int rebuilds = 0;
    int quits = 0;
    LaunchNotifications launches(
        {[&](bool rebuild) { rebuilds += rebuild ? 1 : 100; }, [&] { ++quits; }});
    // As the engine calls it: from a thread of its own.
    std::thread engine([&] {
      LaunchNotifications::Notification(nullptr, &launches, KSErrorCode(c.error),
                                        KSDisconnectReason(c.reason));
    });
    engine.join();
    SpinUntil([&] { return rebuilds + quits > 0; }, c.rebuilds + c.quits > 0 ? 5.0 : 0.1);
    EXPECT_EQ(presenter.shown.size(), c.buttons ? 1u : 0u) << c.error;
    if (c.buttons) {
      EXPECT_EQ(size_t(presenter.shown[0].buttons.size()), c.buttons) << c.error;
      EXPECT_EQ(presenter.shown[0].buttons[0], "Quit");
      EXPECT_EQ(presenter.shown[0].title, LaunchFailureTexts(c.error, c.reason).title);
    }
    EXPECT_EQ(rebuilds, c.rebuilds) << c.error;
    EXPECT_EQ(quits, c.quits) << c.error;
  }
}

}  // namespace
