// What the program needs from the system beyond the Win32 calls it makes:
// the means to stop the worker cleanly, which the original never did.
// Both sides implement these.
#pragma once

namespace platform {

// Closes every message box that is open on behalf of a thread other than the
// GUI thread, as if its user had pressed OK, so a thread that waits in
// MessageBoxW returns. Called on the GUI thread while the worker is stopped.
void CloseMessageBoxesOfOtherThreads();

} // namespace platform
