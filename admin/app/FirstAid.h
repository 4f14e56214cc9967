// FirstAid: the troubleshooting dialog that start-up shows before the engine exists, when
// Ctrl and Alt are held at launch, the application is started with --first-aid, or the
// default "ShowFirstAidOnStartup" asks for it. Its two boxes ask the next steps of this
// start for an index rebuild ("rebuildIndexAtStartup", read by start-up right after and
// passed to the launch of the local indexer) and for benchmark logging ("Benchmark" =
// "yes"). OK writes what the ticked boxes ask for and nothing else (an unticked box clears
// nothing the rebuild command set before); Cancel writes nothing.
#pragma once

#include <QDialog>

#include "ui/Defaults.h"

class QCheckBox;
class QPushButton;

class FirstAid : public QDialog {
  Q_OBJECT

 public:
  explicit FirstAid(QWidget* parent = nullptr);

  // Runs one dialog application-modally and applies it on OK; whether OK closed it.
  static bool run(Defaults& defaults);

  // What the ticked boxes ask for, written to defaults.
  void Apply(Defaults& defaults) const;

  QCheckBox* RebuildBox() const { return mRebuildChk; }
  QCheckBox* BenchmarkBox() const { return mBenchmarkChk; }
  QPushButton* OkButton() const { return mOkButton; }
  QPushButton* CancelButton() const { return mCancelButton; }

 private:
  QCheckBox* mRebuildChk;
  QCheckBox* mBenchmarkChk;
  QPushButton* mOkButton = nullptr;
  QPushButton* mCancelButton = nullptr;
};
