// render_server.h: the serving loop of the render server program.
//
// serve() creates the queue, announces readiness, then receives and applies
// messages until a stop request (stop_signal.h) or the render limit of the
// options, and returns the program's exit status. It owns everything it
// opens (queue endpoint, trace file, pid file) and releases it before it
// returns. Logging goes to standard error, one line per event; the one
// readiness line goes to standard output.
//
// Threads: runs on the calling thread; the queue endpoint is used by it
// alone, as the queue's one receiver.

#ifndef QVX_SERVER_RENDER_SERVER_H_
#define QVX_SERVER_RENDER_SERVER_H_

#include "server/server_options.h"

int serve(const ServerOptions& options);

#endif  // QVX_SERVER_RENDER_SERVER_H_
