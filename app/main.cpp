// varnix-sheets: the contact-sheet window.
#include <QApplication>

#include "app/Unit1.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  varnix::VNSetupApplication();
  varnix::TForm1 form;
  form.show();
  return app.exec();
}
