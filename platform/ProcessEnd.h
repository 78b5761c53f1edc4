#pragma once

// Ends the process with the given status once main has destroyed everything it owns: the window,
// the application object, the locks and temporary folders.
//
// On Windows the C runtime's exit handlers are skipped. One of them deletes the key winpthreads
// keeps for thread_local destructors, and waits until no thread holds its key table; under Wine,
// after many short-lived download threads, a thread sometimes ends without giving its hold back,
// and the wait never ends: a process without a window would linger, keeping the program's own
// file in use. Nothing those handlers release outlives the process anyway. Elsewhere the process
// ends as a return from main would.
[[noreturn]] void endProcess(int status);
