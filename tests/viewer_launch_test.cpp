// viewer_launch_test.cpp: how connect() starts a server and tells what went
// wrong: a server path that is a folder or not executable is said to be
// so, and a server that exits before it serves ends the wait at once with
// its exit status (the real QVX.exe, refusing a bad setting from its
// environment), not at the time-out.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>

#include <cerrno>
#endif

#include "platform/platform.h"
#include "tests/e2e_process.h"
#include "tests/e2e_support.h"
#include "tests/support/test_support.h"
#include "viewer/viewer.h"

namespace e2e {
namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Posix: the launch's middle process, which watched the server during
// connect(), is reaped by then: this process has no child left.
void expect_no_child_left() {
#ifndef _WIN32
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

qvx::ConnectOptions starting(const std::string& server) {
  qvx::ConnectOptions options;
  options.queue = test_support::unique_name("QVX viewer launch");
  options.server_path = server;
  options.connect_timeout_ms = 30000;
  return options;
}

TEST(ViewerLaunch, AServerPathThatIsAFolderOrNotExecutableIsSaidToBeSo) {
  ScratchFolder folder;
  struct Case {
    const char* what;
    std::string path;
    const char* says;
  };
  std::vector<Case> cases{{"a folder", folder.file("a folder"), "it is a folder, not a program"}};
  std::filesystem::create_directory(cases[0].path);
#ifndef _WIN32
  // Windows has no run bit: any file there is tried, and CreateProcess says why not.
  const std::string plain = folder.file("plain.exe");
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  cases.push_back({"a file without the run bit", plain, "it is not executable"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t start = platform::monotonic_ms();
    const qvx::Result<qvx::Viewer> v = qvx::Viewer::connect(starting(c.path));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().code(), XQueueResult::NoServer);
    EXPECT_TRUE(has(v.error().message(), "'" + c.path + "' could not be started: " + c.says))
        << v.error().message();
    EXPECT_LT(platform::monotonic_ms() - start, 10000u);  // not the 30 s time-out
  }
}

TEST(ViewerLaunch, AServerThatExitsBeforeItServesEndsTheWaitWithItsStatus) {
  ScratchFolder folder;
  // The server refuses this setting and exits with status 2 before it
  // creates the queue.
  ASSERT_TRUE(set_environment("QVX_SERVER_EXIT_AFTER_RENDERS", "not a number"));
  ASSERT_TRUE(set_environment("QVX_SERVER_HEADLESS", "1"));
  qvx::ConnectOptions options = starting((program_folder() / "QVX.exe").string());
  options.server_log = folder.file("server.log");
  const std::uint64_t start = platform::monotonic_ms();
  const qvx::Result<qvx::Viewer> v = qvx::Viewer::connect(options);
  const std::uint64_t took = platform::monotonic_ms() - start;
  unset_environment("QVX_SERVER_EXIT_AFTER_RENDERS");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().code(), XQueueResult::NoServer);
  EXPECT_TRUE(has(v.error().message(), "was started and exited with status 2 before it served"))
      << v.error().message();
  EXPECT_TRUE(has(v.error().message(), "(its output: '" + options.server_log + "')"))
      << v.error().message();
  // Generous, and far below the 30 s time-out it used to wait out.
  EXPECT_LT(took, 10000u);
  expect_no_child_left();
}

TEST(ViewerLaunch, AServerThatServesIsLeftRunningAndNoWatcherStays) {
  ScratchFolder folder;
  ASSERT_TRUE(set_environment("QVX_SERVER_EXIT_AFTER_RENDERS", "1"));
  ASSERT_TRUE(set_environment("QVX_SERVER_HEADLESS", "1"));
  const std::string pid_file = folder.file("server.pid");
  ASSERT_TRUE(set_environment("QVX_SERVER_PIDFILE", pid_file));
  qvx::ConnectOptions options = starting((program_folder() / "QVX.exe").string());
  qvx::Result<qvx::Viewer> v = qvx::Viewer::connect(options);
  unset_environment("QVX_SERVER_EXIT_AFTER_RENDERS");
  unset_environment("QVX_SERVER_PIDFILE");
  ASSERT_TRUE(v.ok()) << v.error().message();
  expect_no_child_left();
  // It still serves after the watch ended; its render stops it.
  EXPECT_FALSE(v->render());
  EXPECT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(pid_file); }));
}

}  // namespace
}  // namespace e2e
