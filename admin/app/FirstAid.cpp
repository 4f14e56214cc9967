/*
 * Shows a modal dialog with two choices and stores the ticked ones in the user defaults. The
 * static run is the whole path: it builds the dialog, waits for the answer and calls Apply only
 * after OK. Nothing is rebuilt or measured here; the settings are merely written.
 */
#include "app/FirstAid.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("FirstAid", text); }

}  // namespace

// Both boxes start unticked whatever the defaults hold, as the dialog never reads them.
FirstAid::FirstAid(QWidget* parent)
    : QDialog(parent),
      mRebuildChk(new QCheckBox(Tr("Rebuild the indexes of this computer"), this)),
      mBenchmarkChk(new QCheckBox(Tr("Turn on benchmarking"), this)) {
  setWindowTitle(Tr("Troubleshooting"));
  setWindowModality(Qt::ApplicationModal);
  auto* intro = new QLabel(
      Tr("Kestrun Search Admin was started for troubleshooting. Choose what should happen "
         "before it goes on, then click OK."),
      this);
  intro->setWordWrap(true);

  auto* rebuildBox = new QGroupBox(Tr("Indexes"), this);
  auto* rebuildNote = new QLabel(
      Tr("Each index of this computer’s server is built again from its indexed folders as it "
         "starts. Until that is done, searches find only what is indexed so far."),
      rebuildBox);
  rebuildNote->setWordWrap(true);
  auto* rebuildLayout = new QVBoxLayout(rebuildBox);
  rebuildLayout->addWidget(mRebuildChk);
  rebuildLayout->addWidget(rebuildNote);

  auto* benchmarkBox = new QGroupBox(Tr("Benchmark"), this);
  auto* benchmarkNote =
      new QLabel(Tr("Kept in this application’s settings for the support team. Each index logs the "
                    "measurements of its indexing runs in “KestrunBenchmark.log” in any case."),
                 benchmarkBox);
  benchmarkNote->setWordWrap(true);
  auto* benchmarkLayout = new QVBoxLayout(benchmarkBox);
  benchmarkLayout->addWidget(mBenchmarkChk);
  benchmarkLayout->addWidget(benchmarkNote);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // The button box owns both buttons; these pointers only borrow them.
  mOkButton = buttons->button(QDialogButtonBox::Ok);
  mCancelButton = buttons->button(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &FirstAid::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &FirstAid::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(rebuildBox);
  layout->addWidget(benchmarkBox);
  layout->addWidget(buttons);
  // Comes after the layout is filled, since the height is taken from its size hint.
  resize(480, sizeHint().height());
}

bool FirstAid::run(Defaults& defaults) {
  FirstAid dialog;
  // Cancel and closing the window both end here, with the defaults untouched.
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.Apply(defaults);
  return true;
}

// An unticked box writes nothing, so a value stored earlier stays and is not cleared. The two
// settings differ in type, a bool and the text "yes", and whatever reads them has to match.
void FirstAid::Apply(Defaults& defaults) const {
  if (mRebuildChk->isChecked()) defaults.Set("rebuildIndexAtStartup", true);
  if (mBenchmarkChk->isChecked()) defaults.Set("Benchmark", QString("yes"));
}
