// The window's controls: names, parents, places, sizes, captions, colours, font and anchors.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>

#include "GuiTestUtil.h"

namespace varnix::test {
namespace {

class WindowLayout : public ::testing::Test {
 protected:
  // A fresh form is built for each test, so sizes and splitter positions changed by one test do
  // not reach the next. The geometry checks need the window exposed, and a fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    App();
    form = std::make_unique<TProbeForm>(&dialogs);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }
  // Looks up a descendant by object name and returns null when there is none. The form itself is
  // not found this way, because findChild searches children only.
  QWidget* Find(const char* Name) { return form->findChild<QWidget*>(QString::fromUtf8(Name)); }

  // Declared before the form, which is given its address: members are destroyed in reverse order,
  // so the dialogs outlive the form.
  TVNScriptedDialogs dialogs;
  std::unique_ptr<TProbeForm> form;
};

TEST_F(WindowLayout, WindowCaptionClientSizeAndFont) {
  EXPECT_EQ(form->windowTitle(), QStringLiteral("VarnixMIO PrintImagesToFile With ProcessMessages"));
  EXPECT_EQ(form->size(), QSize(771, 463));
  EXPECT_EQ(form->font().family(), QStringLiteral("Tahoma"));
  EXPECT_EQ(form->font().pixelSize(), 11);
  EXPECT_EQ(form->palette().color(QPalette::Window), QColor(0xF0, 0xF0, 0xF0));
  EXPECT_FALSE(form->PrintSelected1->isChecked());
}

// The window system appends an application display name, when one is set, to the title of every
// window and dialog ("... — name"). None is set: the display name follows the application name,
// which the window system never appends, so each title reads exactly as given.
TEST_F(WindowLayout, NoDisplayNameIsAppendedToTitles) {
  // The application name is shared by the whole process, so it is saved here and put back before
  // the last check.
  const QString saved = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QStringLiteral("varnix-title-probe"));
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("varnix-title-probe"));
  QCoreApplication::setApplicationName(saved);
  EXPECT_EQ(form->windowTitle(), QStringLiteral("VarnixMIO PrintImagesToFile With ProcessMessages"));
}

// The toolkit's dialogs carry the titles they are given.
TEST_F(WindowLayout, DialogsShowTheirOwnTitles) {
  TVNQtDialogs qt;
  struct Case {
    QString title;
    std::function<void()> run;
  };
  // SelectDirectory takes the folder by reference as its starting point, so it needs a variable
  // that lives as long as the cases.
  std::string folder = "/";
  const Case cases[] = {
      {QStringLiteral("Warning"), [&] { qt.MessageBox("The folder x does not exist.", "Warning", vnmiWarning, vnmbOK); }},
      {QStringLiteral("Add Supported Images Only"),
       [&] { qt.MessageBox("Add supported image types only?", "Add Supported Images Only", vnmiQuestion, vnmbYesNoCancel); }},
      {QStringLiteral("Select Folder"), [&] { qt.SelectDirectory("Select Folder", "Desktop", folder); }},
      {QStringLiteral("Varnix Sheets"), [&] { qt.ShowException("Bitmap is unavailable"); }},
  };
  for (const Case& c : cases) {
    QString seen;
    // Reads the title of the dialog once it is up, then dismisses it.
    std::function<void()> probe = [&] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w) {
        // No dialog is up yet, so the probe schedules itself again in 10 ms instead of waiting in
        // a loop, which would keep the dialog from opening.
        QTimer::singleShot(10, probe);
        return;
      }
      seen = w->windowTitle();
      // Closing the dialog ends its modal loop, which lets c.run() return.
      w->close();
    };
    // The probe must be queued before c.run(), which blocks until the dialog is closed. The timer
    // then fires inside the dialog's own event loop.
    QTimer::singleShot(0, probe);
    c.run();
    EXPECT_EQ(seen, c.title);
  }
}

// Every control with its parent and its place in the parent; -1 marks sizes left to the text.
struct TControlRow {
  const char* Name;
  const char* Parent;
  // X and Y count from the parent's top left corner, not the window's.
  int X, Y, W, H;
  const char* Caption;  // null when the control shows none
};

