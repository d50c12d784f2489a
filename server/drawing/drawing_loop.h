// drawing_loop.h: the drawing side of the server. It takes each render's
// frame from the mailbox, draws it with OpenGL and hands it to the
// presenters (presenter.h): the window when one is open, the picture file
// with --image, the preview in the log unless --no-preview.
//
// The context is the window's when a window opens, a headless one
// otherwise (gl_context.h); none is made when nothing is to be drawn. When
// no context can be made, the log says so once and frames are taken and
// dropped, so that serving goes on.
//
// With a status (status_publisher.h), every frame taken is told to it once
// its presenters are done, and a frame whose picture a client asked for is
// drawn into the status's picture section; a context is then made at the
// first such frame even when no presenter needs one.
//
// Threads: runs on the calling thread (the program's main thread: window
// systems want their events there) until the mailbox is closed and empty.

#ifndef QVX_SERVER_DRAWING_DRAWING_LOOP_H_
#define QVX_SERVER_DRAWING_DRAWING_LOOP_H_

#include <cstdint>
#include <string>

#include "server/drawing/frame_mailbox.h"
#include "server/server_options.h"

class StatusPublisher;

// What the drawing did, for the program's exit status.
struct DrawingOutcome {
  // Frames taken while a picture file was asked for (--image) whose
  // picture was not written: the write failed, or nothing could draw it.
  std::uint64_t pictures_not_written = 0;
};

// `status` may be null.
DrawingOutcome run_drawing_loop(const ServerOptions& options,
                                FrameMailbox* mailbox,
                                StatusPublisher* status = nullptr);

#endif  // QVX_SERVER_DRAWING_DRAWING_LOOP_H_
