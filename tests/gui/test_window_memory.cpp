// The window's memory between runs (last folder, size, output name in its settings) and a folder
// dropped onto it, which fills the list as Folder + Fill do.
#include <gtest/gtest.h>

#include <QMimeData>
#include <QSettings>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <memory>

#include "GuiTestUtil.h"
#include "VNTestUtil.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

// What one window stores when it closes, the next one starts with; values that cannot be used
// (a folder that is gone, a size too small to work in) leave the defaults.
TEST(WindowMemory, FolderSizeAndOutputNameOutliveTheWindow) {
  App();
  TempDir dir;
  QSettings settings(QString::fromStdString(dir.file("sheets.ini")), QSettings::IniFormat);
  TVNScriptedDialogs dialogs;
  {
    TForm1 form(&dialogs);
    const std::string initial = form.CurrentFolder();
    form.UseSettings(&settings);
    EXPECT_EQ(form.LastOutputName(), "ContactSheet.jpg");
    EXPECT_EQ(form.CurrentFolder(), initial);
    form.SetCurrentFolder(dir.path().string());
    form.resize(900, 640);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    form.close();
  }
  settings.setValue("output", QStringLiteral("/tmp/mine.png"));
  {
    TForm1 form(&dialogs);
    form.UseSettings(&settings);
    EXPECT_EQ(form.CurrentFolder(), dir.path().string());
    EXPECT_EQ(form.size(), QSize(900, 640));
    EXPECT_EQ(form.LastOutputName(), "/tmp/mine.png");
  }
  settings.setValue("folder", QString::fromStdString(dir.file("gone")));
  settings.setValue("size", QSize(3, 2));
  {
    TForm1 form(&dialogs);
    const QSize designed = form.size();
    const std::string initial = form.CurrentFolder();
    form.UseSettings(&settings);
    EXPECT_EQ(form.CurrentFolder(), initial);
    EXPECT_EQ(form.size(), designed);
  }
}

// A dropped folder is asked about as Fill asks and fills the list with its pictures; a dropped
// file that is no folder changes nothing.
TEST(WindowMemory, DroppedFolderFillsTheList) {
  App();
  const std::string samples = (fs::path(VARNIX_SOURCE_DIR) / "samples").string();
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder in the source tree";
  TVNScriptedDialogs dialogs;
  TForm1 form(&dialogs);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  const auto drop = [&](const std::string& Path) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(Path))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &enter);
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &event);
    return enter.isAccepted();
  };
  EXPECT_FALSE(drop(samples + "/01_alpine_morning.jpg"));
  EXPECT_EQ(form.VarnixMView1->ImageCount(), 0);
  dialogs.AnswerMessage(vnmrYes);
  EXPECT_TRUE(drop(samples));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !IsBusy(); }, 30000));
  ASSERT_TRUE(form.VarnixMView1->WaitForLoads(30000));
  EXPECT_EQ(form.CurrentFolder(), samples + "/");
  EXPECT_EQ(form.VarnixMView1->ImageCount(), 21);
  SetBusy(false);
}

}  // namespace
}  // namespace varnix::test
