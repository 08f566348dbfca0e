#pragma once
// The window's message boxes, folder chooser and save dialog behind one small interface, so that
// the same handlers run with Qt's dialogs on screen and with scripted answers in the tests.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace varnix {

enum TVNMsgIcon : uint8_t { vnmiWarning, vnmiQuestion, vnmiError, vnmiInformation };
enum TVNMsgButtons : uint8_t { vnmbOK, vnmbYesNoCancel };
enum TVNMsgResult : uint8_t { vnmrOK, vnmrYes, vnmrNo, vnmrCancel };

// What a save-picture dialog is set up with. Filter uses the "description|patterns|..." form
// (patterns separated by ';').
struct TVNSaveDialogOptions {
  std::string Title;
  std::string Filter;
  std::string DefaultExt;
  bool OverwritePrompt = true;
  bool HideReadOnly = true;
  bool EnableSizing = true;
};

class TVNDialogs {
 public:
  virtual ~TVNDialogs() = default;
  // An owner-less message box; answers the button pressed (closing the box answers Cancel, or OK
  // for a box with only OK).
  virtual TVNMsgResult MessageBox(const std::string& Text, const std::string& Title, TVNMsgIcon Icon,
                                  TVNMsgButtons Buttons) = 0;
  // The system folder chooser. Directory holds the initial folder and receives the chosen one;
  // answers false (and leaves Directory alone) when the user cancels.
  virtual bool SelectDirectory(const std::string& Caption, const std::string& Root,
                               std::string& Directory) = 0;
  // The save-picture dialog. FileName holds the preset name and receives the chosen path.
  virtual bool SavePicture(const TVNSaveDialogOptions& Options, std::string& FileName) = 0;
  // The default error report for an exception that ended a handler.
  virtual void ShowException(const std::string& Message) = 0;
};

// Qt's dialogs, all without an owner window.
class TVNQtDialogs : public TVNDialogs {
 public:
  TVNMsgResult MessageBox(const std::string& Text, const std::string& Title, TVNMsgIcon Icon,
                          TVNMsgButtons Buttons) override;
  bool SelectDirectory(const std::string& Caption, const std::string& Root,
                       std::string& Directory) override;
  bool SavePicture(const TVNSaveDialogOptions& Options, std::string& FileName) override;
  void ShowException(const std::string& Message) override;
};

// Converts a "description|patterns|..." filter into Qt's "description (p1 p2);;..." form.
std::string VNQtFilter(const std::string& Filter);

// Dialogs answered from a script, recording every call. An answer of the wrong kind, or a call
// with no answer left, is recorded as unexpected and answered Cancel.
class TVNScriptedDialogs : public TVNDialogs {
 public:
  enum TKind : uint8_t { kMessage, kFolder, kSave, kException };
  struct TCall {
    TKind Kind = kMessage;
    std::string Text;       // message text, chooser caption, save title, exception message
    std::string Title;      // message title, chooser root
    TVNMsgIcon Icon = vnmiInformation;
    TVNMsgButtons Buttons = vnmbOK;
    std::string Value;      // initial folder or preset file name
    TVNSaveDialogOptions Save;
    bool Unexpected = false;
  };

  void AnswerMessage(TVNMsgResult Result) { fAnswers.push_back({kMessage, Result, true, {}}); }
  void AnswerFolder(const std::string& Folder) { fAnswers.push_back({kFolder, vnmrOK, true, Folder}); }
  void CancelFolder() { fAnswers.push_back({kFolder, vnmrCancel, false, {}}); }
  void AnswerSave(const std::string& FileName) { fAnswers.push_back({kSave, vnmrOK, true, FileName}); }
  void CancelSave() { fAnswers.push_back({kSave, vnmrCancel, false, {}}); }

  const std::vector<TCall>& Calls() const { return fCalls; }
  size_t PendingAnswers() const { return fAnswers.size(); }
  bool AnyUnexpected() const;
  void ClearCalls() { fCalls.clear(); }

  TVNMsgResult MessageBox(const std::string& Text, const std::string& Title, TVNMsgIcon Icon,
                          TVNMsgButtons Buttons) override;
  bool SelectDirectory(const std::string& Caption, const std::string& Root,
                       std::string& Directory) override;
  bool SavePicture(const TVNSaveDialogOptions& Options, std::string& FileName) override;
  void ShowException(const std::string& Message) override;

 private:
  struct TAnswer {
    TKind Kind;
    TVNMsgResult Result;
    bool Accept;
    std::string Value;
  };
  // Records the call and takes the next answer when it is of the call's kind; false marks the
  // call unexpected.
  bool Record(TCall Call, TAnswer& Answer);

  std::deque<TAnswer> fAnswers;
  std::vector<TCall> fCalls;
};

}  // namespace varnix
