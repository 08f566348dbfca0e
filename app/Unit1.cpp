/*
 * Runs a window in which a folder is chosen, its pictures are listed as thumbnails and the list is
 * composed into contact sheet files. Folder1Click and dropEvent set AFolder and go on to
 * Fill1Click, which asks what to load and calls FillList; PrintToFile1Click asks for an output
 * name and calls PrintSheets. Both jobs run on the window's own thread inside a TWorkScope, and
 * VarnixMView1Progress pumps events meanwhile, so handlers can be entered again and check
 * WorkRunning first where that matters. Abort1Click merely sets AAbort, which the next progress
 * report hands to the job. Clicks and key presses pass through Guarded, which turns exceptions
 * into a message box.
 */
#include "app/Unit1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyleFactory>
#include <QUrl>
#include <QVBoxLayout>

#include "app/VNAppFiles.h"
#include "app/VNControls.h"
#include "app/VNMViewWidget.h"
#include "app/VNViewWidget.h"
#include "io/VNFormats.h"
#include "multi/VNMIO.h"
#include "sheet/VNSheet.h"
#include "platform/VNSystem.h"

namespace varnix {

namespace {

constexpr int kDesignWidth = 771;
constexpr int kDesignHeight = 463;

const char kFormCaption[] = "VarnixMIO PrintImagesToFile With ProcessMessages";
const char kAddSupportedText[] =
    "Add supported image types only?\n\r\n\rIf Yes then only known and supported file formats "
    "will be loaded, if No then all files will be loaded.  If Cancel then abort.";

// Paths are kept as raw bytes in std::string; this decodes them with the file name encoding for
// display, so it also suits captions and error texts that contain a path.
QString FromPath(const std::string& Path) { return QFile::decodeName(QByteArray::fromStdString(Path)); }

QPushButton* MakeButton(QWidget* Parent, const char* Name, const char* Caption, int X, int Y) {
  auto* b = new QPushButton(QString::fromUtf8(Caption), Parent);
  b->setObjectName(QString::fromUtf8(Name));
  b->setGeometry(X, Y, 75, 25);
  return b;
}

QLabel* MakeLabel(QWidget* Parent, const char* Name, const char* Caption, int X, int Y) {
  auto* l = new QLabel(Parent);
  l->setObjectName(QString::fromUtf8(Name));
  l->move(X, Y);
  VNSetCaption(l, QString::fromUtf8(Caption));
  return l;
}

TVNPanel* MakePanel(QWidget* Parent, const char* Name, int Height, TColor Color) {
  auto* p = new TVNPanel(Parent);
  p->setObjectName(QString::fromUtf8(Name));
  p->setFixedHeight(Height);
  VNSetColor(p, Color);
  return p;
}

// Restores the default cursor when a scope ends, also by an exception.
struct TDefaultCursorAtEnd {
  // The busy cursor is one state and not a counter, so this also ends a busy state that an outer
  // caller had set.
  ~TDefaultCursorAtEnd() { SetBusy(false); }
};

}  // namespace

std::string DesktopFolder() { return IncludeTrailingPathDelimiter(VNDesktopFolder()); }

int CountFolderFiles(const std::string& Folder, const std::string& Mask) {
  SetBusy(true);
  TDefaultCursorAtEnd restore;
  return app::CountDirectoryFiles(IncludeTrailingPathDelimiter(Folder), Mask);
}

std::string VNDefaultFolder() {
  // The order is the preference: the first candidate that exists wins, and the pictures folder is
  // used when none does. applicationDirPath needs an application object, hence the test for an
  // instance.
  QStringList candidates;
  if (QCoreApplication::instance())
    candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/../samples");
#ifdef VARNIX_SOURCE_DIR
  candidates << QStringLiteral(VARNIX_SOURCE_DIR "/samples");
#endif
  for (const QString& c : candidates) {
    // cleanPath resolves the ".." step as text, so /opt/app/bin/../samples becomes
    // /opt/app/samples before the folder is looked up.
    const std::string path = QFile::encodeName(QDir::cleanPath(c)).toStdString();
    if (DirectoryExists(path)) return path;
  }
  return VNPicturesFolder();
}

void VNSetupApplication() {
  // create returns null when the style is not available; the platform's default style then stays
  // in force.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
  // No application display name: the window system would append it to every title, and the
  // window's and dialogs' captions are to read exactly as given.
}

// Marks the window as working for as long as it lives.
class TForm1::TWorkScope {
 public:
  // Tying BeginWork and EndWork to a scope keeps fWorkDepth balanced when the work throws, so the
  // buttons cannot stay disabled after a failure.
  explicit TWorkScope(TForm1& Form) : fForm(Form) { fForm.BeginWork(); }
  ~TWorkScope() { fForm.EndWork(); }
  TWorkScope(const TWorkScope&) = delete;
  TWorkScope& operator=(const TWorkScope&) = delete;

