// Creates the test program's QApplication before the first test and deletes it after the last.
#include <gtest/gtest.h>

#include "GuiTestUtil.h"

namespace varnix::test {
namespace {

class TQtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { App(); }
  void TearDown() override {
    SetBusy(false);
    delete AppInstance();
    AppInstance() = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const gQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace
}  // namespace varnix::test
