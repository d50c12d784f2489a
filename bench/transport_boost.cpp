// transport_boost.cpp: Boost.Interprocess message_queue as a benchmark
// channel: a fixed array of queue_depth messages in shared memory, guarded
// by one process-shared mutex with two condition variables (not empty, not
// full), used as its documentation shows.

#include <boost/interprocess/ipc/message_queue.hpp>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/posix_transports.h"

namespace bench {
namespace {

namespace bip = boost::interprocess;

class BoostChannel final : public Channel {
 public:
  ~BoostChannel() override { close(); }

  bool create(const ChannelConfig& config) override {
    name_ = config.name;
    try {
      bip::message_queue::remove(name_.c_str());  // a leftover
      queue_ = std::make_unique<bip::message_queue>(
          bip::create_only, name_.c_str(), config.queue_depth, config.max_message);
      creator_ = true;
    } catch (const bip::interprocess_exception& e) {
      return fail("create", e);
    }
    buffer_.resize(config.max_message);
    return true;
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    try {
      bip::message_queue::size_type got = 0;
      unsigned int priority = 0;
      queue_->receive(buffer_.data(), buffer_.size(), got, priority);
      *data = buffer_.data();
      *length = static_cast<std::uint32_t>(got);
      return true;
    } catch (const bip::interprocess_exception& e) {
      return fail("receive", e);
    }
  }

  bool open(const ChannelConfig& config) override {
    name_ = config.name;
    try {
      queue_ = std::make_unique<bip::message_queue>(bip::open_only, name_.c_str());
    } catch (const bip::interprocess_exception& e) {
      return fail("open", e);
    }
    return true;
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    try {
      queue_->send(data, length, 0);
      return true;
    } catch (const bip::interprocess_exception& e) {
      return fail("send", e);
    }
  }

  void close() override {
    queue_.reset();
    if (creator_) bip::message_queue::remove(name_.c_str());
    creator_ = false;
  }

  std::string error() const override { return error_; }

 private:
  bool fail(const char* what, const bip::interprocess_exception& e) {
    error_ = std::string(what) + ": " + e.what();
    return false;
  }

  std::unique_ptr<bip::message_queue> queue_;
  bool creator_ = false;
  std::string name_;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_boost_channel() {
  return std::make_unique<BoostChannel>();
}

}  // namespace bench