 private:
  TForm1& fForm;
};

TForm1::TForm1(TVNDialogs* Dialogs, QWidget* Parent) : QWidget(Parent) {
  // fDialogs is what the rest of the class uses and it owns nothing. Dialogs passed in must
  // outlive the window, while the fallback is kept alive by fOwnDialogs.
  if (Dialogs) {
    fDialogs = Dialogs;
  } else {
    fOwnDialogs = std::make_unique<TVNQtDialogs>();
    fDialogs = fOwnDialogs.get();
  }
  fSavePictureDialog1.OverwritePrompt = true;
  fSavePictureDialog1.HideReadOnly = true;
  fSavePictureDialog1.EnableSizing = true;

  BuildControls();
  // Guarded reports through fDialogs, so this has to come after the dialogs are chosen above.
  Guarded([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

// Stacks the window from top to bottom: command bar, thin strip, the row with list, splitter and
// view, another strip, status bar. The bars have fixed heights, so the middle row, added with
// stretch 1, takes up all change in height.
void TForm1::BuildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromUtf8(kFormCaption));
  QPalette pal = palette();
  const QColor face = VNQColor(clBtnFace);
  pal.setColor(QPalette::Window, face);
  pal.setColor(QPalette::Button, face);
  setPalette(pal);
  setAutoFillBackground(true);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  Panel1 = MakePanel(this, "Panel1", 32, clBtnFace);
  Folder1 = MakeButton(Panel1, "Folder1", "Folder", 4, 4);
  Fill1 = MakeButton(Panel1, "Fill1", "Fill", 85, 4);
  PrintToFile1 = MakeButton(Panel1, "PrintToFile1", "PrintToFile", 166, 4);
  Abort1 = MakeButton(Panel1, "Abort1", "Abort", 247, 4);
  PrintSelected1 = new QCheckBox(QStringLiteral("Print Selected"), Panel1);
  PrintSelected1->setObjectName(QStringLiteral("PrintSelected1"));
  PrintSelected1->setGeometry(338, 8, 97, 17);
  PrintSelected1->setChecked(false);
  LabelSelectedCount1 = MakeLabel(Panel1, "LabelSelectedCount1", "Selected:", 444, 11);
  Close1 = MakeButton(Panel1, "Close1", "Close", 690, 4);
  root->addWidget(Panel1);

  Panel3 = MakePanel(this, "Panel3", 4, clMaroon);
  root->addWidget(Panel3);

  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  VarnixMView1 = new TVarnixMView(this);
  VarnixMView1->setObjectName(QStringLiteral("VarnixMView1"));
  // This is just the starting width. The splitter changes it later by calling setFixedWidth again,
  // so the layout never resizes the list by itself.
  VarnixMView1->setFixedWidth(160);
  VarnixMView1->SetStoreType(vntNormal);
  VarnixMView1->SetDefaultTopText(vndtNone);
  VarnixMView1->SetDefaultBottomText(vndtNone);
  VarnixMView1->SetDefaultInfoText(vndtNone);
  VarnixMView1->SetTextMargin(0);
  VarnixMView1->SetThumbnailsBackground(clBtnFace);
  VarnixMView1->SetThumbnailsBackgroundSelected(clBtnFace);
  VarnixMView1->SetThumbnailsBorderWidth(0);
  VarnixMView1->SetMultiSelectionOptions({});
  VarnixMView1->SetThumbnailDisplayFilter(rfNone);
  VarnixMView1->SetBackground(clBtnFace);
  VarnixMView1->SetEnableMultiSelect(true);
  VarnixMView1->SetGridWidth(1);
  VNSetColor(VarnixMView1, clBtnFace);
  VNSetColor(VarnixMView1->viewport(), clBtnFace);
  Splitter1 = new TVNSplitter(this);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setFixedWidth(5);
  Splitter1->SetControl(VarnixMView1);
  VNSetColor(Splitter1, clMaroon);
  VarnixView1 = new TVarnixView(this);
  VarnixView1->setObjectName(QStringLiteral("VarnixView1"));
  VarnixView1->SetLegacyBitmap(true);
  VarnixView1->SetBackground(clBtnFace);
  middle->addWidget(VarnixMView1);
  middle->addWidget(Splitter1);
  // Stretch 1 gives the image view the width that the fixed list and splitter leave over.
  middle->addWidget(VarnixView1, 1);
  root->addLayout(middle, 1);

  Panel4 = MakePanel(this, "Panel4", 4, clMaroon);
  root->addWidget(Panel4);

  Panel2 = MakePanel(this, "Panel2", 32, clBtnFace);
  ProgressBar1 = new TVNProgressBar(Panel2);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(10, 8, 150, 17);
  LabelImages1 = MakeLabel(Panel2, "LabelImages1", "Images:", 200, 8);
  LabelStatus1 = MakeLabel(Panel2, "LabelStatus1", "Status:", 332, 8);
  Close2 = MakeButton(Panel2, "Close2", "Close", 690, 4);
  root->addWidget(Panel2);

  // The panels get the design width before anchoring, so AnchorRight records 771 - (690 + 75) = 6
  // pixels to the right edge and leaves the Close buttons where they are until the window is
  // resized.
  Panel1->resize(kDesignWidth, 32);
  Panel2->resize(kDesignWidth, 32);
  Panel1->AnchorRight(Close1, kDesignWidth);
  Panel2->AnchorRight(Close2, kDesignWidth);

  // Routes a button to a member handler through Guarded, because Qt does not support exceptions
  // that travel through its event loop.
  const auto connectClick = [this](QPushButton* Button, void (TForm1::*Handler)()) {
    connect(Button, &QPushButton::clicked, this, [this, Handler] { Guarded([this, Handler] { (this->*Handler)(); }); });
  };
  connectClick(Folder1, &TForm1::Folder1Click);
  connectClick(Fill1, &TForm1::Fill1Click);
  connectClick(PrintToFile1, &TForm1::PrintToFile1Click);
  connectClick(Abort1, &TForm1::Abort1Click);
  connectClick(Close1, &TForm1::Close1Click);
  connectClick(Close2, &TForm1::Close1Click);
  ConnectList();

  setAcceptDrops(true);
  resize(kDesignWidth, kDesignHeight);
  // Centres the window on its screen. On a 1920 x 1080 screen at origin 0,0 this gives x = (1920 -
  // 771) / 2 = 574 and y = (1080 - 463) / 2 = 308; adding g.x() and g.y() keeps it on the right
  // screen when there are several.
  if (QScreen* s = screen()) {
    const QRect g = s->geometry();
    move(g.x() + (g.width() - kDesignWidth) / 2, g.y() + (g.height() - kDesignHeight) / 2);
  }
}

// The handler's exception ends here and is not passed on, so code after a Guarded call runs even
// when the handler failed.
void TForm1::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& e) {
    fDialogs->ShowException(e.what());
  } catch (...) {
    fDialogs->ShowException("Unknown error.");
  }
}

