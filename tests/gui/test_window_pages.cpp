// The window's pages, pixel for pixel: Fill of a small folder and PrintToFile through the window's
// handlers, once for every picture and once for a multi-selection, written as PNG so that every
// pixel of the composed page is compared. The hashes are those of pages written by the window
// before its loading and composing were rescheduled; a change in how pictures are loaded, cached,
// shadowed or scaled that moves a single pixel fails here.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "GuiTestUtil.h"
#include "VNPixelHash.h"
#include "VNTestUtil.h"
#include "app/VNMViewWidget.h"
#include "image/VNBitmap.h"
#include "io/VNVarnixIO.h"

namespace varnix::test {
namespace {

namespace fs = std::filesystem;

std::string PageHash(const std::string& File) {
  TVNBitmap b;
  auto io = TVarnixIO::CreateFromBitmap(b);
  if (!io->LoadFromFile(File, true)) return "unreadable " + File;
  return RGBAHash(b);
}

struct TPagesCase {
  const char* Name;
  std::vector<int> Selected;         // empty: every picture
  std::vector<std::string> Hashes;   // per page written
};

class WindowPages : public ::testing::TestWithParam<TPagesCase> {};

TEST_P(WindowPages, MatchThePagesTheWindowWrote) {
  App();
  const fs::path samples = fs::path(VARNIX_SOURCE_DIR) / "samples";
  if (!fs::is_directory(samples)) GTEST_SKIP() << "no samples folder in the source tree";
  // Every sample: JPEG, PNG with alpha, BMP, portrait and landscape, and one unreadable file, drawn
  // with its failure picture; 21 pictures, so the second page is partly empty.
  TempDir pictures, out;
  for (const auto& e : fs::directory_iterator(samples)) fs::copy_file(e.path(), pictures.path() / e.path().filename());

  TVNScriptedDialogs dialogs;
  auto form = std::make_unique<TForm1>(&dialogs);
  form->resize(771, 463);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  QScreen* s = form->screen();
  ASSERT_EQ(int(s->geometry().width() * s->devicePixelRatio()), 800) << "the pages are those of an 800 x 800 screen";
  ASSERT_EQ(int(s->geometry().height() * s->devicePixelRatio()), 800);
  form->SetCurrentFolder(pictures.path().string());
  dialogs.AnswerMessage(vnmrYes);
  form->Fill1->click();
  ASSERT_TRUE(QTest::qWaitFor([] { return !IsBusy(); }, 60000));
  ASSERT_TRUE(form->VarnixMView1->WaitForLoads(60000));
  QCoreApplication::processEvents();
  ASSERT_EQ(form->VarnixMView1->ImageCount(), 21);

  const TPagesCase& c = GetParam();
  for (size_t k = 0; k < c.Selected.size(); ++k) form->VarnixMView1->UserSelect(c.Selected[k], k > 0, false);
  if (!c.Selected.empty()) ASSERT_EQ(form->VarnixMView1->MultiSelectedImagesCount(), int(c.Selected.size()));
  form->PrintSelected1->setChecked(!c.Selected.empty());
  dialogs.AnswerSave(out.file("Page.png"));
  form->PrintToFile1->click();
  for (const auto& call : dialogs.Calls()) EXPECT_NE(call.Kind, TVNScriptedDialogs::kException) << call.Text;

  for (size_t p = 0; p < c.Hashes.size(); ++p) {
    const std::string file = out.file(p == 0 ? "Page.png" : "Page_" + std::to_string(p + 1) + ".png");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(PageHash(file), c.Hashes[p]) << "page " << p + 1;
  }
  EXPECT_FALSE(fs::exists(out.file("Page_" + std::to_string(c.Hashes.size() + 1) + ".png")));
  form.reset();
  SetBusy(false);
}

INSTANTIATE_TEST_SUITE_P(
    Folder, WindowPages,
    ::testing::Values(TPagesCase{"Every",
                                 {},
                                 {"52cdb85ceca45a4e68be40027b41d6d32fad404cf49f11540a2c8955990933f1",
                                  "cd72864bf105979facfd11fdffefaa81c60fb23f7adc609a094d4a77503269e5"}},
                      TPagesCase{"Selected", {20, 2, 4, 11, 15},
                                 {"00fd34f34e61f935aa74f8ceaf0b4e8446e5519e92de9033c272b3c2a3a41747"}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace varnix::test
