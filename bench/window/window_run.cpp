// varnix-window-run FOLDER OUTPUT [PAGE_WIDTH PAGE_HEIGHT]: the window's own path as a user meets
// it, for timing from outside: a window on the current platform (offscreen in the benchmark), Fill
// of FOLDER with supported images only, then PrintToFile to OUTPUT, through the window's handlers.
// The page size is the screen's; the offscreen platform's screen is sized by QT_QPA_PLATFORM.
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/Unit1.h"
#include "app/VNControls.h"
#include "app/VNDialogs.h"
#include "image/VNSettings.h"
#include "io/VNFormats.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: varnix-window-run FOLDER OUTPUT\n", stderr);
    return 2;
  }
  QApplication app(argc, argv);
  varnix::VNSetupApplication();
  varnix::VNGlobalSettings();
  varnix::VNInitFileFormats();
  varnix::TVNScriptedDialogs dialogs;
  int rc = 0;
  {
    varnix::TForm1 form(&dialogs);
    form.resize(771, 463);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
      std::fputs("the window was not shown\n", stderr);
      return 1;
    }
    using TClock = std::chrono::steady_clock;
    const auto seconds = [](TClock::time_point a, TClock::time_point b) {
      return std::chrono::duration<double>(b - a).count();
    };
    const TClock::time_point t0 = TClock::now();
    form.SetCurrentFolder(argv[1]);
    dialogs.AnswerMessage(varnix::vnmrYes);
    form.Fill1->click();
    // The fill returns once the list is set up; its pictures load in the background.
    if (!QTest::qWaitFor([] { return !varnix::IsBusy(); }, 600000) || !form.VarnixMView1->WaitForLoads(600000)) {
      std::fputs("the fill did not finish\n", stderr);
      return 1;
    }
    QCoreApplication::processEvents();
    const TClock::time_point t1 = TClock::now();
    dialogs.AnswerSave(argv[2]);
    form.PrintToFile1->click();
    std::fprintf(stderr, "fill %.2f s, print %.2f s\n", seconds(t0, t1), seconds(t1, TClock::now()));
    for (const auto& c : dialogs.Calls())
      if (c.Kind == varnix::TVNScriptedDialogs::kException) {
        std::fprintf(stderr, "error: %s\n", c.Text.c_str());
        rc = 1;
      }
    std::printf("%d images\n", form.VarnixMView1->ImageCount());
  }
  return rc;
}
