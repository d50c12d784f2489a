// posix_platform_test.cpp: what only the posix backend promises: where and
// how its named objects lie on disk, and how it launches programs.

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix/named_object.h"
#include "tests/support/test_support.h"

namespace {

using platform::Status;
using platform::posix::ObjectKind;

TEST(NamespaceFiles, DirectoryIsOwnerOnlyAndObjectsAreOwnerOnlyFiles) {
  const std::string name = test_support::unique_name("modes");
  platform::MutexHandle mutex;
  bool existed = true;
  ASSERT_EQ(platform::create_mutex(name.c_str(), &mutex, &existed), Status::kOk);
  const std::string directory = platform::posix::namespace_directory_path();
  struct stat st;
  ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string file =
      directory + "/" + platform::posix::object_file_name(ObjectKind::kMutex, name);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
