// atomic_file.cpp: the temporary file and the rename.

#include "server/pictures/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace {

// The C library's words for the errno that the failed call left.
std::string reason(int error) {
  return error != 0 ? std::strerror(error) : "no reason given";
}

std::string temporary_of(const std::string& path) { return path + ".tmp"; }

std::size_t library_write(const void* data, std::size_t size, std::size_t count,
                          std::FILE* file) {
  return std::fwrite(data, size, count, file);
}
int library_flush(std::FILE* file) { return std::fflush(file); }
int library_close(std::FILE* file) { return std::fclose(file); }

}  // namespace

AtomicFileCalls& atomic_file_calls() {
  static AtomicFileCalls calls{library_write, library_flush, library_close};
  return calls;
}

std::string write_file_atomically(const std::string& path, const void* data,
                                  std::size_t size) {
  AtomicFile file(path);
  file.write(data, size);
  return file.commit();
}

AtomicFile::AtomicFile(std::string path)
    : path_(std::move(path)), temporary_(temporary_of(path_)) {
  errno = 0;
  file_ = std::fopen(temporary_.c_str(), "wb");
  if (file_ == nullptr) {
    error_ = "cannot create '" + temporary_ + "': " + reason(errno);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() {
  if (file_ != nullptr) atomic_file_calls().close(file_);
  file_ = nullptr;
  std::error_code error;
  if (error_.rfind("cannot create", 0) != 0) {
    std::filesystem::remove(temporary_, error);
  }
}

void AtomicFile::fail_writing(int error) {
  error_ = "cannot write '" + temporary_ + "': " + reason(error) + "; '" +
           path_ + "' is left as it was";
}

bool AtomicFile::write(const void* data, std::size_t size) {
  if (!error_.empty()) return false;
  errno = 0;
  if (size != 0 && atomic_file_calls().write(data, 1, size, file_) != size) {
    fail_writing(errno);
    return false;
  }
  return true;
}

std::string AtomicFile::commit() {
  if (!error_.empty()) {
    discard();
    return error_;
  }
  // The last bytes may still be in the C library's buffer: they reach the
  // system here or at the close, and a failure of either (a full device)
  // fails the file before anything is renamed.
  errno = 0;
  const bool flushed =
      atomic_file_calls().flush(file_) == 0 && std::ferror(file_) == 0;
  const int flush_error = errno;
  errno = 0;
  const bool closed = atomic_file_calls().close(file_) == 0;
  const int close_error = errno;
  file_ = nullptr;
  if (!flushed || !closed) {
    fail_writing(!flushed ? flush_error : close_error);
    discard();
    return error_;
  }
  // Replaces an existing file on both systems: rename(2) on posix, and on
  // Windows the library's MoveFileEx with MOVEFILE_REPLACE_EXISTING.
  std::error_code error;
  std::filesystem::rename(temporary_, path_, error);
  if (error) {
    error_ = "cannot rename '" + temporary_ + "' to '" + path_ + "': " +
             error.message();
    discard();
    return error_;
  }
  committed_ = true;
  return "";
}

std::string check_writable(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return "'" + path + "' is a folder";
  }
  const std::string temporary = temporary_of(path);
  errno = 0;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    return "cannot create '" + temporary + "': " + reason(errno);
  }
  std::fclose(file);
  std::filesystem::remove(temporary, error);
  return "";
}
