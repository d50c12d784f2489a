// render_server.cpp: queue creation, the serving loop and shutdown.
//
// Sections:
//   1. Log, trace file and pid file
//   2. The serving loop
//   3. serve(): the serving thread and the drawing loop
//
// The queue is served on a thread of its own; the program's main thread
// draws (drawing_loop.h). A render hands a snapshot of the scene over
// through the frame mailbox, so that serving never waits for drawing, but
// for a numbered --image, where it waits until the frame before was taken
// (frame_mailbox.h); the snapshot shares the scene's objects, so a render
// copies no points.

#include "server/render_server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "server/pictures/atomic_file.h"
#include "server/intake/command_decoder.h"
#include "server/intake/command_report.h"
#include "server/drawing/drawing_loop.h"
#include "server/drawing/frame_mailbox.h"
#include "server/end_with_thread.h"
#include "server/scene/scene.h"
#include "server/server_log.h"
#include "server/status/status_publisher.h"
#include "server/stop_signal.h"
#include "xqueue/xqueue.h"

namespace {

// How long one wait for a message lasts: the bound on how late a stop
// request is noticed.
constexpr std::uint32_t kWaitSliceMs = 200;
// The bound on one receive's wait for the write mutex. A sender holds it
// for one copy of at most a few kilobytes, so a second means trouble.
constexpr std::uint32_t kReceiveLockTimeoutMs = 1000;
// Enough for every command's record; a larger message grows the buffer.
constexpr std::uint32_t kInitialBufferBytes = 4096;
// The serving thread's lines are written in batches of at most this many
// bytes and this many milliseconds: one write per batch instead of one per
// message, which was the larger part of the cost of applying a point
// record (docs/performance.md, "The render server at the size of real
// data").
constexpr std::size_t kLogBatchBytes = 64 * 1024;
constexpr std::uint64_t kLogBatchMs = 20;
// Receives in a row that may fail to get the write mutex before the loop
// goes back to waiting: the first failure after a sender died is the one
// that repaired the queue, and the next attempt normally succeeds.
constexpr int kLockRetries = 3;

// ---------------------------------------------------------------------------
// 1. Log, trace file and pid file

void log(const std::string& line) { server_log(line); }

const char* result_name(XQueueResult result) {
  switch (result) {
    case XQueueResult::Ok: return "Ok";
    case XQueueResult::NotOpen: return "NotOpen";
    case XQueueResult::ObjectError: return "ObjectError";
    case XQueueResult::NoFreeBlock: return "NoFreeBlock";
    case XQueueResult::Empty: return "Empty";
    case XQueueResult::BufferTooSmall: return "BufferTooSmall";
    case XQueueResult::WaitFailed: return "WaitFailed";
    case XQueueResult::BadArgument: return "BadArgument";
    case XQueueResult::OpenFailed: return "OpenFailed";
    case XQueueResult::CreateFailed: return "CreateFailed";
    case XQueueResult::NoServer: return "NoServer";
    case XQueueResult::Cancelled: return "Cancelled";
    case XQueueResult::ServerRestarted: return "ServerRestarted";
    case XQueueResult::NoStatus: return "NoStatus";
  }
  return "unknown";
}

// The C library's words for an errno.
std::string system_reason(int error) {
  return error != 0 ? std::strerror(error) : "no reason given";
}

std::string describe(XQueueResult result) {
  return "result " + std::to_string(to_int(result)) + " (" +
         result_name(result) + ")";
}

// What kept the queue from us, for the log line of a refused create.
std::string why_refused(const XQueue::CreateRefusal& refusal) {
  switch (refusal.why) {
    case XQueue::Refusal::kServed:
      return "; it is served by " + platform::describe_thread(refusal.thread);
    case XQueue::Refusal::kLifeHeld:
      return "; its server-life mutex is held by " +
             (refusal.thread != 0 ? platform::describe_thread(refusal.thread)
                                  : std::string("another process")) +
             ", which does not serve it";
    case XQueue::Refusal::kNoSection:
      return "; its shared memory cannot be made at this size (a client may still hold a "
             "smaller one)";
    case XQueue::Refusal::kAttached:
    case XQueue::Refusal::kNone:
      break;
  }
  return "";
}

// The trace: one line per message received, written through at once so
// that a reader sees every message as soon as it has been handled.
class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Binary mode: lines end in "\n" on every system, as readers expect.
  // Returns "" or why the file cannot be opened.
  std::string open(const std::string& path) {
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    return file_ != nullptr ? "" : system_reason(errno);
  }

