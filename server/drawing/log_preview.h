// log_preview.h: the presenter that writes each render's preview in
// characters (preview.h) into the log, as one block.
//
// Threads: the drawing thread (presenter.h).

#ifndef QVX_SERVER_DRAWING_LOG_PREVIEW_H_
#define QVX_SERVER_DRAWING_LOG_PREVIEW_H_

#include "server/drawing/presenter.h"

class LogPreview : public Presenter {
 public:
  void present(const Frame& frame, const View& view,
               Renderer* renderer) override;
};

#endif  // QVX_SERVER_DRAWING_LOG_PREVIEW_H_