void TForm1::SetFormCaption(const std::string& Caption) { setWindowTitle(FromPath(Caption)); }

void TForm1::BeginWork() {
  // Scopes may nest: the outermost one alone disables the buttons, and EndWork enables them when
  // the depth is back at 0.
  if (fWorkDepth++ > 0) return;
  // Abort1 is left out on purpose of the list: it has to stay clickable while work runs.
  for (QPushButton* b : {Folder1, Fill1, PrintToFile1, Close1, Close2}) b->setEnabled(false);
}

void TForm1::EndWork() {
  if (--fWorkDepth > 0) return;
  for (QPushButton* b : {Folder1, Fill1, PrintToFile1, Close1, Close2}) b->setEnabled(true);
  // closeEvent refused a close during the work and left this flag; the depth is 0 by now, so the
  // repeated close will be accepted.
  if (fCloseAfterWork) {
    fCloseAfterWork = false;
    // The handler that ran the work is still on the stack: close once it has returned.
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
  }
}

void TForm1::FormCreate() {
  // Sets the state of a fresh window. UseSettings, when called afterwards, may replace the folder
  // with a remembered one.
  AAbort = false;
  AThumbnailCount = 0;
  AFolder = VNDefaultFolder();
}

void TForm1::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
  (void)Shift;
  // 27 is Esc, the value keyPressEvent passes; other keys do nothing here.
  if (Key == 27) Abort1Click();
}

