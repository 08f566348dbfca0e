#pragma once
// The main window: picks a folder, fills the thumbnail list from it and writes contact sheets,
// with a command bar above, a status bar below and progress, abort and Esc while work runs.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/VNDialogs.h"
#include "app/VNMViewWidget.h"
#include "app/VNViewWidget.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QSettings;
class QFrame;
class QLabel;
class QPushButton;

namespace varnix {

class TVNPanel;
class TVNProgressBar;
class TVNSplitter;

// Layout of the contact sheets; nothing changes these at run time.
inline constexpr int kSheetColumns = 4;
inline constexpr int kSheetRows = 4;
inline constexpr int kSheetHorzSpace = 6;
inline constexpr int kSheetVertSpace = 6;
inline constexpr int kSheetHorzMargin = 12;
inline constexpr int kSheetVertMargin = 12;

// The user's desktop folder with a trailing '/'; raises "Could not find Desktop folder
// location." when it cannot be determined.
std::string DesktopFolder();

// Number of entries of Folder matching Mask that are not folders; shows the busy cursor while
// counting and the default cursor afterwards (also on error).
int CountFolderFiles(const std::string& Folder, const std::string& Mask);

// The folder the window starts with: the bundled samples/ folder beside the program or in the
// source tree it was built from when present, else the user's pictures folder.
std::string VNDefaultFolder();

// Application-wide look: the Fusion style (and no display name appended to window titles).
void VNSetupApplication();

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Dialogs answer the message boxes, folder chooser and save dialog; null means Qt's own.
  explicit TForm1(TVNDialogs* Dialogs = nullptr, QWidget* Parent = nullptr);
  ~TForm1() override;

  // Controls, by their object names.
  TVNPanel* Panel1 = nullptr;
  QPushButton* Folder1 = nullptr;
  QPushButton* Fill1 = nullptr;
  QPushButton* PrintToFile1 = nullptr;
  QPushButton* Abort1 = nullptr;
  QCheckBox* PrintSelected1 = nullptr;
  QLabel* LabelSelectedCount1 = nullptr;
  QPushButton* Close1 = nullptr;
  TVNPanel* Panel3 = nullptr;
  TVarnixMView* VarnixMView1 = nullptr;  // the thumbnail list
  TVNSplitter* Splitter1 = nullptr;
  TVarnixView* VarnixView1 = nullptr;    // the single-image view
  TVNPanel* Panel4 = nullptr;
  TVNPanel* Panel2 = nullptr;
  TVNProgressBar* ProgressBar1 = nullptr;
  QLabel* LabelImages1 = nullptr;
  QLabel* LabelStatus1 = nullptr;
  QPushButton* Close2 = nullptr;

  // Handlers. The controls call them through the default error report; called directly they
  // let exceptions through.
  void FormCreate();
  void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
  void Close1Click();
  void Folder1Click();
  void Fill1Click();
  void PrintToFile1Click();
  void Abort1Click();
  void VarnixMView1Progress(int per);
  void VarnixMView1FinishWork();
  void VarnixMView1AllDisplayed();
  void VarnixMView1MouseDown();
  void VarnixMView1ImageSelect(int idx);

  // True while a fill or a composition runs; Folder, Fill, PrintToFile and Close wait for it.
  bool WorkRunning() const { return fWorkDepth > 0; }

  // The window's state, for the tests.
  bool AbortRequested() const { return AAbort; }
  const std::string& CurrentFolder() const { return AFolder; }
  void SetCurrentFolder(const std::string& Folder) { AFolder = Folder; }
  const std::string& ThumbnailFilename() const { return AThumbnailFilename; }
  int ThumbnailCount() const { return AThumbnailCount; }

  TVNDialogs& Dialogs() { return *fDialogs; }

  // Remembers the last folder, the window's size and the last output name in Settings (which
  // outlives the window): restores them now and stores them when the window closes.
  void UseSettings(QSettings* Settings);
  const std::string& LastOutputName() const { return fLastOutput; }

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  // A folder dropped onto the window fills the list as Folder would.
  void dragEnterEvent(QDragEnterEvent* Event) override;
  void dropEvent(QDropEvent* Event) override;

  // The thumbnail list and the image view hook in here.
  // Empties the list and the single-image view (Fill, before its question).
  virtual void ClearLists();
  // Fills the list from AFolder: supported images only (content detection on) or every file,
  // then shows the first image and the count. Runs while the window counts as working.
  virtual void FillList(bool SupportedOnly);
  // Images the list holds, and images multi-selected in it.
  virtual int ListImageCount() const;
  virtual int ListMultiSelectedCount() const;
  // Composes the contact sheets into AThumbnailFilename. Runs while the window counts as working.
  virtual void PrintSheets();
  // Hands the abort request to the running composition.
  virtual void PassAbortToWork(bool Abort);
  // The save dialog's filter, "description|patterns|...".
  virtual std::string SaveFilter() const;

  // Runs a handler under the default error report: an escaping exception becomes an
  // owner-less critical box.
  void Guarded(const std::function<void()>& Handler);

 private:
  class TWorkScope;
  void BeginWork();
  void EndWork();
  void SetFormCaption(const std::string& Caption);
  void BuildControls();
  void ConnectList();

  bool AAbort = false;
  std::string AFolder;
  std::string AFilename;
  std::string AThumbnailFilename;
  int AThumbnailCount = 0;
  std::string fLastOutput = "ContactSheet.jpg";
  QSettings* fSettings = nullptr;

  std::unique_ptr<TVNDialogs> fOwnDialogs;
  TVNDialogs* fDialogs = nullptr;
  TVNSaveDialogOptions fSavePictureDialog1;
  int fWorkDepth = 0;
  bool fCloseAfterWork = false;
};

}  // namespace varnix