// The numbers tile the 771 x 463 client area: 160 + 5 + 606 = 771 across, and 32 + 4 + 391 + 4 +
// 32 = 463 down. Changing one strip or the list width therefore means changing its neighbours'
// rows too.
TEST_F(WindowLayout, ControlsSitWhereTheTableSays) {
  const TControlRow rows[] = {
      {"Panel1", "Form1", 0, 0, 771, 32, nullptr},
      {"Folder1", "Panel1", 4, 4, 75, 25, "Folder"},
      {"Fill1", "Panel1", 85, 4, 75, 25, "Fill"},
      {"PrintToFile1", "Panel1", 166, 4, 75, 25, "PrintToFile"},
      {"Abort1", "Panel1", 247, 4, 75, 25, "Abort"},
      {"PrintSelected1", "Panel1", 338, 8, 97, 17, "Print Selected"},
      {"LabelSelectedCount1", "Panel1", 444, 11, -1, -1, "Selected:"},
      {"Close1", "Panel1", 690, 4, 75, 25, "Close"},
      {"Panel3", "Form1", 0, 32, 771, 4, nullptr},
      // The left list, the splitter and the view share what the four strips leave: 36..427.
      {"VarnixMView1", "Form1", 0, 36, 160, 391, nullptr},
      {"Splitter1", "Form1", 160, 36, 5, 391, nullptr},
      {"VarnixView1", "Form1", 165, 36, 606, 391, nullptr},
      {"Panel4", "Form1", 0, 427, 771, 4, nullptr},
      {"Panel2", "Form1", 0, 431, 771, 32, nullptr},
      {"ProgressBar1", "Panel2", 10, 8, 150, 17, nullptr},
      {"LabelImages1", "Panel2", 200, 8, -1, -1, "Images:"},
      {"LabelStatus1", "Panel2", 332, 8, -1, -1, "Status:"},
      {"Close2", "Panel2", 690, 4, 75, 25, "Close"},
  };
  for (const TControlRow& r : rows) {
    SCOPED_TRACE(r.Name);
    QWidget* w = Find(r.Name);
    // Fatal on purpose, as the checks below dereference the widget and its parent.
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->parentWidget(), nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), QString::fromUtf8(r.Parent));
    EXPECT_EQ(w->pos(), QPoint(r.X, r.Y));
    // Labels carry -1 because their size depends on the font's text metrics, so only their
    // position is compared.
    if (r.W >= 0) {
      EXPECT_EQ(w->size(), QSize(r.W, r.H));
    }
    if (r.Caption) {
      // QCheckBox derives from QAbstractButton as QPushButton does, so this one cast covers Print
      // Selected as well as the push buttons.
      if (auto* b = qobject_cast<QAbstractButton*>(w))
        EXPECT_EQ(b->text(), QString::fromUtf8(r.Caption));
      else if (auto* l = qobject_cast<QLabel*>(w))
        EXPECT_EQ(l->text(), QString::fromUtf8(r.Caption));
      else
        ADD_FAILURE() << "control with a caption is neither a button nor a label";
    }
  }
}

// Stands in for the exact sizes the table leaves out: a label narrower than its text's advance
// would cut the caption.
TEST_F(WindowLayout, LabelsAreWideEnoughForTheirText) {
  for (QLabel* l : {form->LabelSelectedCount1, form->LabelImages1, form->LabelStatus1}) {
    SCOPED_TRACE(l->objectName().toStdString());
    EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text()));
  }
}

TEST_F(WindowLayout, SeparatorStripsAndSplitterAreMaroon) {
  const QColor maroon(0x80, 0, 0);
  for (const char* name : {"Panel3", "Panel4", "Splitter1"}) {
    SCOPED_TRACE(name);
    QWidget* w = Find(name);
    ASSERT_NE(w, nullptr);
    // A child widget paints its palette's Window colour only when it fills its background, so the
    // colour check alone would not show that the strip is visibly maroon.
    EXPECT_TRUE(w->autoFillBackground());
    EXPECT_EQ(w->palette().color(QPalette::Window), maroon);
  }
  EXPECT_EQ(Find("Panel1")->palette().color(QPalette::Window), QColor(0xF0, 0xF0, 0xF0));
}

TEST_F(WindowLayout, ProgressBarStartsAtZeroOfHundred) {
  EXPECT_EQ(form->ProgressBar1->Min(), 0);
  EXPECT_EQ(form->ProgressBar1->Max(), 100);
  EXPECT_EQ(form->ProgressBar1->Position(), 0);
}

// Close1 and Close2 start at x 690 in a 771 wide window, which is 81 from the right edge, so at
// 900 they belong at 819. The list takes the extra height, 500 - 72 = 428, and the bottom panel
// starts at 500 - 32 = 468.
TEST_F(WindowLayout, CloseButtonsFollowTheRightEdge) {
  form->resize(900, 500);
  // Lets pending resize and layout events run before positions are read.
  QApplication::processEvents();
  EXPECT_EQ(form->Close1->pos(), QPoint(900 - 81, 4));
  EXPECT_EQ(form->Close2->pos(), QPoint(900 - 81, 4));
  EXPECT_EQ(form->Folder1->pos(), QPoint(4, 4));
  EXPECT_EQ(form->VarnixMView1->geometry(), QRect(0, 36, 160, 500 - 72));
  EXPECT_EQ(form->Panel2->geometry(), QRect(0, 468, 900, 32));
}

TEST_F(WindowLayout, DraggingTheSplitterResizesTheListWithinLimits) {
  QWidget* bar = form->findChild<QWidget*>(QStringLiteral("Splitter1"));
  ASSERT_NE(bar, nullptr);
  // Mouse points are relative to the bar. Pressing at x 2 and moving to x 42 drags it by 40, so
  // the list grows from 160 to 200 and the view starts after the 5 pixel bar, at 205.
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(2, 100));
  QTest::mouseMove(bar, QPoint(42, 100));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(42, 100));
  QApplication::processEvents();
  EXPECT_EQ(form->VarnixMView1->width(), 200);
  EXPECT_EQ(bar->x(), 200);
  EXPECT_EQ(form->VarnixView1->x(), 205);

  // Far to the left stops at 30 pixels, far to the right leaves 30 for the view.
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(2, 100));
  QTest::mouseMove(bar, QPoint(-1000, 100));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(-1000, 100));
  QApplication::processEvents();
  EXPECT_EQ(form->VarnixMView1->width(), 30);
  // The bar now stands at x 30, and this press is again relative to it, so no position has to be
  // worked out from the previous drag.
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(2, 100));
  QTest::mouseMove(bar, QPoint(5000, 100));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(5000, 100));
  QApplication::processEvents();
  // The window width less the bar and the view's minimum: 771 - 5 - 30 = 736.
  EXPECT_EQ(form->VarnixMView1->width(), 771 - 5 - 30);
}

}  // namespace
}  // namespace varnix::test
