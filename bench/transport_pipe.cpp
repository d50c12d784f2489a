// transport_pipe.cpp: a named pipe (FIFO) with length framing as a
// benchmark channel. A sender writes each message as a 4-byte length and
// the bytes in one writev, which the kernel keeps whole among several
// senders for frames up to PIPE_BUF (4096 bytes); larger frames are sent
// by one writer only. The receiver reads as much as the pipe holds into a
// buffer of its own and takes the frames out of it, so a read often serves
// many messages, as a program reading a pipe well would do.
//
// Depth: a pipe holds bytes; the receiver sizes it (F_SETPIPE_SZ) for
// queue_depth frames, rounded up to a power of two pages.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/posix_transports.h"

namespace bench {
namespace {

constexpr std::uint32_t kFrameHeader = 4;
constexpr std::size_t kReadBuffer = 256 * 1024;

std::string path_of(const std::string& name) { return "/tmp/" + name + ".fifo"; }

class PipeChannel final : public Channel {
 public:
  ~PipeChannel() override { close(); }

  bool create(const ChannelConfig& config) override {
    path_ = path_of(config.name);
    ::unlink(path_.c_str());  // a leftover of an interrupted run
    if (::mkfifo(path_.c_str(), 0600) != 0) return fail("mkfifo");
    creator_ = true;
    // Non-blocking only for the open, which would otherwise wait for a
    // writer; reads block.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return fail("open");
    if (::fcntl(fd_, F_SETFL, 0) != 0) return fail("fcntl");
    std::uint64_t want = std::uint64_t{config.queue_depth} * (config.max_message + kFrameHeader);
    std::uint64_t size = 4096;
    while (size < want) size *= 2;
    ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(size));  // best effort
    const std::size_t frame = config.max_message + kFrameHeader;
    buffer_.resize(frame * 2 > kReadBuffer ? frame * 2 : kReadBuffer);
    return true;
  }

  bool receive(const unsigned char** data, std::uint32_t* length) override {
    if (!fill(kFrameHeader)) return false;
    std::uint32_t n = 0;
    std::memcpy(&n, buffer_.data() + begin_, kFrameHeader);
    if (n > buffer_.size() - kFrameHeader) {
      error_ = "frame too long";
      return false;
    }
    if (!fill(kFrameHeader + n)) return false;
    *data = buffer_.data() + begin_ + kFrameHeader;
    *length = n;
    begin_ += kFrameHeader + n;
    return true;
  }

  bool open(const ChannelConfig& config) override {
    path_ = path_of(config.name);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return fail("open");
    return true;
  }

  bool send(const unsigned char* data, std::uint32_t length) override {
    std::uint32_t header = length;
    iovec parts[2] = {{&header, kFrameHeader},
                      {const_cast<unsigned char*>(data), length}};
    std::size_t left = kFrameHeader + length;
    int first = 0;
    while (left > 0) {
      const ssize_t n = ::writev(fd_, parts + first, 2 - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("writev");
      }
      // Only a frame larger than PIPE_BUF, from a single writer, is ever
      // written in parts.
      auto done = static_cast<std::size_t>(n);
      left -= done;
      while (first < 2 && done >= parts[first].iov_len) {
        done -= parts[first].iov_len;
        ++first;
      }
      if (first < 2) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
        parts[first].iov_len -= done;
      }
    }
    return true;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (creator_) ::unlink(path_.c_str());
    creator_ = false;
  }

  std::string error() const override { return error_; }

 private:
  // Makes at least `bytes` unread bytes available from begin_.
  bool fill(std::size_t bytes) {
    if (end_ - begin_ >= bytes) return true;
    if (buffer_.size() - begin_ < bytes) {
      // The frame would run past the end: move its start to the front.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < bytes) {
      const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
      } else if (n == 0) {
        error_ = "every sender closed early";
        return false;
      } else if (errno != EINTR) {
        return fail("read");
      }
    }
    return true;
  }

  bool fail(const char* what) {
    error_ = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  int fd_ = -1;
  bool creator_ = false;
  std::string path_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<Channel> make_pipe_channel() {
  return std::make_unique<PipeChannel>();
}

}  // namespace bench
