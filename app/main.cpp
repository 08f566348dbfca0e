// varnix-sheets: the contact-sheet window.
#include <QApplication>
#include <QSettings>

#include <cstdio>
#include <cstring>

#include "app/Unit1.h"
#include "image/VNSettings.h"
#include "io/VNFormats.h"

#ifndef VARNIX_VERSION
#define VARNIX_VERSION "0.1.0"
#endif

namespace {

const char kHelp[] =
    "The Varnix contact-sheet window: fill a list from a folder of pictures, select, preview and print\n"
    "contact sheets to image files\n"
    "Usage: varnix-sheets [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Display program version information and exit\n"
    "\n"
    "Qt's own options (-platform, -style ...) are accepted as well.\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before any window system is reached, so that they work without a display.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::puts("varnix-sheets " VARNIX_VERSION);
      return 0;
    }
  }
  QApplication app(argc, argv);
  varnix::VNSetupApplication();
  // The settings and the format table exist before the window and live until the program ends.
  varnix::VNGlobalSettings();
  varnix::VNInitFileFormats();
  QSettings settings(QStringLiteral("Varnix"), QStringLiteral("varnix-sheets"));
  varnix::TForm1 form;
  form.UseSettings(&settings);
  form.show();
  return app.exec();
}
