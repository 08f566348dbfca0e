/*
 * Puts one dialog interface on screen through Qt's modal boxes, and also plays it back from a
 * queue of scripted answers. In both versions the path arguments of the folder and save dialogs go
 * in as the preset and are overwritten when the dialog is accepted. The scripted version logs each
 * call in fCalls; its message, folder and save calls pass through Record, which matches them in
 * order against fAnswers, so answers have to be queued in the order the dialogs will open.
 */
#include "app/VNDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>

namespace varnix {

namespace {

// Paths cross between std::string and QString in Qt's file name encoding, whereas titles and texts
// are taken as UTF-8; ToPath is the way back.
QString FromPath(const std::string& Path) { return QFile::decodeName(QByteArray::fromStdString(Path)); }
std::string ToPath(const QString& Path) { return QFile::encodeName(Path).toStdString(); }

// The texts keep "\n\r" line breaks; Qt would show the carriage returns as extra breaks.
QString DisplayText(const std::string& Text) {
  std::string s;
  s.reserve(Text.size());
  for (char c : Text)
    if (c != '\r') s += c;
  return QString::fromStdString(s);
}

QString Trim(const std::string& s) { return QString::fromStdString(s).trimmed(); }

}  // namespace

std::string VNQtFilter(const std::string& Filter) {
  const QStringList parts = QString::fromStdString(Filter).split(QLatin1Char('|'));
  QStringList out;
  // Parts are taken in pairs and an unpaired last one is dropped, so the empty part after a
  // closing '|' does no harm. An empty Filter gives one part, no pair and an empty result.
  for (qsizetype k = 0; k + 1 < parts.size(); k += 2) {
    QString desc = parts[k].trimmed();
    // Qt reads the patterns from the description's parentheses: replace any given there.
    if (desc.endsWith(QLatin1Char(')'))) {
      // Cuts from the last '(' so that earlier ones survive: "Photos (raw) (*.dng)" becomes
      // "Photos (raw)".
      const qsizetype open = desc.lastIndexOf(QLatin1Char('('));
      if (open >= 0) desc = desc.left(open).trimmed();
    }
    QStringList patterns;
    // "*.*" means every name in these filters; Qt would require a dot.
    for (const QString& p : parts[k + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
      patterns << (p.trimmed() == QStringLiteral("*.*") ? QStringLiteral("*") : p.trimmed());
    if (patterns.isEmpty()) continue;
    // A pair without a description shows its patterns instead: "|*.bmp" gives "*.bmp (*.bmp)".
    if (desc.isEmpty()) desc = patterns.join(QLatin1Char(' '));
    out << desc + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return out.join(QStringLiteral(";;")).toStdString();
}

TVNMsgResult TVNQtDialogs::MessageBox(const std::string& Text, const std::string& Title,
                                      TVNMsgIcon Icon, TVNMsgButtons Buttons) {
  QMessageBox::Icon icon = QMessageBox::Information;
  switch (Icon) {
    case vnmiWarning: icon = QMessageBox::Warning; break;
    case vnmiQuestion: icon = QMessageBox::Question; break;
    case vnmiError: icon = QMessageBox::Critical; break;
    case vnmiInformation: icon = QMessageBox::Information; break;
  }
  const QMessageBox::StandardButtons buttons =
      Buttons == vnmbYesNoCancel ? (QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)
                                 : QMessageBox::StandardButtons(QMessageBox::Ok);
  QMessageBox box(icon, QString::fromStdString(Title), DisplayText(Text), buttons, nullptr);
  // Qt reports the escape button when the box is closed or Esc is pressed, which is how closing
  // becomes an answer.
  box.setEscapeButton(Buttons == vnmbYesNoCancel ? QMessageBox::Cancel : QMessageBox::Ok);
  box.setDefaultButton(Buttons == vnmbYesNoCancel ? QMessageBox::Yes : QMessageBox::Ok);
  switch (box.exec()) {
    case QMessageBox::Yes: return vnmrYes;
    case QMessageBox::No: return vnmrNo;
    case QMessageBox::Ok: return vnmrOK;
    // Cancel arrives here too. The test on Buttons keeps a box with just OK from answering Cancel.
    default: return Buttons == vnmbOK ? vnmrOK : vnmrCancel;
  }
}

bool TVNQtDialogs::SelectDirectory(const std::string& Caption, const std::string& Root,
                                   std::string& Directory) {
  // Qt's chooser has no namespace root: the whole file system is reachable, which is what a root
  // of "Desktop" means on the system the window was first made for. Only the start folder counts.
  (void)Root;
  QString start = FromPath(Directory);
  // The empty test is needed because QDir takes an empty path as the current directory, which
  // would pass exists().
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  const QString chosen = QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(Caption),
                                                           start, QFileDialog::ShowDirsOnly);
  // Qt returns an empty string on cancel; Directory has not been touched by then.
  if (chosen.isEmpty()) return false;
  Directory = ToPath(QDir::toNativeSeparators(chosen));
  return true;
}

bool TVNQtDialogs::SavePicture(const TVNSaveDialogOptions& Options, std::string& FileName) {
  QFileDialog dialog(nullptr, QString::fromStdString(Options.Title));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt's option switches the question off, hence the negation.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !Options.OverwritePrompt);
  dialog.setSizeGripEnabled(Options.EnableSizing);
  const QString filter = QString::fromStdString(VNQtFilter(Options.Filter));
  // Splits at the same ";;" that VNQtFilter joined with. With no filter the call is skipped and
  // the dialog keeps its own default.
  if (!filter.isEmpty()) dialog.setNameFilters(filter.split(QStringLiteral(";;")));
  if (!Options.DefaultExt.empty()) dialog.setDefaultSuffix(Trim(Options.DefaultExt));
  if (!FileName.empty()) dialog.selectFile(FromPath(FileName));
  if (dialog.exec() != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return false;
  FileName = ToPath(files.first());
  return true;
}

void TVNQtDialogs::ShowException(const std::string& Message) {
  // The application's own error report, titled with the application's name.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Varnix Sheets"), DisplayText(Message), QMessageBox::Ok,
                  nullptr);
  box.exec();
}

// Looks at the calls logged since the last ClearCalls. Exception reports are logged with
// Unexpected left false, so they do not count here.
bool TVNScriptedDialogs::AnyUnexpected() const {
  for (const TCall& c : fCalls)
    if (c.Unexpected) return true;
  return false;
}

// An answer of another kind stays at the front of the queue. With a folder answer queued, a save
// call is marked unexpected and the next folder call still gets that answer. Answer is written
// only on success, and TAnswer's plain members have no defaults, so callers must test the result
// before reading it.
bool TVNScriptedDialogs::Record(TCall Call, TAnswer& Answer) {
  const bool ok = !fAnswers.empty() && fAnswers.front().Kind == Call.Kind;
  if (ok) {
    Answer = std::move(fAnswers.front());
    fAnswers.pop_front();
  }
  Call.Unexpected = !ok;
  fCalls.push_back(std::move(Call));
  return ok;
}

TVNMsgResult TVNScriptedDialogs::MessageBox(const std::string& Text, const std::string& Title,
                                            TVNMsgIcon Icon, TVNMsgButtons Buttons) {
  TCall call;
  call.Kind = kMessage;
  call.Text = Text;
  call.Title = Title;
  call.Icon = Icon;
  call.Buttons = Buttons;
  TAnswer a;
  const bool ok = Record(std::move(call), a);
  // Mirrors what closing the real box gives: OK for a box with just OK, otherwise Cancel.
  if (!ok) return Buttons == vnmbOK ? vnmrOK : vnmrCancel;
  return a.Result;
}

bool TVNScriptedDialogs::SelectDirectory(const std::string& Caption, const std::string& Root,
                                         std::string& Directory) {
  TCall call;
  call.Kind = kFolder;
  call.Text = Caption;
  call.Title = Root;
  call.Value = Directory;
  TAnswer a;
  const bool ok = Record(std::move(call), a);
  // The order of the tests matters: a.Accept holds a value only when Record succeeded.
  if (!ok || !a.Accept) return false;
  Directory = a.Value;
  return true;
}

bool TVNScriptedDialogs::SavePicture(const TVNSaveDialogOptions& Options, std::string& FileName) {
  TCall call;
  call.Kind = kSave;
  call.Text = Options.Title;
  call.Value = FileName;
  call.Save = Options;
  TAnswer a;
  const bool ok = Record(std::move(call), a);
  if (!ok || !a.Accept) return false;
  FileName = a.Value;
  return true;
}

// Bypasses Record because there is nothing to answer: the call uses up no scripted answer and
// leaves the queue as it was.
void TVNScriptedDialogs::ShowException(const std::string& Message) {
  TCall call;
  call.Kind = kException;
  call.Text = Message;
  call.Icon = vnmiError;
  fCalls.push_back(std::move(call));
}

}  // namespace varnix
