// transport_socket.cpp: a Unix-domain SOCK_SEQPACKET socket as a
// benchmark channel. The kernel keeps message boundaries, so there is no
// framing; each send and each receive is one system call. The receiver
// listens on an abstract name (nothing in the file system to clean up) and
// accepts one connection per sender.
//
// Depth: the kernel bounds a connection by the sender's buffer in bytes,
// counting its own bookkeeping per packet; the sender asks for a buffer
// that holds about queue_depth messages.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/posix_transports.h"

namespace bench {
namespace {

// What the kernel charges a packet beyond its payload, about (the socket
// buffer's bookkeeping; measured as the send buffer filling up).
constexpr std::uint32_t kPacketOverhead = 640;
constexpr int kPollTimeoutMs = 20000;

sockaddr_un address_of(const std::string& name, socklen_t* length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading zero byte, then the name.
  const std::size_t n = std::min(name.size(), sizeof(address.sun_path) - 2);
  std::memcpy(address.sun_path + 1, name.data(), n);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return address;
}

class SocketChannel final : public Channel {
 public:
  ~SocketChannel() override { close(); }

  bool create(const ChannelConfig& config) override {
    writers_ = config.writers;
    buffer_.resize(config.max_message);
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return fail("socket");
    socklen_t length = 0;
    const sockaddr_un address = address_of(config.name, &length);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      return fail("bind");
    }
    if (::listen(listener_, static_cast<int>(config.writers) + 4) != 0) return fail("listen");
    return true;
  }

  bool accept() override {
    for (std::uint32_t i = 0; i < writers_; ++i) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return fail("accept");
      connections_.push_back(fd);
    }
    return true;
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    *data = buffer_.data();
    if (connections_.size() == 1) return receive_one(connections_[0], length);
    // Several senders: stay on one connection while it has packets, move on
    // when it has none, and sleep in poll only when none of them has any.
    for (;;) {
      for (std::size_t tried = 0; tried < connections_.size() && !connections_.empty();
           ++tried) {
        if (current_ >= connections_.size()) current_ = 0;
        const ssize_t n = ::recv(connections_[current_], buffer_.data(),
                                 buffer_.size(), MSG_DONTWAIT);
        if (n > 0) {
          *length = static_cast<std::uint32_t>(n);
          return true;
        }
        if (n == 0) {  // that sender is done and drained
          ::close(connections_[current_]);
          connections_.erase(connections_.begin() +
                             static_cast<std::ptrdiff_t>(current_));
          continue;
        }
        if (errno != EAGAIN && errno != EINTR) return fail("recv");
        ++current_;
      }
      if (connections_.empty()) {
        error_ = "every sender closed early";
        return false;
      }
      std::vector<pollfd> fds;
      for (int fd : connections_) fds.push_back(pollfd{fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), kPollTimeoutMs);
      if (ready == 0) {
        error_ = "poll timed out";
        return false;
      }
      if (ready < 0 && errno != EINTR) return fail("poll");
    }
  }

  bool open(const ChannelConfig& config) override {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    // The kernel doubles what it is asked for.
    const int bytes = static_cast<int>(
        std::uint64_t{config.queue_depth} * (config.max_message + kPacketOverhead) / 2);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
    }
    socklen_t length = 0;
    const sockaddr_un address = address_of(config.name, &length);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      return fail("connect");
    }
    return true;
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    for (;;) {
      const ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(length)) return true;
      if (n >= 0) {
        error_ = "short send";
        return false;
      }
      if (errno != EINTR) return fail("send");
    }
  }

  void close() override {
    for (int fd : connections_) ::close(fd);
    connections_.clear();
    if (listener_ >= 0) ::close(listener_);
    if (fd_ >= 0) ::close(fd_);
    listener_ = -1;
    fd_ = -1;
  }

  std::string error() const override { return error_; }

 private:
  bool receive_one(int fd, std::uint32_t* length) {
    for (;;) {
      const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        *length = static_cast<std::uint32_t>(n);
        return true;
      }
      if (n == 0) {
        error_ = "the sender closed early";
        return false;
      }
      if (errno != EINTR) return fail("recv");
    }
  }

  bool fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  int listener_ = -1;
  int fd_ = -1;
  std::uint32_t writers_ = 1;
  std::vector<int> connections_;
  std::size_t current_ = 0;
  std::vector<unsigned char> buffer_;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_socket_channel() {
  return std::make_unique<SocketChannel>();
}

}  // namespace bench