  bool is_open() const { return file_ != nullptr; }

  void write(const std::string& line) {
    if (file_ == nullptr) return;
    const std::string out = line + "\n";
    errno = 0;
    const bool ok = std::fwrite(out.data(), 1, out.size(), file_) ==
                        out.size() &&
                    std::fflush(file_) == 0;
    if (!ok && !failed_) {
      failed_ = true;
      log("cannot write the trace file any more (" + system_reason(errno) +
          "); serving goes on without");
    }
  }

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = false;
};

// The process id, for whoever has to stop a server that a client started.
// It is written atomically (atomic_file.h), so a reader never sees half a
// number, and removed on a clean stop.
class PidFile {
 public:
  PidFile() = default;
  ~PidFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Returns "" or what failed.
  std::string write(const std::string& path) {
    const std::string text =
        std::to_string(platform::current_process_id()) + "\n";
    std::string failure = write_file_atomically(path, text.data(), text.size());
    if (failure.empty()) path_ = path;
    return failure;
  }

 private:
  std::string path_;  // set once written: the file to remove
};

// The serving thread's log lines, held back briefly and written in one go:
// at most kLogBatchBytes or kLogBatchMs late, and whenever the loop stops
// to wait, hands a render over or reports trouble, so that a render's line
// comes before its drawing's and an idle server's log is complete.
class LogBatch {
 public:
  ~LogBatch() { flush(); }
  LogBatch() = default;
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void add(std::string line) {
    const std::uint64_t now = platform::monotonic_ms();
    if (lines_.empty()) first_ms_ = now;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
    if (bytes_ >= kLogBatchBytes || now - first_ms_ >= kLogBatchMs) flush();
  }

  void flush() {
    if (lines_.empty()) return;
    server_log_lines(lines_);
    lines_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
  std::uint64_t first_ms_ = 0;
};

// ---------------------------------------------------------------------------
// 2. The serving loop

class ServingLoop {
 public:
  ServingLoop(XQueue* queue, TraceFile* trace, FrameMailbox* mailbox,
              StatusPublisher* status, const ServerOptions& options)
      : queue_(queue),
        trace_(trace),
        mailbox_(mailbox),
        status_(status),
        exit_after_renders_(options.exit_after_renders),
        // The largest message the queue admits: all its blocks' payload.
        largest_message_(std::uint64_t{queue->capacity()} *
                         queue->payload_size()),
        buffer_(kInitialBufferBytes),
        end_with_(options.end_with_thread) {}

  // Serves until a stop request or the render limit; returns why it ended.
  std::string run() {
    for (;;) {
      // Ok or timed out: drain either way. Draining an empty queue costs one
      // look at the header, and it also covers a wake-up that was lost
      // because a sender died between storing and notifying.
      const std::uint64_t started = platform::monotonic_ms();
      if (queue_->wait_for_message(kWaitSliceMs) != XQueueResult::Ok) {
        // A time-out or a failed wait look alike; a wait that fails at once
        // must not turn the loop into a busy one.
        const std::uint64_t waited = platform::monotonic_ms() - started;
        if (waited < kWaitSliceMs / 2 && stop_signal::requested() == nullptr) {
          platform::sleep_ms(kWaitSliceMs - static_cast<std::uint32_t>(waited));
        }
      }
      end_with_.poll();
      drain();
      status_->scene_counts(scene_.object_count(), scene_.point_count());
      lines_.flush();
      if (const char* request = stop_signal::requested()) return request;
      if (render_limit_reached_) {
        return "after " + std::to_string(exit_after_renders_) + " render" +
               (exit_after_renders_ == 1 ? "" : "s");
      }
    }
  }

  std::string summary() const {
    return std::to_string(received_) + " messages received, " +
           std::to_string(applied_) + " applied, " +
           std::to_string(skipped_) + " skipped; " +
           std::to_string(scene_.render_count()) + " renders; scene: " +
           std::to_string(scene_.object_count()) + " objects, " +
           std::to_string(scene_.point_count()) + " points";
  }