void TForm1::keyPressEvent(QKeyEvent* Event) {
  if (Event->key() == Qt::Key_Escape) {
    // Keys a focused control leaves alone reach the window too; Esc stops work either way.
    Guarded([this, Event] { FormKeyDown(27, Event->modifiers()); });
    Event->accept();
    return;
  }
  QWidget::keyPressEvent(Event);
}

void TForm1::closeEvent(QCloseEvent* Event) {
  // Work is still on the stack below this event and uses the window's controls, so the close is
  // put off until EndWork. It does not request an abort: the work runs to its end unless it is
  // cancelled separately.
  if (WorkRunning()) {
    fCloseAfterWork = true;
    Event->ignore();
    return;
  }
  if (fSettings) {
    fSettings->setValue("folder", QString::fromStdString(AFolder));
    fSettings->setValue("size", size());
    fSettings->setValue("output", QString::fromStdString(fLastOutput));
    fSettings->sync();
  }
  QWidget::closeEvent(Event);
}

// A null Settings switches remembering off: nothing is restored, and closeEvent stores nothing.
// The pointer is kept and used again on closing.
void TForm1::UseSettings(QSettings* Settings) {
  fSettings = Settings;
  if (!fSettings) return;
  const std::string folder = fSettings->value("folder").toString().toStdString();
  // A remembered folder that has been removed since is ignored, and the folder set by FormCreate
  // stays.
  if (!folder.empty() && DirectoryExists(folder)) AFolder = folder;
  const QSize remembered = fSettings->value("size").toSize();
  // A missing entry reads as an invalid size of -1 x -1 and fails these bounds, as does a damaged
  // one, so the design size remains.
  if (remembered.width() >= 200 && remembered.height() >= 150 && remembered.width() <= 16384 &&
      remembered.height() <= 16384)
    resize(remembered);
  const std::string output = fSettings->value("output").toString().toStdString();
  // An empty entry keeps the default output name given in the class.
  if (!output.empty()) fLastOutput = output;
}

// The first local folder among the dragged items, or nothing.
static std::string DroppedFolder(const QMimeData* Data) {
  // Dragged files are passed over, so a picture and a folder dropped together yield the folder. An
  // empty result means that there is nothing to accept.
  if (!Data || !Data->hasUrls()) return std::string();
  for (const QUrl& url : Data->urls())
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) return url.toLocalFile().toStdString();
  return std::string();
}

void TForm1::dragEnterEvent(QDragEnterEvent* Event) {
  if (!WorkRunning() && !DroppedFolder(Event->mimeData()).empty()) Event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* Event) {
  const std::string folder = DroppedFolder(Event->mimeData());
  // Checked again although dragEnterEvent did so, since work may have started while the drag was
  // hovering over the window.
  if (WorkRunning() || folder.empty()) return;
  Event->acceptProposedAction();
  AFolder = IncludeTrailingPathDelimiter(folder);
  // Qt calls dropEvent directly and not through connectClick, so the handler needs its own guard.
  Guarded([this] {
    VNSetCaption(LabelImages1, QStringLiteral("Images: ") + QString::number(CountFolderFiles(AFolder, "*.*")));
    Fill1Click();
  });
}

void TForm1::Close1Click() { close(); }

void TForm1::Folder1Click() {
  // The disabled button does not cover direct calls, and a second fill must not start from within
  // a running one.
  if (WorkRunning()) return;
  // The chooser starts in the current folder, or on the desktop when none is set. AFolder is
  // changed before the question, so it keeps its trailing delimiter even if the user cancels.
  if (!AFolder.empty())
    AFolder = IncludeTrailingPathDelimiter(AFolder);
  else
    AFolder = DesktopFolder();
  if (!fDialogs->SelectDirectory("Select Folder", "Desktop", AFolder)) return;
  // Shows the number of files of every kind first; FillList later replaces it with the number of
  // entries in the list.
  VNSetCaption(LabelImages1, QStringLiteral("Images: ") + QString::number(CountFolderFiles(AFolder, "*.*")));
  Fill1Click();
}

