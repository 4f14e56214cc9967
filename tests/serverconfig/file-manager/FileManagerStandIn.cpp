// A stand-in for the desktop's file manager on a test's private session bus: it takes the
// name org.freedesktop.FileManager1 and appends the URIs of each ShowItems call, one call a
// line and the URIs separated by spaces, to the file its argument names, before it answers.
// It prints "ready" once the name is its own, and runs until it is ended.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <cstdio>

class FileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  explicit FileManager(QString record) : mRecord(std::move(record)) {}

 public slots:
  void ShowItems(const QStringList& uris, const QString& startupId) {
    Q_UNUSED(startupId);
    QFile file(mRecord);
    if (file.open(QIODevice::Append)) file.write(uris.join(' ').toUtf8() + "\n");
  }

 private:
  QString mRecord;
};

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RECORD_FILE\n", argv[0]);
    return 2;
  }
  FileManager manager(QString::fromLocal8Bit(argv[1]));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/FileManager1", &manager,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.FileManager1")) {
    std::fprintf(stderr, "the file manager's name could not be taken: %s\n",
                 bus.lastError().message().toLocal8Bit().constData());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}

#include "FileManagerStandIn.moc"