 private:
  // Receives until the queue reports Empty: one wake-up may stand for
  // several messages.
  void drain() {
    int lock_failures = 0;
    while (!render_limit_reached_ && stop_signal::requested() == nullptr) {
      std::uint32_t length = static_cast<std::uint32_t>(buffer_.size());
      std::uint32_t sequence = 0;
      const XQueueResult result = queue_->receive(
          buffer_.data(), &length, &sequence, nullptr, kReceiveLockTimeoutMs);
      switch (result) {
        case XQueueResult::Ok:
          lock_failures = 0;
          last_error_ = XQueueResult::Ok;
          handle(length, sequence);
          continue;
        case XQueueResult::Empty:
          return;
        case XQueueResult::BufferTooSmall:
          // The message stays queued and `length` is its whole length:
          // take it with a buffer of that size.
          if (length > buffer_.size() && length <= largest_message_) {
            buffer_.resize(length);
            continue;
          }
          report(result, "receive reported a message length of " +
                             std::to_string(length) +
                             " bytes that the queue cannot hold");
          return;
        case XQueueResult::WaitFailed:
          // The write mutex was not obtained: held too long, or abandoned
          // by a sender that died, in which case this very acquisition
          // repaired the queue. The message is still there; try again.
          report(result,
                 "receive did not get the write mutex (a client may have "
                 "died while sending); trying again");
          if (++lock_failures <= kLockRetries) continue;
          return;
        default:
          report(result, "receive failed; waiting before the next attempt");
          return;
      }
    }
  }

  void handle(std::uint32_t length, std::uint32_t sequence) {
    // Data flows one way: bytes to a typed command, the command to the
    // scene, then the report of both.
    const DecodedMessage message = decode_message(buffer_.data(), length);
    ApplyOutcome outcome;
    if (message.decoded()) outcome = scene_.apply(message.scene_command);
    ++received_;
    if (outcome.applied() && message.decoded()) {
      ++applied_;
    } else {
      ++skipped_;
    }
    if (trace_->is_open()) {
      trace_->write(trace_line(message, outcome, length, sequence));
    }
    lines_.add(log_line(message, outcome, length, sequence));
    if (message.command != Command::kRender || !message.decoded() ||
        !outcome.applied()) {
      return;
    }
    lines_.flush();
    // Posted before the limit can end the loop: the last render requested
    // is the picture the client expects to see. The snapshot shares the
    // scene's objects without copying their points (scene.h); the scene
    // here goes on changing, and copies an object only when it changes it.
    // With a numbered --image the post waits while the drawing thread is
    // behind, and so does the queue's reading: a fast client waits for room.
    const auto& render = std::get<RenderCommand>(message.scene_command);
    status_->render_received(scene_.render_count(), render, scene_.object_count(),
                             scene_.point_count());
    mailbox_->post(Frame{scene_.snapshot(), scene_.render_count(),
                         render.tagged && (render.flags & kRenderWantsPicture) != 0});
    if (exit_after_renders_ != 0 &&
        scene_.render_count() >= exit_after_renders_) {
      render_limit_reached_ = true;
    }
  }

  // Logs a receive failure once per run of the same result, so that a
  // damaged queue does not flood the log five times a second.
  void report(XQueueResult result, const std::string& what) {
    if (result == last_error_ && result != XQueueResult::WaitFailed) return;
    last_error_ = result;
    lines_.add(what + " (" + describe(result) + ")");
    lines_.flush();
  }

  XQueue* queue_;
  TraceFile* trace_;
  FrameMailbox* mailbox_;
  StatusPublisher* status_;
  const std::uint32_t exit_after_renders_;
  const std::uint64_t largest_message_;
  std::vector<unsigned char> buffer_;
  EndWithThread end_with_;
  LogBatch lines_;
  Scene scene_;
  std::uint64_t received_ = 0;
  std::uint64_t applied_ = 0;
  std::uint64_t skipped_ = 0;
  bool render_limit_reached_ = false;
  XQueueResult last_error_ = XQueueResult::Ok;
};

}  // namespace

// ---------------------------------------------------------------------------
// 3. serve()

