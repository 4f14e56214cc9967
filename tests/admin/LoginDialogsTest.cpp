// The connect, login and certificate dialogs, driven through their objects.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "AdminTestSupport.h"
#include "app/ConnectPanel.h"
#include "app/LoginPanel.h"
#include "client/EngineTestSupport.h"

namespace {

using admin_test::ClosedPort;
using admin_test::ScriptedPresenter;
using engine_test::Describe;

TEST(ConnectPanel, AddressesGiveTheirHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
    bool valid;
  };
  // Brackets set an IPv6 host apart from its port. A port of 0 or one without leading digits falls
  // back to the default, and digits count up to the first other character, so "81x" gives 81.
  const Case cases[] = {
      {"[fe80::1]:6000", "fe80::1", 6000, true},
      {"[fe80::1]", "fe80::1", kKSDefaultServerPort, true},
      {"[::1]:65535", "::1", 65535, true},
      {"fe80::1", "fe80::1", kKSDefaultServerPort, true},  // several colons: taken whole
      {"search.example.org", "search.example.org", kKSDefaultServerPort, true},
      {"search.example.org:8080", "search.example.org", 8080, true},
      {"host:0", "host", kKSDefaultServerPort, true},
      {"host:abc", "host", kKSDefaultServerPort, true},
      {"host:81x", "host", 81, true},
      {"10.0.0.2:1", "10.0.0.2", 1, true},
      // Outside 1 to 65535: refused, never cut to 16 bits.
      {"host:65536", "host", 0, false},
      {"host:70000", "host", 0, false},
      {"host:-1", "host", 0, false},
      {"[::1]:99999999999999999999", "::1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerAddress address = ParseServerAddress(c.text);
    EXPECT_EQ(address.valid, c.valid);
    EXPECT_EQ(address.host, c.host);
    // The 0 in the refused rows is only a filler; the port has a meaning only when the address is
    // valid.
    if (c.valid) {
      EXPECT_EQ(address.port, c.port);
    }
  }
}

TEST(ConnectPanel, RefusedPortKeepsThePanelAValidOneAddsTheServer) {
  KSSearchCenterRef center = KSInitSearchCenter(nullptr, nullptr, true, false, 1);
  {
    ScriptedPresenter presenter;
    ConnectPanel panel(center);
    panel.AddressField()->setText("127.0.0.1:70000");
    panel.accept();
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(presenter.shown[0].title, "The port must be a number from 1 to 65535.");
    EXPECT_NE(panel.result(), QDialog::Accepted);
    EXPECT_EQ(panel.Added(), nullptr);
    // A refused address must leave no trace: no result, no added server and no source in the
    // center.
    EXPECT_EQ(KSCountSources(center), 0);

    const uint16_t port = ClosedPort();
    // The blanks around the address must not reach the host, which is compared exactly below.
    panel.AddressField()->setText(QString(" 127.0.0.1:%1 ").arg(port));
    panel.accept();
    // Still the one alert from the refused port: the valid address shows none.
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(panel.result(), QDialog::Accepted);
    ASSERT_NE(panel.Added(), nullptr);
    EXPECT_STREQ(Describe(panel.Added()).host, "127.0.0.1");
    EXPECT_EQ(Describe(panel.Added()).port, port);
    EXPECT_TRUE(Describe(panel.Added()).removable);
  }
  // The inner scope has ended by now, so the panel that uses the center is destroyed before the
  // center is released.
  KSReleaseSearchCenter(center);
}

TEST(LoginPanel, ConnectionSecurityTexts) {
  struct Case {
    bool encrypted;
    const char* protocol;
    const char* cipher;
    const char* group;
    const char* shown;
    const char* details;
  };
  // The wording depends on the whole combination. TLS 1.3 with AES 256 and a named group gets a
  // description, where X25519MLKEM768 counts as hybrid and x25519 as classical. The other
  // encrypted rows list the raw names joined by commas, and an empty group leaves no trailing
  // comma. Only "TLSv1.3" is rewritten, to "TLS 1.3"; "TLSv1.2" stays as it came.
  const Case cases[] = {
      {false, "", "", "", "", ""},
      {true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", "X25519MLKEM768", "TLS 1.3",
       "TLS 1.3, AES 256, secure key exchange - hybrid post-quantum forward secrecy "
       "(X25519MLKEM768)"},
      {true, "TLSv1.3", "TLS_AES_256_GCM_SHA384", "x25519", "TLS 1.3",
       "TLS 1.3, AES 256, secure key exchange - classical forward secrecy (x25519)"},
      {true, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "secp384r1", "TLSv1.2",
       "TLSv1.2, ECDHE-RSA-AES128-GCM-SHA256, secp384r1"},
      {true, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256", "", "TLS 1.3",
       "TLS 1.3, TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    KSSourceInfos infos;
    infos.encrypted = c.encrypted;
    infos.tlsProtocol = c.protocol;
    infos.tlsCipher = c.cipher;
    infos.tlsGroup = c.group;
    const ConnectionSecurity security = DescribeConnectionSecurity(infos);
    EXPECT_EQ(security.protocol, c.shown);
    EXPECT_EQ(security.details, c.details);

    LoginPanel panel(nullptr);
    panel.Fill(nullptr, infos, "to the server “S”");
    EXPECT_EQ(panel.TlsDetails(), c.details);
    // Both labels follow the encrypted flag: without encryption the first must not claim it and
    // the second stays empty.
    EXPECT_EQ(panel.Security()->text().startsWith("Encrypted connection"), c.encrypted);
    EXPECT_EQ(panel.Trusted()->text().isEmpty(), !c.encrypted);
  }
}

// Walks the panel through its whole path: Fill sets up the fields for the kind of login, accept
// checks the new password, and Answer gives what is to be sent. Kind 1 is a guest login, kind 2
// one with a user name.
TEST(LoginPanel, GuestAndPasswordChangeRules) {
  struct Case {
    const char* name;
    int32_t loginKind;
    bool changeAllowed;
    bool changeOn;
    const char* newPassword;
    const char* confirm;
    bool accepted;
    const char* user;  // sent
    const char* sentNewPassword;
  };
  // Two empty new passwords are equal, yet they are refused with the same alert as two different
  // ones. With the box off, "n1" and "other" are not even compared, and no new password is sent.
  const Case cases[] = {
      {"users, no change", 2, false, false, "", "", true, "alice", ""},
      // The box cannot be seen: what the hidden fields hold is not sent.
      {"change not allowed", 2, false, true, "n1", "n1", true, "alice", ""},
      {"change allowed, box off", 2, true, false, "n1", "other", true, "alice", ""},
      {"change confirmed", 2, true, true, "n1", "n1", true, "alice", "n1"},
      {"confirmation differs", 2, true, true, "n1", "n2", false, nullptr, nullptr},
      {"empty new password", 2, true, true, "", "", false, nullptr, nullptr},
      {"guest", 1, false, false, "", "", true, "", ""},
      {"guest with a change", 1, true, true, "n1", "n1", true, "", "n1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPresenter presenter;
    KSSourceInfos infos;
    infos.loginKind = c.loginKind;
    infos.allowsPasswordChange = c.changeAllowed;
    LoginPanel panel(nullptr);
    panel.Fill(nullptr, infos, "to the index “Mail”");
    EXPECT_EQ(panel.Title()->text(), "Log in to the index “Mail”");
    // A guest has no name to type.
    EXPECT_EQ(panel.Name()->isVisibleTo(&panel), c.loginKind != 1);
    EXPECT_EQ(panel.Guest()->isVisibleTo(&panel), c.loginKind == 1);
    EXPECT_EQ(panel.ChangePasswordView()->isVisibleTo(&panel), c.changeAllowed);
    // Filling turns the change off, and with it the new-password fields.
    EXPECT_FALSE(panel.ChangePassword()->isChecked());
    EXPECT_FALSE(panel.NewPassword()->isEnabled());
    for (QLineEdit* field : {panel.Password(), panel.NewPassword(), panel.ConfirmNewPassword()})
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);

    // The name is filled in for guests too, to prove that a hidden "alice" is not sent: their rows
    // expect an empty user.
    panel.Name()->setText("alice");
    panel.Password()->setText("secret");
    panel.ChangePassword()->setChecked(c.changeOn);
    // The fields follow the state of the box alone, even in the row where the change is not
    // allowed. There it is left to Answer to hold the new password back.
    EXPECT_EQ(panel.NewPassword()->isEnabled(), c.changeOn);
    panel.NewPassword()->setText(c.newPassword);
    panel.ConfirmNewPassword()->setText(c.confirm);
    panel.accept();
    EXPECT_EQ(panel.result() == QDialog::Accepted, c.accepted);
    // A refused login has nothing to send and its row holds null pointers, so the loop must go on
    // before the comparisons with Answer.
    if (!c.accepted) {
      ASSERT_EQ(presenter.shown.size(), 1u);
      EXPECT_EQ(presenter.shown[0].title, "New password verification does not match");
      continue;
    }
    EXPECT_TRUE(presenter.shown.empty());
    const LoginPanel::Login login = panel.Answer();
    EXPECT_EQ(login.user, c.user);
    // The password is sent for a guest as well; only the name is left out.
    EXPECT_EQ(login.password, "secret");
    EXPECT_EQ(login.newPassword, c.sentNewPassword);
  }
}

TEST(EncryptionPasswordPanel, EchoesAsAPassword) {
  EncryptionPasswordPanel panel;
  EXPECT_EQ(panel.Password()->echoMode(), QLineEdit::Password);
}

}  // namespace
