// Queues of two local users (posix, as root): the test makes two
// unprivileged users for its run and acts out, with real endpoints running
// as them, what one user may do to the other through the shared /dev/shm:
// take the first name of the other's namespace directory, open the other's
// queue by name or its files by path, plant links and FIFOs where the
// other's objects will be made. Every endpoint is a child process of this
// binary that drops root for the user before it touches a queue.
//
// Skipped, saying why, when not run as root.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/named_object.h"
#include "scene_wire/server_status.h"
#include "shared_section/shared_section.h"
#include "tests/support/test_support.h"
#include "xqueue/xqueue.h"

namespace {

namespace fs = std::filesystem;
using platform::posix::ObjectKind;
using test_support::spawn_child;
using test_support::unique_name;
using test_support::wait_child;

constexpr std::uint32_t kChildBoundMs = 30000;
constexpr char kGreeting[] = "from the same user";

// Exit codes of the children.
enum : int {
  kDone = 0,
  kCannotBecomeUser = 2,
  kCreateFailed = 3,
  kNoMessage = 4,
  kWrongMessage = 5,
  kOpenFailed = 6,
  kSendFailed = 7,
  kSawAnotherUsersQueue = 8,
  kReadAnotherUsersFile = 9,
  kNotOwnerOnly = 10,
  kFollowedAPlant = 11,
};

bool become(const std::string& uid_text, const std::string& gid_text) {
  const auto uid = static_cast<uid_t>(std::stoul(uid_text));
  const auto gid = static_cast<gid_t>(std::stoul(gid_text));
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 &&
         ::setuid(uid) == 0 && ::geteuid() == uid && ::getegid() == gid;
}

// The namespace directory and every file in it: ours, a directory 0700 and
// regular files 0600.
bool owner_only(const std::string& directory) {
  struct stat st;
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    std::fprintf(stderr, "directory %s: mode %o owner %u\n", directory.c_str(),
                 st.st_mode & 07777, st.st_uid);
    return false;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      std::fprintf(stderr, "object file %s: mode %o owner %u\n",
                   entry.path().c_str(), st.st_mode & 07777, st.st_uid);
      return false;
    }
  }
  return true;
}

// args: uid gid queue — serves the queue with a status beside it, as the
// render server does, checks the modes of what it made, waits for one
// message from another process of the same user.
QVX_CHILD(serve_as) {
  if (!become(args.at(0), args.at(1))) return kCannotBecomeUser;
  XQueue server;
  if (server.create(args.at(2).c_str(), 64, 128) != XQueueResult::Ok) {
    return kCreateFailed;
  }
  SharedSection status;
  if (!status.create(status_section_name(args.at(2)).c_str(), sizeof(ServerStatus), false)) {
    return kCreateFailed;
  }
  start_status(status.view(), platform::current_process_id());
  if (!owner_only(platform::posix::namespace_directory_path())) return kNotOwnerOnly;
  char buffer[256] = {};
  for (int i = 0; i < 400; ++i) {
    server.wait_for_message(50);
    std::uint32_t length = sizeof buffer;
    std::uint32_t sequence = 0;
    if (server.receive(buffer, &length, &sequence, nullptr, 1000) ==
        XQueueResult::Ok) {
      return std::strcmp(buffer, kGreeting) == 0 ? kDone : kWrongMessage;
    }
  }
  return kNoMessage;
}

// args: uid gid queue — opens the queue (it may not be served yet) and
// sends the greeting. A queue opened while its server is still being made
// can answer 11 (its header laid out, the server not yet counted): that is
// "not served yet" too.
QVX_CHILD(send_as) {
  if (!become(args.at(0), args.at(1))) return kCannotBecomeUser;
  XQueue client;
  bool opened = false;
  for (int i = 0; i < 400 && !opened; ++i) {
    opened = client.open(args.at(2).c_str()) == XQueueResult::Ok;
    if (!opened) platform::sleep_ms(50);
  }
  if (!opened) return kOpenFailed;
  // The status of a server of the same user can be read.
  SharedSection status;
  ServerStatus values{};
  if (!status.open(status_section_name(args.at(2)).c_str(), 0, true) ||
      read_status(status.view(), status.mapped_length(), &values) != StatusRead::kOk) {
    return kOpenFailed;
  }
  XQueueResult sent = XQueueResult::NoServer;
  for (int i = 0; i < 400 && sent == XQueueResult::NoServer; ++i) {
    if (i > 0) platform::sleep_ms(50);
    sent = client.send_text(kGreeting, 1000);
  }
  if (sent != XQueueResult::Ok) {
    std::fprintf(stderr, "send_as: send returned %d\n", static_cast<int>(sent));
    return kSendFailed;
  }
  return kDone;
}

