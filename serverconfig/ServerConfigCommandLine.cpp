/*
 * Runs one configuration action without a window, on the same ServerConfig that the window drives.
 * The arguments are parsed into Options, and a presenter that answers from --force replaces the
 * shared one for the length of the run. The settings are then loaded, the action is carried out,
 * and the resulting state is printed. Messages go to the error stream and the state to the output
 * stream, so a script can read the state alone.
 */
#include "ServerConfigCommandLine.h"

#include <optional>

#include "ui/Alerts.h"

namespace {

const char kUsage[] =
    "usage: KSServerConfig --status [--force]\n"
    "       KSServerConfig --apply [--start-mode 0|1|2] [--port variable|N]\n"
    "                      [--login NAME --password-stdin] [--reset-certificate] [--force]\n"
    "       KSServerConfig --start [--force]\n"
    "       KSServerConfig --stop [--force]\n";

// Answers each question with its force-quitting choice when forced; otherwise prints it
// and answers none of its buttons, which every action takes for a refusal.
class CommandLinePresenter : public AlertPresenter {
 public:
  CommandLinePresenter(bool force, QTextStream& err) : mForce(force), mErr(err) {}
  // With --force a question gets 1000 plus its destructive button: for Start that is button 0,
  // which ends the running processes and then starts. Without it the code is 999, which Ask turns
  // into -1, and the action reports that it was cancelled. Plain messages are printed even with
  // --force, since they explain a refusal.
  AlertAnswer Present(const Alert& alert) override {
    const bool question = alert.destructiveButton >= 0;
    if (!question || !mForce) {
      mErr << alert.title << "\n";
      if (!alert.details.isEmpty()) mErr << alert.details << "\n";
      mErr.flush();
    }
    AlertAnswer answer;
    answer.code = question && mForce ? 1000 + alert.destructiveButton : 999;
    return answer;
  }

 private:
  bool mForce;
  QTextStream& mErr;
};

// Puts the previous presenter back at the end of the run.
class PresenterScope {
 public:
  // The previous presenter is remembered before the new one is set. The scope must be declared
  // after the presenter it installs, so that it is destroyed first and the shared pointer never
  // refers to a destroyed presenter.
  explicit PresenterScope(AlertPresenter* presenter) : mPrevious(&CurrentAlertPresenter()) {
    SetAlertPresenter(presenter);
  }
  ~PresenterScope() { SetAlertPresenter(mPrevious); }
  PresenterScope(const PresenterScope&) = delete;
  PresenterScope& operator=(const PresenterScope&) = delete;

 private:
  AlertPresenter* mPrevious;
};

// The optional values tell an option that was not given from one given with an empty value. A
// choice not given keeps its loaded setting, while an empty login name is passed on and refused by
// DaemonRunFor.
struct Options {
  QString action;
  bool force = false;
  std::optional<int> startMode;
  std::optional<QString> port;  // "variable" or the number
  std::optional<QString> login;
  bool passwordFromInput = false;
  bool resetCertificate = false;
};

// Checks the form of the line and how options combine, and stops at the first problem with its
// reason in why. An option that lacks its value at the end of the line falls through to the last
// branch. The port's range is not checked here; DaemonRunFor does that when the choices are
// applied.
bool Parse(const QStringList& arguments, Options& options, QString& why) {
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& option = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (option == "--status" || option == "--apply" || option == "--start" || option == "--stop") {
      if (!options.action.isEmpty()) {
        why = "only one of --status, --apply, --start and --stop";
        return false;
      }
      options.action = option.mid(2);
    } else if (option == "--force") {
      options.force = true;
    } else if (option == "--start-mode" && hasValue) {
      const QString& value = arguments[++i];
      if (value != "0" && value != "1" && value != "2") {
        why = "--start-mode takes 0, 1 or 2";
        return false;
      }
      options.startMode = value.toInt();
    } else if (option == "--port" && hasValue) {
      options.port = arguments[++i];
    } else if (option == "--login" && hasValue) {
      options.login = arguments[++i];
    } else if (option == "--password-stdin") {
      options.passwordFromInput = true;
    } else if (option == "--reset-certificate") {
      options.resetCertificate = true;
    } else {
      why = "unknown or incomplete option " + option;
      return false;
    }
  }
  if (options.action.isEmpty()) {
    why = "one of --status, --apply, --start and --stop is needed";
    return false;
  }
  const bool applyOptions = options.startMode || options.port || options.login ||
                            options.passwordFromInput || options.resetCertificate;
  if (applyOptions && options.action != "apply") {
    why = "the choices go with --apply";
    return false;
  }
  // A login without a password source is refused, and so is a password without a login. The
  // password has no option of its own because command lines can be seen by other users.
  if (options.login.has_value() != options.passwordFromInput) {
    why = "--login and --password-stdin go together";
    return false;
  }
  return true;
}

void PrintState(const ServerConfig& config, QTextStream& out) {
  out << config.StatusLine() << "\n";
  out << "mode: " << config.FoundMode() << "\n";
  // Zero at both ends means a variable port, the same rule as in ServerConfig::Load. Otherwise the
  // first port of the range is printed.
  const bool variable = config.PortRangeFirst() == 0 && config.PortRangeLast() == 0;
  out << "port: " << (variable ? QString("variable") : QString::number(config.PortRangeFirst()))
      << "\n";
  out.flush();
}

}  // namespace

// The action options alone decide, so "--force" by itself does not select the command line.
bool IsServerConfigCommandLine(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    if (argument == "--status" || argument == "--apply" || argument == "--start" ||
        argument == "--stop") {
      return true;
    }
  }
  return false;
}

// Returns 2 for a line that cannot be parsed, 1 for an action that was refused or failed, and 0
// otherwise. After a parse error nothing has been loaded or changed.
int RunServerConfigCommandLine(const QStringList& arguments, const ServerConfigPlaces& places,
                               QTextStream& input, QTextStream& out, QTextStream& err) {
  Options options;
  QString why;
  if (!Parse(arguments, options, why)) {
    err << "KSServerConfig: " << why << "\n" << kUsage;
    err.flush();
    return 2;
  }
  CommandLinePresenter presenter(options.force, err);
  PresenterScope scope(&presenter);

  ServerConfig config(places);
  config.Load();
  bool done = true;
  QString report;
  if (options.action == "apply") {
    // Starts from the loaded choices, so "--apply --port 8080" keeps the current start mode and
    // changes the port alone.
    ServerControls controls = config.Controls();
    if (options.startMode) {
      controls.startAutomatically = *options.startMode != 0;
      controls.atBoot = *options.startMode == 2;
    }
    if (options.port) {
      controls.fixedPort = *options.port != "variable";
      if (controls.fixedPort) controls.portText = *options.port;
    }
    if (options.login) {
      controls.addUser = true;
      controls.loginName = *options.login;
      controls.password = input.readLine();
    } else {
      // The window's login box is on for a fresh installation; the command line gives an
      // administrator only when asked to.
      controls.addUser = false;
    }
    controls.resetCertificate = options.resetCertificate;
    config.SetControls(controls);
    done = config.Apply(report);
  } else if (options.action == "start") {
    done = config.Start(report);
  } else if (options.action == "stop") {
    done = config.Stop(report);
  }
  // Loads again so that the printed state is the one after the action, also when it failed
  // partway. For --status the first load is still current.
  if (options.action != "status") config.Load();
  if (!report.isEmpty()) {
    err << "KSServerConfig: " << report << "\n";
    err.flush();
  }
  PrintState(config, out);
  return done ? 0 : 1;
}