void TForm1::Fill1Click() {
  if (WorkRunning()) return;
  if (!DirectoryExists(AFolder)) {
    fDialogs->MessageBox("The folder " + AFolder + " does not exist.", "Warning", vnmiWarning, vnmbOK);
    return;
  }
  // The lists are emptied before the question, so answering Cancel leaves an empty window and not
  // the previous pictures.
  ClearLists();
  const TVNMsgResult answer =
      fDialogs->MessageBox(kAddSupportedText, "Add Supported Images Only", vnmiQuestion, vnmbYesNoCancel);
  bool supportedOnly = false;
  switch (answer) {
    case vnmrYes:
      SetFormCaption("VarnixMIO PrintImagesToFile- All Supported Images In " + AFolder);
      supportedOnly = true;
      break;
    case vnmrNo:
      SetFormCaption("VarnixMIO PrintImagesToFile- All Supported Files In " + AFolder);
      break;
    // Cancel, or any answer other than Yes and No, ends here before work begins, with a caption
    // that names no folder.
    default:
      SetFormCaption("VarnixMIO PrintImagesToFile");
      return;
  }
  // Begins after the dialogs, so waiting for an answer does not count as work and the window can
  // still be closed normally.
  TWorkScope work(*this);
  FillList(supportedOnly);
}

void TForm1::PrintToFile1Click() {
  if (WorkRunning()) return;
  // The dialog works on a copy, so fLastOutput changes only once a name has been confirmed.
  std::string fileName = fLastOutput;
  fSavePictureDialog1.Filter = SaveFilter();
  if (!fDialogs->SavePicture(fSavePictureDialog1, fileName) || fileName.empty()) return;
  fLastOutput = fileName;
  VNSetCaption(LabelStatus1, QStringLiteral("Printing Contact Sheets..."));
  // The bar's maximum follows the same check box that PrintSheets reads: with 20 pictures listed,
  // 3 of them selected and the box ticked, it becomes 3.
  const int count = PrintSelected1->isChecked() ? ListMultiSelectedCount() : ListImageCount();
  AThumbnailCount = count;
  // A count of -1 leaves the bar's maximum as it was.
  if (count != -1) ProgressBar1->SetMax(count);
  AThumbnailFilename = fileName;
  // Clears an earlier cancel, which the first progress report would otherwise hand to the new run.
  AAbort = false;
  // The work scope lies inside the try block, so it has ended and the buttons are enabled again
  // before the catch block sets the status.
  try {
    TWorkScope work(*this);
    PrintSheets();
  } catch (const std::exception& e) {
    // The status says what went wrong (a full disk, a folder it may not write) beside the
    // message box, instead of staying at "Printing".
    VNSetCaption(LabelStatus1, QStringLiteral("Operation failed: ") + FromPath(e.what()));
    // Passed on so that Guarded shows the message box, or so that a direct caller sees the
    // failure.
    throw;
  }
  VNSetCaption(LabelStatus1, QStringLiteral("Operation complete..."));
}

// Does not stop anything itself. It leaves a request in AAbort and resets the display at once; the
// job learns of it from VarnixMView1Progress.
void TForm1::Abort1Click() {
  AAbort = true;
  VNSetCaption(LabelStatus1, QStringLiteral("Operation cancelled..."));
  ProgressBar1->SetPosition(0);
  SetBusy(false);
}

// Called by the list during its work, and the place where the window stays alive. The abort flag
// is passed on before events are processed, so a click on Abort handled in processEvents reaches
// the job with the next report.
void TForm1::VarnixMView1Progress(int per) {
  PassAbortToWork(AAbort);
  ProgressBar1->SetPosition(per);
  QCoreApplication::processEvents();
}

// The bar is reset and events are processed so that it is repainted before the busy cursor goes.
void TForm1::VarnixMView1FinishWork() {
  ProgressBar1->SetPosition(0);
  QCoreApplication::processEvents();
  SetBusy(false);
}

// May come before or after VarnixMView1FinishWork; the second SetBusy(false) finds nothing to do.
void TForm1::VarnixMView1AllDisplayed() { SetBusy(false); }