// args: uid gid queue path — as another user: the queue's name does not
// reach the other user's queue, and its region file cannot be read.
QVX_CHILD(intrude_as) {
  if (!become(args.at(0), args.at(1))) return kCannotBecomeUser;
  XQueue client;
  if (client.open(args.at(2).c_str()) != XQueueResult::OpenFailed) {
    return kSawAnotherUsersQueue;
  }
  // Nor does the name of its status, even to read.
  SharedSection status;
  if (status.open(status_section_name(args.at(2)).c_str(), 0, true)) {
    return kSawAnotherUsersQueue;
  }
  const int fd = ::open(args.at(3).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return kReadAnotherUsersFile;
  }
  return errno == EACCES ? kDone : kReadAnotherUsersFile;
}

// args: uid gid queue — one of the queue's object files is planted: its
// create must be refused, at once, without following or blocking (10 when
// the region cannot be made, 3 when a kernel object cannot).
QVX_CHILD(create_over_plants_as) {
  if (!become(args.at(0), args.at(1))) return kCannotBecomeUser;
  XQueue server;
  const XQueueResult r = server.create(args.at(2).c_str(), 64, 128);
  return r == XQueueResult::CreateFailed || r == XQueueResult::ObjectError
             ? kDone
             : kFollowedAPlant;
}

// A user of the system, made for the test and removed after it.
class TestUser {
 public:
  explicit TestUser(const std::string& name) : name_(name) {
    // useradd refuses while another holds the lock on the user files (the
    // tests of this binary run side by side): a few tries.
    for (int attempt = 0; attempt < 10 && !made_; ++attempt) {
      if (attempt > 0) platform::sleep_ms(200);
      platform::ChildHandle add;
      int code = -1;
      if (platform::spawn_process("/usr/sbin/useradd",
                                  {"--system", "--no-create-home", "--shell",
                                   "/usr/sbin/nologin", name_},
                                  &add) != platform::Status::kOk ||
          platform::wait_process(add, kChildBoundMs, &code) != platform::Status::kOk ||
          code != 0) {
        continue;
      }
      if (const passwd* p = ::getpwnam(name_.c_str())) {
        uid_ = p->pw_uid;
        gid_ = p->pw_gid;
        made_ = true;
      }
    }
  }
  ~TestUser() {
    if (!made_) return;
    // What the user left in /dev/shm goes with the user.
    const std::string prefix = "qvx-" + std::to_string(uid_);
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev/shm", ignored)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) {
        fs::remove_all(entry.path(), ignored);
      }
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0) platform::sleep_ms(200);
      platform::ChildHandle del;
      int code = -1;
      if (platform::spawn_process("/usr/sbin/userdel", {name_}, &del) ==
              platform::Status::kOk &&
          platform::wait_process(del, kChildBoundMs, &code) == platform::Status::kOk &&
          code == 0) {
        break;
      }
    }
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool made() const { return made_; }
  std::string uid() const { return std::to_string(uid_); }
  std::string gid() const { return std::to_string(gid_); }
  uid_t id() const { return uid_; }
  // Where the user's endpoints meet: the first candidate the user owns.
  std::string namespace_directory() const {
    for (unsigned i = 0; i < 64; ++i) {
      const std::string path = "/dev/shm/qvx-" + std::to_string(uid_) +
                               (i > 0 ? "." + std::to_string(i) : "");
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == uid_) {
        return path;
      }
    }
    return std::string();
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

class OtherUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "acting out two users needs root (to make the users and "
                      "to drop to them); run as root to include this test";
    }
    const std::string tag = std::to_string(::getpid());
    a_ = std::make_unique<TestUser>("qvxa" + tag);
    b_ = std::make_unique<TestUser>("qvxb" + tag);
    ASSERT_TRUE(a_->made() && b_->made()) << "useradd failed";
  }

  // Serves `queue` as A and sends to it from a second process of A.
  void expect_a_meets_itself(const std::string& queue) {
    platform::ChildHandle server, sender;
    ASSERT_EQ(spawn_child("serve_as", {a_->uid(), a_->gid(), queue}, &server),
              platform::Status::kOk);
    ASSERT_EQ(spawn_child("send_as", {a_->uid(), a_->gid(), queue}, &sender),
              platform::Status::kOk);
    EXPECT_EQ(wait_child(sender, kChildBoundMs), kDone);
    EXPECT_EQ(wait_child(server, kChildBoundMs), kDone);
  }

  std::unique_ptr<TestUser> a_;
  std::unique_ptr<TestUser> b_;
};

