#pragma once
// Temporary files that must not outlive the process, and the programs' handling of the signals a
// user sends to stop them.
//
// A writer that makes a temporary sibling tracks it for as long as the sibling exists; a signal
// that ends the process removes every tracked file first (the removal is async-signal-safe).
#include <string>

namespace varnix {

// Tracks Path; answers a slot for VNUntrackTempFile, or -1 when the table is full (the file is
// then only removed by its writer).
int VNTrackTempFile(const std::string& Path);
void VNUntrackTempFile(int Slot);
// Removes every tracked file. Safe inside a signal handler.
void VNRemoveTrackedTempFiles();

// For the programs: the first SIGINT or SIGTERM asks the work to stop (VNStopSignal answers it
// from then on), so that the page in progress is finished; a second one removes the tracked files
// and ends the process by that signal. SIGXFSZ is ignored, so that a file-size limit is an EFBIG
// write error like any other instead of a kill. SIGPIPE is left as it is.
void VNInstallStopSignals();
// 0, or the signal that asked the work to stop.
int VNStopSignal();
// The exit status of a program stopped by Signal: 128 + Signal, as shells report it.
inline int VNStopExitStatus(int Signal) { return 128 + Signal; }

}  // namespace varnix
