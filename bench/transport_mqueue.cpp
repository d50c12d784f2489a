// transport_mqueue.cpp: POSIX message queues (mq_open, mq_send,
// mq_receive) as a benchmark channel. Each send and each receive is one
// system call; the kernel holds queue_depth messages of max_message bytes.

#include <fcntl.h>
#include <mqueue.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/posix_transports.h"

namespace bench {
namespace {

// What the kernel charges a queue per message beyond its bytes (the
// message pointer and its share of the priority tree), rounded up.
constexpr std::uint64_t kPerMessageCharge = 64;

// The kernel refuses a queue whose bytes exceed the creating user's
// RLIMIT_MSGQUEUE, which only a process with CAP_SYS_RESOURCE may raise past
// its hard limit (800 KiB by default). Large messages then get a shallower
// queue; two such queues exist at once in ping-pong, hence the halving.
long depth_within_limit(const ChannelConfig& config) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_MSGQUEUE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<long>(config.queue_depth);
  }
  const std::uint64_t per_queue = limit.rlim_cur / 2;
  const std::uint64_t fits = per_queue / (config.max_message + kPerMessageCharge);
  const std::uint64_t depth = std::min<std::uint64_t>(config.queue_depth, fits);
  return static_cast<long>(depth < 1 ? 1 : depth);
}

class MqueueChannel final : public Channel {
 public:
  ~MqueueChannel() override { close(); }

  bool create(const ChannelConfig& config) override {
    name_ = "/" + config.name;
    ::mq_unlink(name_.c_str());  // a leftover of an interrupted run
    mq_attr attr{};
    attr.mq_maxmsg = depth_within_limit(config);
    attr.mq_msgsize = config.max_message;
    queue_ = ::mq_open(name_.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC,
                       0600, &attr);
    if (queue_ == static_cast<mqd_t>(-1)) return fail("mq_open");
    creator_ = true;
    buffer_.resize(config.max_message);
    return true;
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    for (;;) {
      const ssize_t n = ::mq_receive(
          queue_, reinterpret_cast<char*>(buffer_.data()), buffer_.size(), nullptr);
      if (n >= 0) {
        *data = buffer_.data();
        *length = static_cast<std::uint32_t>(n);
        return true;
      }
      if (errno != EINTR) return fail("mq_receive");
    }
  }

  bool open(const ChannelConfig& config) override {
    name_ = "/" + config.name;
    queue_ = ::mq_open(name_.c_str(), O_WRONLY | O_CLOEXEC);
    if (queue_ == static_cast<mqd_t>(-1)) return fail("mq_open");
    return true;
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    while (::mq_send(queue_, reinterpret_cast<const char*>(data), length, 0) != 0) {
      if (errno != EINTR) return fail("mq_send");
    }
    return true;
  }

  void close() override {
    if (queue_ != static_cast<mqd_t>(-1)) ::mq_close(queue_);
    queue_ = static_cast<mqd_t>(-1);
    if (creator_) ::mq_unlink(name_.c_str());
    creator_ = false;
  }

  std::string error() const override { return error_; }

 private:
  bool fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  mqd_t queue_ = static_cast<mqd_t>(-1);
  bool creator_ = false;
  std::string name_;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_mqueue_channel() {
  return std::make_unique<MqueueChannel>();
}

}  // namespace bench
