#pragma once
// Shared set-up of the window tests: one QApplication on the offscreen platform, environment
// variables set for one test, and a form whose list seams record what the window asks of them.
#include <QApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "app/VNControls.h"

namespace varnix::test {

// The one QApplication of the test program. The global environment of gui_environment.cpp
// deletes it after the last test, before exit handlers tear Qt's own statics down.
inline QApplication*& AppInstance() {
  static QApplication* app = nullptr;
  return app;
}

inline QApplication& App() {
  QApplication*& app = AppInstance();
  if (!app) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "varnix_tests_gui";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
    VNSetupApplication();
  }
  return *app;
}

// Sets (or with nullopt removes) an environment variable until the end of the scope.
class TEnvVar {
 public:
  TEnvVar(const char* Name, std::optional<std::string> Value) : fName(Name) {
    if (const char* old = std::getenv(Name)) fOld = old;
    if (Value)
      ::setenv(Name, Value->c_str(), 1);
    else
      ::unsetenv(Name);
  }
  ~TEnvVar() {
    if (fOld)
      ::setenv(fName.c_str(), fOld->c_str(), 1);
    else
      ::unsetenv(fName.c_str());
  }
  TEnvVar(const TEnvVar&) = delete;
  TEnvVar& operator=(const TEnvVar&) = delete;

 private:
  std::string fName;
  std::optional<std::string> fOld;
};

// A form whose thumbnail-list seams record their calls.
class TProbeForm : public TForm1 {
 public:
  using TForm1::TForm1;

  std::vector<std::string> Log;       // "clear", "fill:1", "fill:0", "print", "abort:0/1"
  std::function<void()> DuringWork;   // runs inside FillList and PrintSheets
  int ImageCount = 0;
  int SelectedCount = 0;
  bool ThrowInPrint = false;

 protected:
  void ClearLists() override { Log.push_back("clear"); }
  void FillList(bool SupportedOnly) override {
    Log.push_back(SupportedOnly ? "fill:1" : "fill:0");
    if (DuringWork) DuringWork();
  }
  int ListImageCount() const override { return ImageCount; }
  int ListMultiSelectedCount() const override { return SelectedCount; }
  void PrintSheets() override {
    Log.push_back("print");
    if (DuringWork) DuringWork();
    if (ThrowInPrint) throw std::runtime_error("Unable to save to /nowhere/ContactSheet.jpg");
  }
  void PassAbortToWork(bool Abort) override { Log.push_back(Abort ? "abort:1" : "abort:0"); }
};

}  // namespace varnix::test