// The list's events, given before the list's MIO exists so that it takes them over.
void TForm1::ConnectList() {
  // The two selection events come from user input and are guarded. The other three are not, so an
  // exception in them goes back to the code that raised the event.
  VarnixMView1->OnMouseDown = [this](TObject*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
    Guarded([this] { VarnixMView1MouseDown(); });
  };
  VarnixMView1->OnImageSelect = [this](TObject*, int idx) { Guarded([this, idx] { VarnixMView1ImageSelect(idx); }); };
  VarnixMView1->OnAllDisplayed = [this](TObject*) { VarnixMView1AllDisplayed(); };
  VarnixMView1->OnProgress = [this](TObject*, int per) { VarnixMView1Progress(per); };
  VarnixMView1->OnFinishWork = [this](TObject*) { VarnixMView1FinishWork(); };
}

void TForm1::VarnixMView1MouseDown() {
  const int count = VarnixMView1->MultiSelectedImagesCount();
  // Selecting more than one picture ticks Print Selected, and one or none clears it, so each mouse
  // press in the list overrides a tick the user set by hand.
  PrintSelected1->setChecked(count > 1);
  VNSetCaption(LabelSelectedCount1, QStringLiteral("Selected: ") + QString::number(count));
}

// Shows entry idx in the single view. In multi-selection the picture comes from the list and gets
// a made-up PNG name; otherwise the entry's file name, size and colour depth are shown as well,
// and the view takes the list's bitmap or loads the file.
void TForm1::VarnixMView1ImageSelect(int idx) {
  SetBusy(true);
  TDefaultCursorAtEnd restore;
  if (VarnixMView1->MultiSelecting()) {
    const int count = VarnixMView1->MultiSelectedImagesCount();
    PrintSelected1->setChecked(count > 1);
    VNSetCaption(LabelSelectedCount1, QStringLiteral("Selected: ") + QString::number(count));
    // The bitmap may be null. ReleaseBitmap is paired with a successful GetTVNBitmap and comes
    // after Assign, while the bitmap is still held.
    if (TVNBitmap* b = VarnixMView1->GetTVNBitmap(idx, false)) {
      VarnixView1->VNBitmap()->Assign(b);
      VarnixMView1->ReleaseBitmap(idx, true);
    }
    VarnixView1->Update();
    // Names count from 1, so idx 4 becomes Untitled5.png on the desktop. The list entry and the
    // view get the same name and type, to keep the two in step.
    const std::string name = DesktopFolder() + "Untitled" + std::to_string(idx + 1) + ".png";
    if (TIOParams* p = VarnixMView1->MIO()->Params(idx)) {
      p->SetFilename(name);
      p->SetFileType(ioPNG);
    }
    VarnixView1->IO()->Params().SetFilename(name);
    VarnixView1->IO()->Params().SetFileType(ioPNG);
    AFilename = name;
    return;
  }
  const std::string name = VarnixMView1->ImageFileName(idx);
  // An entry without an existing file blanks the view; AFilename and the caption keep their former
  // values.
  if (!FileExists(name)) {
    VarnixView1->Blank();
    return;
  }
  AFilename = name;
  SetFormCaption("VarnixMIO PrintImagesToFile- " + name);
  // The parameters are those of a load: a click may come before the entry's background load.
  if (!VarnixMView1->HasImage(idx)) VarnixMView1->ObtainImageNow(idx, false, false);
  TIOParams* p = VarnixMView1->MIO()->Params(idx);
  if (!p) return;
  // Bits per pixel over all samples: 8 bits x 3 samples read RGB24-bit, 8 x 4 read RGBA32-bit.
  const int bits = p->BitsPerSample() * p->SamplesPerPixel();
  const std::string depth = (bits == 32 ? "RGBA" : "RGB") + std::to_string(bits) + "-bit";
  // With vntNormal, which BuildControls sets, the size comes from the entry's parameters; with
  // other store types the list is asked for the original size.
  const bool normal = VarnixMView1->StoreType() == vntNormal;
  const int w = normal ? p->Width() : VarnixMView1->ImageOriginalWidth(idx);
  const int h = normal ? p->Height() : VarnixMView1->ImageOriginalHeight(idx);
  const std::string size = std::to_string(w) + " pixels x " + std::to_string(h) + " pixels";
  const std::string sep = "\n\r";
  VarnixMView1->SetHint(name + sep + "Frame: " + std::to_string(idx + 1) + sep + size + sep + depth);
  if (p->FileType() == ioICO || p->FileType() == ioGIF || p->FileType() == ioTIFF) p->SetImageIndex(idx);
  // Other store types need the file read again for the view, while vntNormal can show the list's
  // own bitmap without touching the disk.
  if (!normal) {
    VarnixView1->IO()->LoadFromFile(AFilename, true);
  } else {
    VarnixView1->IO()->Params().SetImageIndex(idx);
    if (TVNBitmap* b = VarnixMView1->GetTVNBitmap(idx, false)) {
      VarnixView1->VNBitmap()->Assign(b);
      VarnixView1->Update();
      VarnixMView1->ReleaseBitmap(idx, true);
    } else {
      VarnixView1->Update();
    }
    VarnixView1->IO()->Params().Assign(*p);
  }
}

