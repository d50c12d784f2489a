// transport_xqueue.cpp: our queue as a benchmark channel.
//
// The receiving process creates the queue (server role); senders open it
// (client role) and send; the receiver waits on the server-notify event and
// receives until the queue reports Empty, as the render server does.
//
// Geometry: as the channel's configuration gives it (the render server's
// default, for instance: 1024 blocks of 512 bytes, so that a 1992-byte
// message is a chain of 5 blocks), or else one block per message
// (block_size the message plus the block header, rounded up to 128) and
// queue_depth blocks, so that the queue holds the same number of messages
// as the other transports. The minimum capacity of 64 blocks applies.

#include <string>
#include <vector>

#include "bench/bench.h"
#include "xqueue/xqueue.h"

namespace bench {
namespace {

// Long enough never to end a healthy run; short enough that a dead peer
// ends the run with an error instead of a hang.
constexpr std::uint32_t kTimeoutMs = 20000;

class XQueueChannel final : public Channel {
 public:
  bool create(const ChannelConfig& config) override {
    std::uint32_t block_size = config.max_message + kBlockHeaderBytes;
    std::uint32_t capacity =
        config.queue_depth < kMinCapacity ? kMinCapacity : config.queue_depth;
    if (config.capacity != 0) {
      capacity = config.capacity;
      block_size = config.block_size;
    }
    buffer_.resize(config.max_message);
    if (!check(queue_.create(config.name.c_str(), capacity, block_size), "create")) {
      return false;
    }
    // As the render server receives.
    queue_.set_batched_release(true);
    return true;
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    for (;;) {
      std::uint32_t got = static_cast<std::uint32_t>(buffer_.size());
      std::uint32_t sequence = 0;
      const XQueueResult r =
          queue_.receive(buffer_.data(), &got, &sequence, nullptr, kTimeoutMs);
      if (r == XQueueResult::Ok) {
        *data = buffer_.data();
        *length = got;
        return true;
      }
      if (r != XQueueResult::Empty) return check(r, "receive");
      // One set of the event may stand for several messages, and a set may
      // find us still receiving: waiting only when Empty loses nothing.
      if (!check(queue_.wait_for_message(kTimeoutMs), "wait_for_message")) {
        return false;
      }
    }
  }

  bool open(const ChannelConfig& config) override {
    return check(queue_.open(config.name.c_str()), "open");
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    return check(queue_.send(data, length, kTimeoutMs), "send");
  }

  void close() override { queue_.close(); }
  std::string error() const override { return error_; }

 private:
  bool check(XQueueResult result, const char* what) {
    if (result == XQueueResult::Ok) return true;
    error_ = std::string(what) + " returned " + std::to_string(to_int(result));
    return false;
  }

  XQueue queue_;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_xqueue_channel() {
  return std::make_unique<XQueueChannel>();
}

}  // namespace bench