TEST_F(OtherUsers, APlantAtTheFirstNameLocksNobodyOut) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& path, uid_t owner);
  };
  const Case cases[] = {
      {"another user's directory",
       [](const std::string& path, uid_t owner) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
       }},
      {"another user's link",
       [](const std::string& path, uid_t owner) {
         ASSERT_EQ(::symlink("/tmp", path.c_str()), 0);
         ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
       }},
      {"another user's FIFO",
       [](const std::string& path, uid_t owner) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
         ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = "/dev/shm/qvx-" + a_->uid();
    c.plant(first, b_->id());
    if (HasFatalFailure()) return;
    expect_a_meets_itself(unique_name("lock-out"));
    const std::string met = a_->namespace_directory();
    EXPECT_NE(met, first);
    EXPECT_FALSE(met.empty());
    std::error_code ignored;
    fs::remove_all(first, ignored);
    fs::remove_all(met, ignored);
  }
}

TEST_F(OtherUsers, AnotherUsersQueueCannotBeReachedByNameOrPath) {
  const std::string queue = unique_name("private");
  platform::ChildHandle server;
  ASSERT_EQ(spawn_child("serve_as", {a_->uid(), a_->gid(), queue}, &server),
            platform::Status::kOk);
  // Wait for A's region file, then let B try the name and the path.
  std::string region;
  ASSERT_TRUE(test_support::eventually([&] {
    const std::string directory = a_->namespace_directory();
    if (directory.empty()) return false;
    char full[XQueue::kNameCapacity];
    XQueue::make_full_name(queue.c_str(), full);
    std::string normalised(full);
    for (char& ch : normalised) ch = static_cast<char>(std::toupper(ch));
    region = directory + "/" +
             platform::posix::object_file_name(ObjectKind::kSection, normalised);
    return fs::exists(region);
  }, kChildBoundMs));
  platform::ChildHandle intruder;
  ASSERT_EQ(spawn_child("intrude_as", {b_->uid(), b_->gid(), queue, region},
                        &intruder),
            platform::Status::kOk);
  EXPECT_EQ(wait_child(intruder, kChildBoundMs), kDone);
  // A's own endpoints still meet.
  platform::ChildHandle sender;
  ASSERT_EQ(spawn_child("send_as", {a_->uid(), a_->gid(), queue}, &sender),
            platform::Status::kOk);
  EXPECT_EQ(wait_child(sender, kChildBoundMs), kDone);
  EXPECT_EQ(wait_child(server, kChildBoundMs), kDone);
}

TEST_F(OtherUsers, PlantedLinksAndFifosAreRefusedNotFollowed) {
  // A's namespace directory, made for it as it would make it; root then
  // plants where A's next queue keeps its region and its write mutex: a
  // link to a file of B's, and a FIFO.
  const std::string directory = "/dev/shm/qvx-" + a_->uid();
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(::chown(directory.c_str(), a_->id(), a_->id()), 0);
  const std::string queue = unique_name("planted");
  char full[XQueue::kNameCapacity];
  XQueue::make_full_name(queue.c_str(), full);
  std::string region(full);
  for (char& ch : region) ch = static_cast<char>(std::toupper(ch));
  const std::string mutex = std::string("XQueue_Write_") + full;
  const std::string target = "/tmp/qvx-plant-target-" + std::to_string(::getpid());
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("B's own bytes", f);
    std::fclose(f);
    ASSERT_EQ(::chown(target.c_str(), b_->id(), b_->id()), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);  // writable, were it followed
  }
  struct Case {
    const char* what;
    std::string file;
    bool fifo;
  };
  const Case cases[] = {
      {"a link where the region goes",
       directory + "/" + platform::posix::object_file_name(ObjectKind::kSection, region),
       false},
      {"a FIFO where the region goes",
       directory + "/" + platform::posix::object_file_name(ObjectKind::kSection, region),
       true},
      {"a FIFO where the write mutex goes",
       directory + "/" + platform::posix::object_file_name(ObjectKind::kMutex, mutex),
       true},
      {"a link where the write mutex goes",
       directory + "/" + platform::posix::object_file_name(ObjectKind::kMutex, mutex),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), c.file.c_str()), 0);
    }
    ASSERT_EQ(::lchown(c.file.c_str(), a_->id(), a_->id()), 0);
    platform::ChildHandle child;
    ASSERT_EQ(spawn_child("create_over_plants_as", {a_->uid(), a_->gid(), queue},
                          &child),
              platform::Status::kOk);
    EXPECT_EQ(wait_child(child, kChildBoundMs), kDone);
    ::unlink(c.file.c_str());
  }
  // The link's target is as B left it.
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen("B's own bytes")));
  ::unlink(target.c_str());
  // With the plants gone, A's queue is made and met as usual.
  expect_a_meets_itself(queue);
}

}  // namespace
