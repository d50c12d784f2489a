// status_publisher.h: the server's side of the status and picture sections
// (scene_wire/server_status.h, docs/server-status.md): what it has
// received, drawn and written, the scene's counts, the render each
// client's tagged render became, and on request the drawn picture.
//
// The status section is made with the queue and lives while the server (or
// a client that maps it) holds it; a server that finds one left by its
// predecessor takes the next generation. The picture section is made at the
// first render that asks for its picture, sized for the server's --size.
//
// Threads: the serving thread tells of renders received and of the scene,
// the drawing thread of renders drawn and pictures; a mutex makes their
// publications one writer's, as the seqlock needs. Every call does nothing
// on a publisher whose section could not be made.

#ifndef QVX_SERVER_STATUS_STATUS_PUBLISHER_H_
#define QVX_SERVER_STATUS_STATUS_PUBLISHER_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "scene_wire/server_status.h"
#include "server/pictures/image.h"
#include "server/scene/scene_command.h"
#include "shared_section/shared_section.h"

class StatusPublisher {
 public:
  StatusPublisher() = default;
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  // Makes (or takes over) the status section of `queue`; "" or why not.
  std::string create(const std::string& queue, std::uint32_t picture_width,
                     std::uint32_t picture_height, bool writes_pictures);
  bool active() const { return status_.view() != nullptr; }
  std::uint32_t generation() const { return values_.generation; }

  // Drawing side: whether renders are drawn (a context was made) or not.
  void set_drawing(bool draws);

  // Serving side: a render applied (its number, the scene then), and the
  // scene's counts after a batch of messages.
  void render_received(std::uint64_t render, const RenderCommand& command,
                       std::uint64_t objects, std::uint64_t points);
  void scene_counts(std::uint64_t objects, std::uint64_t points);

  // Drawing side: the drawing of `render` is done; `written` says whether
  // its picture file was written (when the server writes them).
  void render_drawn(std::uint64_t render, bool written);
  // Drawing side: puts the picture of `render`, read back at `read_at_ns`
  // (steady_ns()), into the picture section (made now if need be); "" or
  // why not.
  std::string publish_picture(std::uint64_t render, const Image& image,
                              std::uint64_t read_at_ns);
  // The steady clock in nanoseconds, as the status gives its times.
  static std::uint64_t steady_ns();

 private:
  void publish_locked();

  std::mutex mutex_;
  SharedSection status_;
  SharedSection picture_;
  std::string queue_;
  ServerStatus values_{};
};

#endif  // QVX_SERVER_STATUS_STATUS_PUBLISHER_H_