void TForm1::ClearLists() {
  VarnixMView1->Clear();
  VarnixView1->Clear();
}

// Loads the folder and leaves the window showing its first picture. SupportedOnly goes in twice,
// once negated, so the two answers of Fill1Click give opposite settings for both arguments.
void TForm1::FillList(bool SupportedOnly) {
  VarnixMView1->FillFromDirectory(AFolder, -1, !SupportedOnly, "", SupportedOnly, "", false, true, vndtNone, vndtNone,
                                  vndtFilename, false, false, "");
  SetBusy(true);  // until the list reports that everything is displayed, or work finished
  // Entry 0 is selected just long enough to show it; selecting -1 at the end leaves the list with
  // no current entry.
  VarnixMView1->SetSelectedImage(0);
  AFilename = VarnixMView1->ImageFileName(0);
  VarnixView1->IO()->LoadFromFile(AFilename, true);
  // Loading is not an edit, so the fresh picture is marked as unmodified.
  VarnixView1->Bitmap()->SetModified(false);
  VarnixMView1->SetSelectedImage(-1);
  VNSetCaption(LabelImages1, QStringLiteral("Images: ") + QString::number(VarnixMView1->ImageCount()));
}

int TForm1::ListImageCount() const { return VarnixMView1->ImageCount(); }

int TForm1::ListMultiSelectedCount() const { return VarnixMView1->MultiSelectedImagesCount(); }

// The contact sheets: the screen's size in device pixels as page size, the layout constants, JPEG
// quality 80, captions and shadows on a white page, every page.
void TForm1::PrintSheets() {
  // Page size to use when there is no screen to ask.
  int width = 1920, height = 1080;
  if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
    // Qt reports geometry in device-independent pixels: 1536 x 864 at a ratio of 1.25 gives a page
    // of 1920 x 1080.
    width = int(Round(s->geometry().width() * s->devicePixelRatio()));
    height = int(Round(s->geometry().height() * s->devicePixelRatio()));
  }
  TVNSheetFileArgs args;
  args.sFilename = AThumbnailFilename;
  args.iJpegQuality = 80;
  args.iImageWidth = width;
  args.iImageHeight = height;
  // 4 columns by 4 rows make 16 cells a page, so 20 pictures take two pages.
  args.iColumns = kSheetColumns;
  args.iRows = kSheetRows;
  args.iHorzSpace = kSheetHorzSpace;
  args.iVertSpace = kSheetVertSpace;
  args.bPrintSelectedOnly = PrintSelected1->isChecked();
  args.iHorzMargin = kSheetHorzMargin;
  args.iVertMargin = kSheetVertMargin;
  args.CellBorder = false;
  args.ShowText = true;
  args.DropShadow = true;
  args.BackgroundColor = clWhite;
  args.BorderColor = clBlack;
  args.Heading = "";
  args.HeadingHeight = 5;
  args.HeadingColor = clBlack;
  args.iPageNo = -1;
  args.ImageBorder = false;
  args.PrepareAhead = true;  // the list holds every picture whole
  PrintImagesToFile(*VarnixMView1->MIO(), args);
}

void TForm1::PassAbortToWork(bool Abort) { VarnixMView1->MIO()->SetAborting(Abort); }

std::string TForm1::SaveFilter() const { return VNDialogFilter(true); }

}  // namespace varnix
