/*
 * Checks how changes in the state of engine sources become alerts. A SourceChanges object is
 * attached to a search center, sources are connected to closed ports or scripted daemons, and a
 * scripted presenter collects the alerts in place of windows. Alerts are expected only while the
 * event loop runs and no modal dialog is open; those held back come afterwards in their original
 * order. Refused logins additionally pass through the SourceInteractions object set by the test.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/SourceChanges.h"
#include "client/EngineTestSupport.h"
#include "xml/XMLHelper.h"

namespace {

using admin_test::ClosedPort;
using admin_test::ScriptedPresenter;
using admin_test::Spin;
using admin_test::SpinUntil;
using engine_test::Describe;
using engine_test::ScriptedDaemon;
namespace X = XMLHelper;

class SourceChangesTest : public ::testing::Test {
 protected:
  SourceChangesTest() {
    center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
    changes = std::make_unique<SourceChanges>(center);
  }
  ~SourceChangesTest() override {
    KSReleaseSearchCenter(center);
    changes.reset();  // only once the engine calls no more
  }
  QString ConnectTitle(KSSourceRef source) {
    return QString("Can’t connect to the server “%1”").arg(Describe(source).name);
  }

  // Declared first, so it is in place before the center and the changes object can produce an
  // alert, and is destroyed after them.
  ScriptedPresenter presenter;
  KSSearchCenterRef center = nullptr;
  std::unique_ptr<SourceChanges> changes;
};

TEST_F(SourceChangesTest, RefusedConnectionShowsItsReason) {
  KSSourceRef source = KSAddSource(center, "127.0.0.1", ClosedPort(), true, true, false);
  ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
  EXPECT_EQ(Describe(source).reason, kKSReasonConnect);
  EXPECT_EQ(presenter.shown[0].title, ConnectTitle(source));
  EXPECT_EQ(presenter.shown[0].details, "The connection can’t be established");
  EXPECT_EQ(presenter.shown[0].buttons, QStringList{"OK"});
  // Time for a second alert to turn up: one refused connection must be told once.
  Spin(0.2);
  EXPECT_EQ(presenter.shown.size(), 1u);
}

TEST_F(SourceChangesTest, ChangesDuringAModalWaitUntilItClosesThenComeInOrder) {
  KSSourceRef first = nullptr;
  KSSourceRef second = nullptr;
  // A value no run would reach by itself: if the timer that reads the real count never fires, the
  // expectation of 0 fails instead of passing by chance.
  size_t shownWhileOpen = 99;
  QDialog dialog;
  QTimer step;
  int stage = 0;
  // Inside the modal dialog: one refused server, then once it has failed, another one.
  QObject::connect(&step, &QTimer::timeout, &dialog, [&] {
    // Each tick moves at most one stage: 0 adds the first server, 1 waits for it to fail and adds
    // the second, 2 waits for that one. Adding the second only after the first has failed fixes
    // the order in which the alerts must appear later.
    if (stage == 0) {
      first = KSAddSource(center, "127.0.0.1", ClosedPort(), true, true, false);
      stage = 1;
    } else if (stage == 1 && Describe(first).reason == kKSReasonConnect) {
      second = KSAddSource(center, "127.0.0.2", ClosedPort(), true, true, false);
      stage = 2;
    } else if (stage == 2 && Describe(second).reason == kKSReasonConnect) {
      // Left at 3, where no branch matches, so the ticks that follow don't schedule the closing
      // again.
      stage = 3;
      // Let the notifications of both reach the main thread while the dialog is up.
      QTimer::singleShot(200, &dialog, [&] {
        shownWhileOpen = presenter.shown.size();
        dialog.accept();
      });
    }
  });
  step.start(20);
  // Ends a stuck dialog after 15 seconds with Rejected, which the assertion on exec() turns into a
  // failure instead of a hang.
  QTimer::singleShot(15000, &dialog, &QDialog::reject);
  ASSERT_EQ(dialog.exec(), QDialog::Accepted);
  step.stop();
  EXPECT_EQ(shownWhileOpen, 0u);
  // The alerts held back need the event loop to run again after the dialog has closed.
  ASSERT_TRUE(SpinUntil([&] { return presenter.shown.size() >= 2; }));
  EXPECT_EQ(presenter.shown[0].title, ConnectTitle(first));
  EXPECT_EQ(presenter.shown[1].title, ConnectTitle(second));
}

TEST_F(SourceChangesTest, ChangesWaitForTheLastOfNestedModals) {
  KSSourceRef source = nullptr;
  size_t shownAfterInner = 99;
  QDialog outer;
  // The inner dialog is opened from a handler running in the outer one's event loop, so two modal
  // loops are nested until inner.exec() returns.
  QTimer::singleShot(0, &outer, [&] {
    QDialog inner;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &inner, [&] {
      // The null check makes the source once, on the first tick; later ticks only look at its
      // reason.
      if (!source) source = KSAddSource(center, "127.0.0.1", ClosedPort(), true, true, false);
      if (Describe(source).reason == kKSReasonConnect) {
        // Stopped first, so the 200 ms closing timer is started once; that delay gives the
        // notification time to arrive while both dialogs are open.
        poll.stop();
        QTimer::singleShot(200, &inner, &QDialog::accept);
      }
    });
    poll.start(20);
    QTimer::singleShot(15000, &inner, &QDialog::reject);
    inner.exec();
    // The inner one has gone, the outer one still runs.
    QTimer::singleShot(200, &outer, [&] {
      shownAfterInner = presenter.shown.size();
      outer.accept();
    });
  });
  // Longer than the inner dialog's 15 seconds, so the inner one gives up first and the outer one
  // can still close in order.
  QTimer::singleShot(20000, &outer, &QDialog::reject);
  ASSERT_EQ(outer.exec(), QDialog::Accepted);
  // Closing the inner dialog must not release the alert while the outer one is still modal.
  EXPECT_EQ(shownAfterInner, 0u);
  ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
  EXPECT_EQ(presenter.shown[0].title, ConnectTitle(source));
}

TEST_F(SourceChangesTest, ConnectedServerShowsNothingAndItsLossIsADisconnect) {
  auto daemon = std::make_unique<ScriptedDaemon>("Welcome to Kestrun Starter", "3.2");
  KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon->Port(), true, true, false);
  ASSERT_TRUE(SpinUntil([&] { return Describe(server).subState == kKSStateConnected; }));
  Spin(0.2);
  EXPECT_TRUE(presenter.shown.empty());
  const int handled = changes->Handled();
  // Shows that the silence above is a decision: changes did arrive and were handled, yet none of
  // them called for an alert.
  EXPECT_GT(handled, 0);
  daemon.reset();  // the server goes away
  ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
  const Alert& alert = presenter.shown[0];
  // Either the closed connection or the refused reconnection, as the engine reports it.
  if (Describe(server).reason == kKSReasonClosed) {
    EXPECT_EQ(alert.title, QString("The server “%1” has disconnected.").arg(Describe(server).name));
    EXPECT_EQ(alert.details, "");
  } else {
    EXPECT_EQ(alert.title, ConnectTitle(server));
  }
}

// A stand-in daemon that refuses every login with one error code.
class RefusingDaemon {
 public:
  // A Login message gets a LoginResult with Logged false and the given error. Other messages get
  // the standard starter answer if there is one, so the exchange can proceed as far as the login;
  // when there is none, nothing is sent.
  explicit RefusingDaemon(int32_t error)
      : mError(error),
        mPeer(engine_test::kStarterWelcome, engine_test::kStarterVersion,
              [this](CSSLConnection& connection, mxml_node_t* message) {
                if (X::GetElementName(message) == std::string("Login")) {
                  mxml_node_t* reply = X::AddElement(nullptr, "LoginResult");
                  X::AddBool(reply, "Logged", false);
                  X::AddInt(reply, "Error", mError);
                  engine_test::ScriptedPeer::Reply(connection, reply);
                } else if (mxml_node_t* reply = engine_test::StarterLoginAnswer(message)) {
                  engine_test::ScriptedPeer::Reply(connection, reply);
                }
                return true;
              }) {}
  uint16_t Port() const { return mPeer.Port(); }

 private:
  int32_t mError;
  engine_test::ScriptedPeer mPeer;  // last: its thread ends before the members it reads
};

// Takes the place of the login dialog: it keeps the phrase each request came with and opens no
// window, so a test can tell whether "Retry…" led there.
class RecordedLogins : public SourceInteractions {
 public:
  void ShowTrust(KSSourceRef, const QString&, KSTrustRef) override {}
  void OpenLogin(KSSourceRef, const QString& phrase) override { phrases.push_back(phrase); }
  bool AskIndexPassword(KSSourceRef, const KSSourceInfos&) override { return false; }
  std::vector<QString> phrases;
};

// The refusals that ask whether to retry: each with its own text, "Retry…" opening the login
// dialog, "Cancel" nothing more.
TEST_F(SourceChangesTest, RefusedLoginsAskToRetryWithTheirReasonsText) {
  struct Case {
    int32_t error;
    int32_t reason;
    const char* details;
    int64_t answer;
  };
  // The presenter's answers by button position: 1000 picks the first button, "Retry…", and 1001
  // the second, "Cancel".
  constexpr int64_t kRetry = 1000;
  constexpr int64_t kCancel = 1001;
  const Case cases[] = {
      {3001, kKSReasonBadLogin, "Unknown login name, or invalid password", kRetry},
      {3002, kKSReasonNotAdministrator,
       "The specified login name does not have administrator privileges", kCancel},
      {3004, kKSReasonNotAuthorized, "The specified login name is not authorized", kRetry},
      {3010, kKSReasonTooManyAttempts,
       "Sorry, too many password errors for this name.\nAfter 5 attempts, login is disabled for "
       "15 seconds, then each new attempt doubles the delay.",
       kCancel},
  };
  // Every case has its own daemon and source. With 3001 the reason becomes kKSReasonBadLogin and
  // the answer 1000 leaves one phrase in logins; with 3002 the answer 1001 leaves none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RefusingDaemon daemon(c.error);
    RecordedLogins logins;
    changes->SetInteractions(&logins);
    // The presenter is shared by all the cases, so the alerts of the previous one are cleared
    // before exactly one is expected.
    presenter.shown.clear();
    presenter.Answer(c.answer);
    KSSourceRef server = KSAddSource(center, "127.0.0.1", daemon.Port(), false, true, false);
    KSSetSourceLogin(server, "someone", "secret", "", false);
    KSConnectSource(server, true, false);
    ASSERT_TRUE(SpinUntil([&] { return !presenter.shown.empty(); }));
    Spin(0.2);  // nothing more comes
    EXPECT_EQ(Describe(server).reason, c.reason);
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].title,
              QString("Login failed on “%1”").arg(QString::fromUtf8(Describe(server).name)));
    EXPECT_EQ(presenter.shown[0].details, c.details);
    EXPECT_EQ(presenter.shown[0].buttons, (QStringList{"Retry…", "Cancel"}));
    const std::vector<QString> expected =
        c.answer == kRetry
            ? std::vector<QString>{QString("to the server “%1”")
                                       .arg(QString::fromUtf8(Describe(server).name))}
            : std::vector<QString>{};
    EXPECT_EQ(logins.phrases, expected);
    // logins goes out of scope at the end of this round, so the pointer to it is withdrawn first.
    changes->SetInteractions(nullptr);
    // Removed while its daemon still runs, so that the daemon's end doesn't appear as a lost
    // connection in the next round.
    KSRemoveSource(server);
  }
}

}  // namespace
