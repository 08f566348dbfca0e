// varnix-sheets: the contact-sheet window.
#include <QApplication>

#include "app/Unit1.h"
#include "image/VNSettings.h"
#include "io/VNFormats.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  varnix::VNSetupApplication();
  // The settings and the format table exist before the window and live until the program ends.
  varnix::VNGlobalSettings();
  varnix::VNInitFileFormats();
  varnix::TForm1 form;
  form.show();
  return app.exec();
}