int serve(const ServerOptions& options) {
  const std::string& name = options.queue_name;
  XQueue queue;
  TraceFile trace;
  PidFile pid_file;
  // A numbered --image draws every render: serving waits for the drawing.
  FrameMailbox mailbox(options.image && options.image->numbered()
                           ? FrameMailbox::HandOver::kEvery
                           : FrameMailbox::HandOver::kNewest);
  StatusPublisher client_status;
  std::optional<ServingLoop> loop;  // made once the queue's geometry is known

  // The queue is created, served and closed on one thread: the thread that
  // creates it holds the queue's server-life mutex, which clients probe to
  // tell a live server from a dead one, until it closes the queue.
  std::promise<XQueueResult> created_promise;
  std::future<XQueueResult> created = created_promise.get_future();
  std::promise<bool> go_promise;  // false: give the queue back unserved
  std::future<bool> go = go_promise.get_future();
  std::string reason;
  std::thread serving([&] {
    const XQueueResult result =
        queue.create(name.c_str(), options.capacity, options.block_size);
    // The server receives until the queue is empty before it waits, so
    // delivered blocks go back in batches (docs/queue-protocol.md).
    if (result == XQueueResult::Ok) queue.set_batched_release(true);
    created_promise.set_value(result);
    if (result != XQueueResult::Ok) return;
    const bool serve_it = go.get();
    if (serve_it) reason = loop->run();
    // The queue goes as soon as serving ends: a client sees no server from
    // then on, while the last picture may still be drawn.
    queue.close();
    if (serve_it) mailbox.close();
  });
  const XQueueResult result = created.get();
  if (result != XQueueResult::Ok) {
    serving.join();
    log("cannot create queue '" + name + "': " + describe(result) +
        (result == XQueueResult::CreateFailed ? why_refused(queue.create_refusal()) : ""));
    return to_int(result);
  }
  const auto give_back = [&](int status) {
    go_promise.set_value(false);
    serving.join();
    return status;
  };

  // The status goes with the queue, made as soon as the queue is ours: a
  // client that finds the queue served looks for it at once (and again
  // when it first waits). Without one the server serves as an older one.
  const std::string no_status =
      client_status.create(name, static_cast<std::uint32_t>(options.image_width),
                           static_cast<std::uint32_t>(options.image_height),
                           options.image.has_value());

  // The files are touched only now that the queue is ours: a second server
  // refused above must not truncate the trace of the one that serves, nor
  // make its picture's temporary file.
  if (options.image) {
    // A picture that can never be written is a mistake in the command line,
    // better said now than after the client has sent its scene. A numbered
    // pattern is tried with its first render's file.
    const std::string why = check_writable(options.image->for_render(1));
    if (!why.empty()) {
      log("cannot write the image file: " + why);
      return give_back(2);
    }
  }
  if (!options.trace_path.empty()) {
    const std::string why = trace.open(options.trace_path);
    if (!why.empty()) {
      log("cannot open the trace file '" + options.trace_path + "': " + why);
      return give_back(1);
    }
  }
  if (!options.pid_file.empty()) {
    const std::string why = pid_file.write(options.pid_file);
    if (!why.empty()) {
      log("cannot write the pid file: " + why);
      return give_back(1);
    }
  }

  if (!no_status.empty()) {
    log("no status for clients: " + no_status);
  } else {
    log("status for clients: generation " + std::to_string(client_status.generation()));
  }
  std::printf("QVX server ready on queue '%s'\n", name.c_str());
  std::fflush(stdout);
  log("serving queue '" + name + "': " + std::to_string(queue.capacity()) +
      " blocks of " + std::to_string(queue.block_size()) + " bytes (" +
      std::to_string(queue.payload_size()) + " of payload), process " +
      std::to_string(platform::current_process_id()));

  loop.emplace(&queue, &trace, &mailbox, &client_status, options);
  go_promise.set_value(true);
  const DrawingOutcome drawn = run_drawing_loop(options, &mailbox, &client_status);
  serving.join();
  std::string unwritten;
  if (drawn.pictures_not_written != 0) {
    unwritten = "; " + std::to_string(drawn.pictures_not_written) +
                (drawn.pictures_not_written == 1 ? " picture" : " pictures") +
                " not written";
  }
  log("stopped (" + reason + "): " + loop->summary() + unwritten);
  // A bounded run is a script's: the pictures it asked for are its result.
  return options.exit_after_renders != 0 && drawn.pictures_not_written != 0
             ? 1
             : 0;
}
