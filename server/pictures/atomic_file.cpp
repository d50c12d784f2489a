// atomic_file.cpp: the temporary file and the rename.

#include "server/pictures/atomic_file.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

std::string write_file_atomically(const std::string& path, const void* data,
                                  std::size_t size) {
  const std::string temporary = path + ".tmp";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return "cannot create '" + temporary + "'";
  const bool written =
      size == 0 || std::fwrite(data, 1, size, file) == size;
  const bool closed = std::fclose(file) == 0;
  std::error_code error;
  if (!written || !closed) {
    std::filesystem::remove(temporary, error);
    return "cannot write '" + temporary + "'";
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
