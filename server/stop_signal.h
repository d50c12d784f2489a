// stop_signal.h: the operating system's requests to stop the server.
//
// install() turns the system's stop requests into a flag that the serving
// loop polls between waits: SIGINT and SIGTERM on posix; Ctrl-C, Ctrl-Break
// and the console's close, log-off and shut-down events on Windows. A second
// request while the first is being handled gets the system's default
// behaviour, so a stuck server can still be ended with a second Ctrl-C.
// Which file implements it is chosen by CMake (stop_signal_posix.cpp,
// stop_signal_win32.cpp).
//
// The server asks itself to stop through request() (its window was closed).
//
// Threads: install() and cleanup_done() are called from the main thread;
// requested() and request() from any thread. The handlers run in signal context (posix) or
// on a thread of the system's (Windows) and touch only lock-free atomics and,
// on Windows, one event.

#ifndef QVX_SERVER_STOP_SIGNAL_H_
#define QVX_SERVER_STOP_SIGNAL_H_

namespace stop_signal {

// Installs the handlers once; false when the system refused them.
bool install();

// The name of the request that arrived ("SIGINT", "Ctrl-C", ...), or null
// while none has.
const char* requested();

// Asks for a stop as the system's requests do; `reason` is a string
// literal that requested() then returns, unless a system request came first.
void request(const char* reason);

// Tells a handler that waits for the server to finish (Windows ends a
// process as soon as its close-event handler returns) that cleanup is done.
void cleanup_done();

}  // namespace stop_signal

#endif  // QVX_SERVER_STOP_SIGNAL_H_
