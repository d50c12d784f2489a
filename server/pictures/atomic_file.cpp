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

}  // namespace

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
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  std::error_code error;
  if (error_.rfind("cannot create", 0) != 0) {
    std::filesystem::remove(temporary_, error);
  }
}

bool AtomicFile::write(const void* data, std::size_t size) {
  if (!error_.empty()) return false;
  errno = 0;
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
    error_ = "cannot write '" + temporary_ + "': " + reason(errno);
    return false;
  }
  return true;
}

std::string AtomicFile::commit() {
  if (!error_.empty()) {
    discard();
    return error_;
  }
  errno = 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    error_ = "cannot write '" + temporary_ + "': " + reason(errno);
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
