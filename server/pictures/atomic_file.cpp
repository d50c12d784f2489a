// atomic_file.cpp: the temporary file and the rename.

#include "server/pictures/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// The C library's words for the errno that the failed call left.
std::string reason(int error) {
  return error != 0 ? std::strerror(error) : "no reason given";
}

std::string temporary_of(const std::string& path) { return path + ".tmp"; }

}  // namespace

std::string write_file_atomically(const std::string& path, const void* data,
                                  std::size_t size) {
  const std::string temporary = temporary_of(path);
  errno = 0;
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) {
    return "cannot create '" + temporary + "': " + reason(errno);
  }
  errno = 0;
  const bool written =
      size == 0 || std::fwrite(data, 1, size, file) == size;
  const int write_error = errno;
  errno = 0;
  const bool closed = std::fclose(file) == 0;
  const int close_error = errno;
  std::error_code error;
  if (!written || !closed) {
    std::filesystem::remove(temporary, error);
    return "cannot write '" + temporary +
           "': " + reason(!written ? write_error : close_error);
  }
  // Replaces an existing file on both systems: rename(2) on posix, and on
  // Windows the library's MoveFileEx with MOVEFILE_REPLACE_EXISTING.
  std::filesystem::rename(temporary, path, error);
  if (error) {
    const std::string why = error.message();
    std::filesystem::remove(temporary, error);
    return "cannot rename '" + temporary + "' to '" + path + "': " + why;
  }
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
