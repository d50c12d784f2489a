// status_publisher.cpp: the sections made, the values kept and published.

#include "server/status/status_publisher.h"

#include <algorithm>
#include <chrono>

#include "platform/platform.h"

// Keeps the server's status in values_ and copies the whole record to the shared section after a
// change. create() comes first, since it makes the section, takes a generation and resets values_;
// the other calls then lock mutex_, alter their fields and end in publish_locked(). The picture
// has a section of its own, made at the first publish_picture(). Times are steady-clock
// nanoseconds, good for measuring intervals but not for dates.
std::uint64_t StatusPublisher::steady_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string StatusPublisher::create(const std::string& queue, std::uint32_t picture_width,
                                    std::uint32_t picture_height, bool writes_pictures) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_ = queue;
  const std::string name = status_section_name(queue);
  if (!status_.create(name.c_str(), sizeof(ServerStatus), false)) {
    return "the section '" + name + "' cannot be made";
  }
  // A section left by an earlier server keeps its size; one too small for
  // this layout (not ours) is not written.
  if (status_.view() == nullptr || status_.mapped_length() < sizeof(ServerStatus)) {
    status_.close();
    return "the section '" + name + "' exists with another size";
  }
  const std::uint32_t generation = start_status(status_.view(), platform::current_process_id());
  values_ = ServerStatus{};
  // The reset above wipes the generation too, so it is put back before the first publication
  // copies values_ out.
  values_.generation = generation;
  values_.server_process = platform::current_process_id();
  values_.picture_width = picture_width;
  values_.picture_height = picture_height;
  if (writes_pictures) values_.flags |= kStatusWritesPictures;
  publish_locked();
  return "";
}

// The caller must hold mutex_; it is not recursive, so locking it here as well would deadlock.
void StatusPublisher::publish_locked() {
  if (status_.view() == nullptr) return;
  publish_status(status_.view(), values_);
}

void StatusPublisher::set_drawing(bool draws) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Both bits are cleared first so that they are never set together. Until the first call neither
  // is set, which tells a reader that the answer is not known yet.
  values_.flags &= ~(kStatusDraws | kStatusCannotDraw);
  values_.flags |= draws ? kStatusDraws : kStatusCannotDraw;
  publish_locked();
}

void StatusPublisher::render_received(std::uint64_t render, const RenderCommand& command,
                                      std::uint64_t objects, std::uint64_t points) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_.renders_received = render;
  // Clamps rather than wraps: 4294967296 objects are published as 4294967295, not as 0.
  values_.objects = static_cast<std::uint32_t>(std::min<std::uint64_t>(objects, 0xFFFFFFFFu));
  values_.points = points;
  if (command.tagged) file_ticket(&values_, command.client, command.ticket, render);
  publish_locked();
}

void StatusPublisher::scene_counts(std::uint64_t objects, std::uint64_t points) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto clipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(objects, 0xFFFFFFFFu));
  // Skips the publication when nothing moved. The clipped count is compared because that is what
  // values_ holds; a raw count above the limit would never match.
  if (values_.objects == clipped && values_.points == points) return;
  values_.objects = clipped;
  values_.points = points;
  publish_locked();
}

void StatusPublisher::render_drawn(std::uint64_t render, bool written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The number never goes back: if render 5 is reported after render 7, it stays 7.
  values_.render_drawn = std::max(values_.render_drawn, render);
  if ((values_.flags & kStatusWritesPictures) != 0) {
    if (written) {
      values_.render_written = std::max(values_.render_written, render);
    } else {
      values_.render_unwritten = std::max(values_.render_unwritten, render);
    }
  }
  values_.drawn_at_ns = steady_ns();
  publish_locked();
}

std::string StatusPublisher::publish_picture(std::uint64_t render, const Image& image,
                                             std::uint64_t read_at_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.view() == nullptr) return "there is no status";
  const auto width = static_cast<std::uint32_t>(image.width());
  const auto height = static_cast<std::uint32_t>(image.height());
  const std::size_t bytes = picture_section_bytes(width, height);
  if (picture_.view() == nullptr) {
    const std::string name = picture_section_name(queue_, values_.generation);
    // The size is tested before the cast, which would otherwise cut it to 32 bits. The section is
    // made once, for the first picture's size, and reused by later ones.
    if (bytes > 0xFFFFFFFFu || !picture_.create(name.c_str(), static_cast<std::uint32_t>(bytes),
                                                false)) {
      picture_.close();
      return "the section '" + name + "' cannot be made";
    }
  }
  // The leading "::" selects the free function; without it the name would find this method. The
  // pixels go in before the status announces them, so a refused picture leaves the flag and the
  // render number as they were.
  if (!::publish_picture(picture_.view(), picture_.mapped_length(), width, height, render,
                         image.bytes().data())) {
    return "the picture (" + std::to_string(width) + "x" + std::to_string(height) +
           ") does not fit the picture section";
  }
  values_.flags |= kStatusHasPicture;
  values_.render_pictured = std::max(values_.render_pictured, render);
  values_.pictured_at_ns = read_at_ns;
  publish_locked();
  return "";
}
