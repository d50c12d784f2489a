// posix_platform_test.cpp: what only the posix backend promises: where and
// how its named objects lie on disk, what it refuses to adopt, which paths
// stay in user space, how it launches programs, and how it survives a
// section file shrunk under its views.
//
// Groups:
//   1. The namespace directory and its files.
//   2. Planted files: links, foreign or open files, other file types.
//   3. Name mapping.
//   4. Leftovers of dead processes are re-initialised or removed.
//   5. Uncontended waits and sets make no system call.
//   6. Launching programs; thread ids.
//   7. Sections whose file another process shrinks.

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix/named_object.h"
#include "platform/posix/spin_wait.h"
#include "tests/support/test_support.h"

namespace {

// Planting another user's file takes root; without it those cases are left
// out rather than failed.
bool needs_root(const std::string& label) {
  return label.find("someone else") != std::string::npos;
}


using platform::Status;
using platform::WaitResult;
using platform::posix::ObjectKind;
using test_support::unique_name;

constexpr uid_t kNobody = 65534;
constexpr std::uint32_t kTimeoutMs = 30000;

std::string directory() { return platform::posix::namespace_directory_path(); }

std::string object_path(ObjectKind kind, const std::string& name) {
  return directory() + "/" + platform::posix::object_file_name(kind, name);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes sure the namespace directory exists, as any create would.
void ensure_directory() {
  int fd = -1;
  ASSERT_EQ(platform::posix::open_namespace_directory(directory(), &fd), Status::kOk);
  ::close(fd);
}

// A scratch folder of this process, removed at the end.
struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string stem = unique_name("qvx-scratch");
    for (char& c : stem) {
      if (c == ' ') c = '-';
    }
    path = std::filesystem::temp_directory_path() / stem;
    std::filesystem::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string operator/(const std::string& leaf) const { return (path / leaf).string(); }
};

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One kind of object, created or opened by name.
struct Kind {
  const char* label;
  ObjectKind kind;
  std::function<Status(const std::string&, bool*)> create;
  std::function<Status(const std::string&)> open;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"section", ObjectKind::kSection,
       [](const std::string& name, bool* existed) {
         platform::SectionHandle section;
         return platform::create_section(nullptr, nullptr, false, 4096, name.c_str(),
                                         &section, existed);
       },
       [](const std::string& name) {
         platform::SectionHandle section;
         return platform::open_section(name.c_str(), false, &section);
       }},
      {"mutex", ObjectKind::kMutex,
       [](const std::string& name, bool* existed) {
         platform::MutexHandle mutex;
         return platform::create_mutex(name.c_str(), &mutex, existed);
       },
       [](const std::string& name) {
         platform::MutexHandle mutex;
         return platform::open_mutex(name.c_str(), &mutex);
       }},
      {"event", ObjectKind::kEvent,
       [](const std::string& name, bool* existed) {
         platform::EventHandle event;
         return platform::create_event(name.c_str(), false, &event, existed);
       },
       [](const std::string& name) {
         platform::EventHandle event;
         return platform::open_event(name.c_str(), &event);
       }},
  };
  return all;
}

// ---------------------------------------------------------------------------
// 1. The namespace directory and its files

TEST(NamespaceFiles, DirectoryIsOwnerOnlyAndObjectsAreOwnerOnlyFiles) {
  const std::string name = unique_name("modes");
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.label);
    platform::SectionHandle section;
    platform::MutexHandle mutex;
    platform::EventHandle event;
    bool existed = true;
    switch (kind.kind) {
      case ObjectKind::kSection:
        ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 4096, name.c_str(),
                                           &section, &existed),
                  Status::kOk);
        break;
      case ObjectKind::kMutex:
        ASSERT_EQ(platform::create_mutex(name.c_str(), &mutex, &existed), Status::kOk);
        break;
      case ObjectKind::kEvent:
        ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
        break;
      case ObjectKind::kTurnOrder:
        break;  // made by a turn wait on a mutex, not by a call of its own
    }
    struct stat st;
    ASSERT_EQ(::lstat(directory().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string file = object_path(kind.kind, name);
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    section.reset();
    mutex.reset();
    event.reset();
    EXPECT_FALSE(exists(file)) << "the last close leaves no file behind";
  }
}

// In literals: the 64 fixed names every process of the user tries, in
// order, before the keyed one.
TEST(NamespaceFiles, SixtyFourFixedNamesAreTriedInOrder) {
  const std::string first = "/dev/shm/qvx-" + std::to_string(::geteuid());
  std::vector<std::string> expected = {first};
  for (int i = 1; i <= 63; ++i) expected.push_back(first + "." + std::to_string(i));
  EXPECT_EQ(platform::posix::namespace_directory_candidates(), expected);
}

// The key lies in the home from the user database only when that is an
// absolute path: a relative one would be found from each process's own
// working folder.
TEST(NamespaceFiles, OnlyAnAbsoluteHomeHoldsTheKey) {
  const struct {
    const char* home;
    bool usable;
  } cases[] = {
      {"/home/user", true}, {"/", true},        {"home/user", false},
      {"./home", false},    {"", false},        {nullptr, false},
      {"~user", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::posix::is_usable_home(c.home), c.usable)
        << (c.home != nullptr ? c.home : "(null)");
  }
}

TEST(NamespaceFiles, AViewKeepsItsSectionAliveAndTheLastOneRemovesIt) {
  // Windows keeps a mapped section alive too, but whether its name can still
  // be opened is not promised there (wine does not).
  const std::string name = unique_name("viewed");
  platform::SectionHandle section;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 4096, name.c_str(), &section,
                                     &existed),
            Status::kOk);
  platform::View view;
  ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), Status::kOk);
  static_cast<unsigned char*>(view.address)[10] = 42;
  section.reset();
  platform::SectionHandle opened;
  ASSERT_EQ(platform::open_section(name.c_str(), true, &opened), Status::kOk);
  platform::View second;
  ASSERT_EQ(platform::map_view(opened, true, 0, 0, &second), Status::kOk);
  EXPECT_EQ(static_cast<const unsigned char*>(second.address)[10], 42);
  opened.reset();
  EXPECT_EQ(platform::unmap_view(second), Status::kOk);
  EXPECT_TRUE(exists(object_path(ObjectKind::kSection, name)));
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
  EXPECT_FALSE(exists(object_path(ObjectKind::kSection, name)));
  EXPECT_EQ(platform::open_section(name.c_str(), true, &opened), Status::kNotFound);
}

TEST(NamespaceFiles, OnlyAPrivateDirectoryOfOursIsAdopted) {
  ScratchFolder scratch;
  const std::string good = scratch / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  struct Case {
    const char* label;
    std::function<void(const std::string&)> plant;  // null: leave missing
    Status expected;
  };
  const Case cases[] = {
      {"missing: made owner-only", nullptr, Status::kOk},
      {"private and ours", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, Status::kOk},
      {"open to the group",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0750);
       },
       Status::kAccessDenied},
      {"open to others",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0701);
       },
       Status::kAccessDenied},
      {"someone else's",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       Status::kAccessDenied},
      {"a link to a good directory",
       [&](const std::string& p) { ASSERT_EQ(::symlink(good.c_str(), p.c_str()), 0); },
       Status::kAccessDenied},
      {"a regular file",
       [](const std::string& p) { write_file(p, "x", 0600); },
       Status::kAccessDenied},
  };
  int counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (needs_root(c.label) && ::geteuid() != 0) continue;
    const std::string path = scratch / ("dir" + std::to_string(counter++));
    if (c.plant) c.plant(path);
    int fd = -1;
    EXPECT_EQ(platform::posix::open_namespace_directory(path, &fd), c.expected);
    if (fd >= 0) ::close(fd);
    if (c.expected != Status::kOk) continue;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Another local user may take the first name of our namespace directory
// before us: /dev/shm is open to everyone. Acted out as root with two
// other, unprivileged user ids: the plants belong to one, the endpoints run
// as the other.

// Runs as `uid` (dropping root): "first" creates a section, writes "ping"
// and starts "second" (same user), which must meet it by name and answer
// "pong".
QVX_CHILD(meet_as_user) {
  const auto uid = static_cast<uid_t>(std::stoul(args.at(0)));
  const std::string& name = args.at(1);
  // A fourth argument gives the user a home: a user database entry of its
  // own, seen by this process and its children only, so the machine's users
  // are left as they are. The whole of /etc is replaced in a private mount
  // namespace by a folder of links to the real entries and our own passwd:
  // a file mounted over /etc/passwd alone would be dropped as soon as
  // another process renamed a new passwd into place (useradd does, and the
  // other-user tests run it beside this one).
  if (args.size() > 3 && ::getuid() == 0) {
    const std::string& home = args.at(3);
    const std::string real_etc = home + ".etc-real";
    const std::string our_etc = home + ".etc";
    if (::unshare(CLONE_NEWNS) != 0) return 21;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 22;
    std::error_code error;
    std::filesystem::create_directory(real_etc, error);
    std::filesystem::create_directory(our_etc, error);
    if (::chmod(our_etc.c_str(), 0755) != 0) return 20;
    if (::mount("/etc", real_etc.c_str(), nullptr, MS_BIND, nullptr) != 0) return 23;
    for (const auto& entry : std::filesystem::directory_iterator(real_etc, error)) {
      const std::string leaf = entry.path().filename().string();
      if (leaf == "passwd") continue;
      if (::symlink(entry.path().c_str(), (our_etc + "/" + leaf).c_str()) != 0) return 24;
    }
    {
      std::ifstream in(real_etc + "/passwd");
      std::ofstream copy(our_etc + "/passwd");
      copy << in.rdbuf();
      copy << "qvx-test-" << uid << ":x:" << uid << ":" << uid << "::" << home
           << ":/bin/false\n";
      if (!copy) return 25;
    }
    if (::chmod((our_etc + "/passwd").c_str(), 0644) != 0) return 25;
    if (::mount(our_etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return 26;
  }
  if (::getuid() != uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 2;
  }
  if (::geteuid() != uid) return 3;
  platform::SectionHandle section;
  bool existed = false;
  const bool first = args.at(2) == "first";
  const Status made =
      first ? platform::create_section(nullptr, nullptr, false, 4096, name.c_str(), &section,
                                       &existed)
            : platform::open_section(name.c_str(), false, &section);
  if (made != Status::kOk) {
    std::fprintf(stderr, "meet_as_user %s: %s\n", args.at(2).c_str(),
                 platform::status_name(made));
    return 4;
  }
  platform::View view;
  if (platform::map_view(section, false, 0, 0, &view) != Status::kOk) return 5;
  auto* text = static_cast<char*>(view.address);
  if (!first) {
    if (std::strcmp(text, "ping") != 0) return 6;
    std::strcpy(text, "pong");
    return 0;
  }
  std::strcpy(text, "ping");
  platform::ChildHandle second;
  if (test_support::spawn_child("meet_as_user", {args.at(0), name, "second"}, &second) !=
      Status::kOk) {
    return 7;
  }
  const int answer = test_support::wait_child(second, kTimeoutMs);
  if (answer != 0) return 10 + answer;
  return std::strcmp(text, "pong") == 0 ? 0 : 8;
}

std::string candidate_of(uid_t uid, unsigned i) {
  return "/dev/shm/qvx-" + std::to_string(uid) + (i > 0 ? "." + std::to_string(i) : "");
}

TEST(OtherUsers, ANamespaceNameTakenByAnotherUserIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two other users takes root";
  ScratchFolder scratch;
  struct Case {
    const char* label;
    // Plants at the victim's candidates; `other` owns the plants.
    std::function<void(uid_t victim, uid_t other, const std::string& scratch)> plant;
    unsigned chosen;            // the candidate the victim's endpoints meet in
    unsigned foreign;           // candidates before it that hold plants
  };
  const auto foreign_directory = [](const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  const Case cases[] = {
      {"nothing planted", [](uid_t, uid_t, const std::string&) {}, 0, 0},
      {"another user's directory",
       [&](uid_t victim, uid_t other, const std::string&) {
         foreign_directory(candidate_of(victim, 0), other, 0700);
       },
       1, 1},
      {"another user's directory open to all",
       [&](uid_t victim, uid_t other, const std::string&) {
         foreign_directory(candidate_of(victim, 0), other, 0777);
       },
       1, 1},
      {"another user's link to a directory of the victim",
       [&](uid_t victim, uid_t other, const std::string& scratch_path) {
         const std::string target = scratch_path + "/victim-dir";
         foreign_directory(target, victim, 0700);
         const std::string link = candidate_of(victim, 0);
         ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
         ASSERT_EQ(::lchown(link.c_str(), other, other), 0);
       },
       1, 1},
      {"another user's dangling link",
       [&](uid_t victim, uid_t other, const std::string& scratch_path) {
         const std::string link = candidate_of(victim, 0);
         ASSERT_EQ(::symlink((scratch_path + "/nowhere").c_str(), link.c_str()), 0);
         ASSERT_EQ(::lchown(link.c_str(), other, other), 0);
       },
       1, 1},
      {"another user's file",
       [&](uid_t victim, uid_t other, const std::string&) {
         write_file(candidate_of(victim, 0), "x", 0600);
         ASSERT_EQ(::chown(candidate_of(victim, 0).c_str(), other, other), 0);
       },
       1, 1},
      {"the first three names taken",
       [&](uid_t victim, uid_t other, const std::string&) {
         for (unsigned i = 0; i < 3; ++i) foreign_directory(candidate_of(victim, i), other, 0700);
       },
       3, 3},
      // Endpoints that met in the second name before the plant at the first
      // went away: later ones must join them there, not remake the first.
      {"ours already at the second name, the first free",
       [&](uid_t victim, uid_t, const std::string&) {
         foreign_directory(candidate_of(victim, 1), victim, 0700);
       },
       1, 0},
  };
  // User ids nobody else on the machine uses for this: numbered after this
  // process, so that parallel runs do not meet.
  const uid_t base = 200000 + static_cast<uid_t>(::getpid() % 100000) * 20;
  uid_t next_uid = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const uid_t victim = next_uid++;
    const uid_t other = next_uid++;
    c.plant(victim, other, scratch.path.string());
    if (HasFatalFailure()) return;
    platform::ChildHandle child;
    ASSERT_EQ(test_support::spawn_child("meet_as_user",
                                        {std::to_string(victim), unique_name("met"), "first"},
                                        &child),
              Status::kOk);
    EXPECT_EQ(test_support::wait_child(child, kTimeoutMs), 0)
        << "the victim's endpoints did not meet";
    struct stat st;
    ASSERT_EQ(::lstat(candidate_of(victim, c.chosen).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, victim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (unsigned i = 0; i < c.foreign; ++i) {
      ASSERT_EQ(::lstat(candidate_of(victim, i).c_str(), &st), 0) << "the plant stays";
      EXPECT_EQ(st.st_uid, other) << i;
    }
    if (c.foreign < c.chosen) {
      EXPECT_FALSE(exists(candidate_of(victim, 0))) << "a second directory was made";
    }
    for (unsigned i = c.chosen + 1; i < c.chosen + 3; ++i) {
      EXPECT_FALSE(exists(candidate_of(victim, i))) << i;
    }
    for (unsigned i = 0; i <= c.chosen + 1; ++i) {
      std::error_code ignored;
      std::filesystem::remove_all(candidate_of(victim, i), ignored);
    }
  }
}

// Another user who takes every fixed name still cannot keep the user out:
// the last candidate is named after a key in the user's home, which nobody
// else can read, and a planter who learnt it from /dev/shm (it can take the
// name only once the directory is gone) makes the user choose a fresh key.
TEST(OtherUsers, EveryFixedNameTakenLeadsToADirectoryNamedByTheUsersKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as two other users takes root";
  ScratchFolder scratch;
  const uid_t base = 300000 + static_cast<uid_t>(::getpid() % 100000) * 20;
  const std::string stale_key(32, 'A');
  struct Case {
    const char* label;
    bool key_known_to_the_planter;  // a key file exists and its name is taken
  };
  const Case cases[] = {{"no key yet", false}, {"the keyed name taken too", true}};
  uid_t next_uid = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const uid_t victim = next_uid++;
    const uid_t other = next_uid++;
    const std::string home = scratch.path.string() + "/home-" + std::to_string(victim);
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), victim, victim), 0);
    std::vector<std::string> planted;
    for (unsigned i = 0; i < platform::posix::kNamespaceCandidates; ++i) {
      planted.push_back(candidate_of(victim, i));
    }
    const std::string key_file = home + "/.qvx-namespace-key";
    if (c.key_known_to_the_planter) {
      write_file(key_file, stale_key, 0600);
      ASSERT_EQ(::chown(key_file.c_str(), victim, victim), 0);
      planted.push_back("/dev/shm/qvx-" + std::to_string(victim) + "-" + stale_key);
    }
    for (const std::string& path : planted) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
      ASSERT_EQ(::chown(path.c_str(), other, other), 0);
    }

    // Without a home the user is kept out, as every name is taken.
    platform::ChildHandle homeless;
    ASSERT_EQ(test_support::spawn_child("meet_as_user",
                                        {std::to_string(victim), unique_name("met"), "first"},
                                        &homeless),
              Status::kOk);
    EXPECT_EQ(test_support::wait_child(homeless, kTimeoutMs), 4)
        << "a user with no home and every name taken cannot create";

    platform::ChildHandle child;
    ASSERT_EQ(test_support::spawn_child(
                  "meet_as_user", {std::to_string(victim), unique_name("met"), "first", home},
                  &child),
              Status::kOk);
    EXPECT_EQ(test_support::wait_child(child, kTimeoutMs), 0)
        << "the victim's endpoints did not meet";

    std::ifstream in(key_file);
    std::string key;
    std::getline(in, key);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_NE(key, stale_key) << "a key whose name was taken is replaced";
    struct stat st;
    ASSERT_EQ(::lstat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string keyed = "/dev/shm/qvx-" + std::to_string(victim) + "-" + key;
    ASSERT_EQ(::lstat(keyed.c_str(), &st), 0) << keyed;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, victim);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const std::string& path : planted) {
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the plant stays";
      EXPECT_EQ(st.st_uid, other) << path;
    }
    std::error_code ignored;
    for (const std::string& path : planted) std::filesystem::remove_all(path, ignored);
    std::filesystem::remove_all(keyed, ignored);
  }
}

// ---------------------------------------------------------------------------
// 2. Planted files

struct Plant {
  const char* label;
  // Plants something at `path`; `target` is a file outside the directory.
  std::function<void(const std::string& path, const std::string& target)> plant;
};

const Plant kPlants[] = {
    {"a link to a file elsewhere",
     [](const std::string& path, const std::string& target) {
       ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
     }},
    {"a dangling link",
     [](const std::string& path, const std::string& target) {
       ASSERT_EQ(::symlink((target + ".new").c_str(), path.c_str()), 0);
     }},
    {"a file open to others",
     [](const std::string& path, const std::string&) { write_file(path, "planted", 0644); }},
    {"a file open to the group",
     [](const std::string& path, const std::string&) { write_file(path, "planted", 0620); }},
    {"someone else's file",
     [](const std::string& path, const std::string&) {
       write_file(path, "planted", 0600);
       ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
     }},
    {"a FIFO",
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
     }},
    {"a directory",
     [](const std::string& path, const std::string&) {
       ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
     }},
};

TEST(PlantedFiles, AreRefusedAndNeverWrittenThrough) {
  ensure_directory();
  ScratchFolder scratch;
  const std::string target = scratch / "target";
  const std::string target_content = "must stay as it is";
  write_file(target, target_content, 0600);
  for (const Kind& kind : kinds()) {
    for (const Plant& plant : kPlants) {
      SCOPED_TRACE(std::string(kind.label) + ", " + plant.label);
      if (needs_root(plant.label) && ::geteuid() != 0) continue;
      const std::string name = unique_name("planted");
      const std::string path = object_path(kind.kind, name);
      plant.plant(path, target);
      bool existed = false;
      EXPECT_EQ(kind.create(name, &existed), Status::kAccessDenied);
      EXPECT_EQ(kind.open(name), Status::kAccessDenied);
      EXPECT_EQ(read_file(target), target_content);
      EXPECT_FALSE(exists(target + ".new")) << "a dangling link was followed";
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the plant itself stays";
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
}

TEST(PlantedFiles, APlantedLockFileIsRefused) {
  // The namespace lock lies in the shared directory too: a link there must
  // not be followed either. Checked on a scratch copy of the directory's
  // rules, since the real lock file is in use by parallel tests.
  ScratchFolder scratch;
  const std::string dir = scratch / "namespace";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string target = scratch / "target";
  write_file(target, "lock target", 0600);
  ASSERT_EQ(::symlink(target.c_str(), (dir + "/.lock").c_str()), 0);
  int fd = -1;
  ASSERT_EQ(platform::posix::open_namespace_directory(dir, &fd), Status::kOk);
  const int lock = ::openat(fd, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  EXPECT_LT(lock, 0);
  EXPECT_EQ(errno, ELOOP);
  if (lock >= 0) ::close(lock);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// 3. Name mapping

// Bytes of a name once percent-encoded.
std::size_t encoded_length(const std::string& name) {
  std::size_t length = 0;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '-';
    length += plain ? 1 : 3;
  }
  return length;
}

TEST(NameMapping, EveryNameMapsToItsOwnSafeFileInTheDirectory) {
  const std::string base = unique_name("mapped");
  const std::vector<std::string> suffixes = {
      "", "/", "a/b", "/etc/passwd", ".", "..", "../..", "%2F", "%", "%%", " ",
      "\\", "\n", "\xC3\xA9", "\xFF",
      std::string(1000, 'a'), std::string(999, 'a') + "b", std::string(1000, '/'),
      // The longest readable form, and one byte more: the hashed form.
      std::string(platform::posix::kMaxReadableName - encoded_length(base), 'z'),
      std::string(platform::posix::kMaxReadableName - encoded_length(base) + 1, 'z'),
  };
  const std::string longest_readable = platform::posix::object_file_name(
      ObjectKind::kEvent, base + suffixes[suffixes.size() - 2]);
  const std::string shortest_hashed = platform::posix::object_file_name(
      ObjectKind::kEvent, base + suffixes[suffixes.size() - 1]);
  EXPECT_NE(longest_readable.find(".k."), std::string::npos) << longest_readable;
  EXPECT_NE(shortest_hashed.find(".h."), std::string::npos) << shortest_hashed;
  std::set<std::string> files;
  for (const std::string& suffix : suffixes) {
    for (ObjectKind kind : {ObjectKind::kSection, ObjectKind::kMutex, ObjectKind::kEvent}) {
      const std::string file = platform::posix::object_file_name(kind, base + suffix);
      SCOPED_TRACE(file);
      EXPECT_EQ(file.find('/'), std::string::npos);
      EXPECT_NE(file, ".");
      EXPECT_NE(file, "..");
      EXPECT_NE(file[0], '.') << "no object file can be taken for the lock file";
      EXPECT_LE(file.size(), 255u);
      EXPECT_TRUE(files.insert(file).second) << "two names share a file";
    }
  }
  // The bare names too: the whole name is what counts.
  for (const std::string& name : {std::string("."), std::string(".."), std::string("/")}) {
    const std::string file = platform::posix::object_file_name(ObjectKind::kEvent, name);
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_NE(file[0], '.');
  }
  // Created objects lie directly in the directory, under that file name.
  for (const std::string& suffix : suffixes) {
    const std::string name = base + suffix;
    platform::EventHandle event;
    bool existed = true;
    ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(exists(object_path(ObjectKind::kEvent, name)));
  }
}

TEST(NameMapping, KindsKeepSeparateNamespaces) {
  // On Windows the second kind would meet the first (kWrongKind); here each
  // kind has its own.
  const std::string name = unique_name("one name");
  platform::SectionHandle section;
  platform::MutexHandle mutex;
  platform::EventHandle event;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 4096, name.c_str(), &section,
                                     &existed),
            Status::kOk);
  EXPECT_FALSE(existed);
  ASSERT_EQ(platform::create_mutex(name.c_str(), &mutex, &existed), Status::kOk);
  EXPECT_FALSE(existed);
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  EXPECT_FALSE(existed);
}

TEST(NameMapping, EmptyNamesMakeUnnamedMutexesAndEvents) {
  platform::MutexHandle mutex_a, mutex_b;
  platform::EventHandle event_a, event_b;
  bool existed = true;
  ASSERT_EQ(platform::create_mutex("", &mutex_a, &existed), Status::kOk);
  EXPECT_FALSE(existed);
  ASSERT_EQ(platform::create_mutex(nullptr, &mutex_b, &existed), Status::kOk);
  ASSERT_EQ(platform::create_event("", true, &event_a, &existed), Status::kOk);
  ASSERT_EQ(platform::create_event("", false, &event_b, &existed), Status::kOk);
  EXPECT_EQ(platform::wait_mutex(mutex_a, 0), WaitResult::kSignalled);
  std::thread([&] {
    EXPECT_EQ(platform::wait_mutex(mutex_a, 0), WaitResult::kTimedOut);
    EXPECT_EQ(platform::wait_mutex(mutex_b, 0), WaitResult::kSignalled) << "a separate mutex";
    EXPECT_EQ(platform::release_mutex(mutex_b), Status::kOk);
  }).join();
  EXPECT_EQ(platform::release_mutex(mutex_a), Status::kOk);
  EXPECT_EQ(platform::wait_event(event_b, 0), WaitResult::kTimedOut) << "a separate event";
  EXPECT_EQ(platform::wait_event(event_a, 0), WaitResult::kSignalled);
}

// ---------------------------------------------------------------------------
// 4. Leftovers of dead processes

TEST(Leftovers, AnUnheldFileIsRemovedByOpenAndRemadeByCreate) {
  ensure_directory();
  const std::string garbage(8192, '\xFF');
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.label);
    const std::string name = unique_name("leftover");
    const std::string path = object_path(kind.kind, name);
    write_file(path, garbage, 0600);
    EXPECT_EQ(kind.open(name), Status::kNotFound);
    EXPECT_FALSE(exists(path)) << "open tidies a leftover away";
    write_file(path, garbage, 0600);
    bool existed = true;
    EXPECT_EQ(kind.create(name, &existed), Status::kOk);
    EXPECT_FALSE(existed);
  }
}

// args: name. Creates an event: a process's first create sweeps.
QVX_CHILD(create_event) {
  platform::EventHandle event;
  bool existed = true;
  return platform::create_event(args[0].c_str(), false, &event, &existed) == Status::kOk ? 0
                                                                                          : 90;
}

TEST(Leftovers, LeftoversOfNamesNobodyUsesAgainAreSwept) {
  ensure_directory();
  const std::string leftover = object_path(ObjectKind::kSection, unique_name("forgotten"));
  const std::string held_name = unique_name("still held");
  platform::EventHandle held;
  bool existed = true;
  ASSERT_EQ(platform::create_event(held_name.c_str(), false, &held, &existed), Status::kOk);
  write_file(leftover, std::string(4096, 'x'), 0600);
  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("create_event", {unique_name("sweeper")}, &child),
            Status::kOk);
  ASSERT_EQ(test_support::wait_child(child, kTimeoutMs), 0);
  EXPECT_FALSE(exists(leftover));
  EXPECT_TRUE(exists(object_path(ObjectKind::kEvent, held_name))) << "a held object was swept";
}

TEST(Leftovers, ARemadeObjectStartsFresh) {
  ensure_directory();
  const std::string garbage(8192, '\xFF');
  const std::string name = unique_name("fresh");
  write_file(object_path(ObjectKind::kSection, name), garbage, 0600);
  write_file(object_path(ObjectKind::kEvent, name), garbage, 0600);
  write_file(object_path(ObjectKind::kMutex, name), garbage, 0600);

  platform::SectionHandle section;
  bool existed = true;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 4096, name.c_str(), &section,
                                     &existed),
            Status::kOk);
  platform::View view;
  ASSERT_EQ(platform::map_view(section, true, 0, 0, &view), Status::kOk);
  EXPECT_EQ(view.length, 4096u) << "the leftover's size does not stand";
  const auto* bytes = static_cast<const unsigned char*>(view.address);
  EXPECT_EQ(std::count(bytes, bytes + view.length, 0), 4096);
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);

  platform::EventHandle event;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  EXPECT_EQ(platform::wait_event(event, 0), WaitResult::kTimedOut);

  platform::MutexHandle mutex;
  ASSERT_EQ(platform::create_mutex(name.c_str(), &mutex, &existed), Status::kOk);
  EXPECT_EQ(platform::wait_mutex(mutex, 0), WaitResult::kSignalled);
  EXPECT_EQ(platform::release_mutex(mutex), Status::kOk);
}

TEST(Leftovers, AReadOnlyFileSectionCannotBeOpenedForWriting) {
  ScratchFolder scratch;
  write_file(scratch / "data", "read me only", 0600);
  platform::FileHandle file;
  ASSERT_EQ(platform::open_existing_file((scratch / "data").c_str(), true, 0, &file),
            Status::kOk);
  const std::string name = unique_name("read-only-file");
  platform::SectionHandle section, opened;
  bool existed = true;
  ASSERT_EQ(platform::create_section(&file, nullptr, true, 0, name.c_str(), &section,
                                     &existed),
            Status::kOk);
  EXPECT_EQ(platform::open_section(name.c_str(), false, &opened), Status::kAccessDenied);
  EXPECT_EQ(platform::open_section(name.c_str(), true, &opened), Status::kOk);
}

// ---------------------------------------------------------------------------
// 5. No system call on uncontended paths

// Lets this thread make no system call but exit_group: any other one kills
// the process with SIGSYS.
bool forbid_system_calls() {
  sock_filter program[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0,
       static_cast<std::uint32_t>(offsetof(seccomp_data, nr))},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, static_cast<std::uint32_t>(__NR_exit_group)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS},
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Exit code: 0 when every fast path kept to user space and answered right;
// 1 + the step that answered wrong; 128 + SIGSYS when one entered the kernel.
QVX_CHILD(fast_paths) {
  platform::EventHandle event;
  platform::MutexHandle mutex;
  bool existed = true;
  if (platform::create_event(args[0].c_str(), false, &event, &existed) != Status::kOk ||
      platform::create_mutex(args[0].c_str(), &mutex, &existed) != Status::kOk ||
      !forbid_system_calls()) {
    return 90;
  }
  const bool steps[] = {
      platform::set_event(event) == Status::kOk,
      platform::wait_event(event, 0) == WaitResult::kSignalled,
      platform::wait_event(event, 0) == WaitResult::kTimedOut,
      platform::set_event(event) == Status::kOk,
      platform::set_event(event) == Status::kOk,
      platform::wait_event(event, kTimeoutMs) == WaitResult::kSignalled,
      platform::set_event(event) == Status::kOk,
      platform::wait_event(event, platform::kInfinite) == WaitResult::kSignalled,
      platform::wait_mutex(mutex, platform::kInfinite) == WaitResult::kSignalled,
      platform::wait_mutex(mutex, 0) == WaitResult::kSignalled,
      platform::wait_mutex(mutex, kTimeoutMs) == WaitResult::kSignalled,
      platform::release_mutex(mutex) == Status::kOk,
      platform::release_mutex(mutex) == Status::kOk,
      platform::release_mutex(mutex) == Status::kOk,
  };
  long code = 0;
  for (std::size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    if (!steps[i]) {
      code = static_cast<long>(i) + 1;
      break;
    }
  }
  // Straight to the kernel's exit: the C library's exit would make other
  // calls first.
  ::syscall(SYS_exit_group, code);
  return 99;
}

TEST(FastPaths, UncontendedWaitsAndSetsStayInUserSpace) {
  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("fast_paths", {unique_name("fast")}, &child),
            Status::kOk);
  EXPECT_EQ(test_support::wait_child(child, kTimeoutMs), 0)
      << "159 means a system call (SIGSYS); 1 and up a wrong answer at that step";
}

TEST(SpinDecision, CpuListsAreCountedAndDamagedOnesGiveNothing) {
  const struct {
    const char* text;
    int cpus;
  } cases[] = {
      {"0", 1},          {"0-3", 4},     {"0-3,8,10-11\n", 7}, {"5\n", 1},
      {"", 0},           {"x", 0},       {"3-1", 0},           {"0-", 0},
      {"-1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::posix::count_cpu_list(c.text), c.cpus) << "'" << c.text << "'";
  }
}

// cpu.max is "quota period" in microseconds; a quota of part of a period
// more still lets one more CPU run at once.
TEST(SpinDecision, ACpuQuotaCountsTheCpusItLetsRunAtOnce) {
  const struct {
    const char* text;
    int cpus;
  } cases[] = {
      {"100000 100000\n", 1}, {"50000 100000", 1},  {"150000 100000", 2},
      {"200000 100000", 2},    {"200001 100000", 3}, {"1 100000", 1},
      {"max 100000\n", 0},     {"", 0},              {"0 100000", 0},
      {"100000 0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::posix::cpus_of_cpu_max(c.text), c.cpus) << "'" << c.text << "'";
  }
  // The cpuset and the quota: the smaller of those known.
  const struct {
    int cpuset;
    int quota;
    int cpus;
  } limits[] = {{0, 0, 0}, {4, 0, 4}, {0, 2, 2}, {4, 2, 2}, {2, 4, 2}, {1, 8, 1}};
  for (const auto& l : limits) {
    EXPECT_EQ(platform::posix::cgroup_cpu_limit(l.cpuset, l.quota), l.cpus)
        << "cpuset " << l.cpuset << ", quota " << l.quota;
  }
}

// Spinning pays only when the other side can run meanwhile: with one CPU in
// all, online or allowed by the cgroup, it never does.
TEST(SpinDecision, OneCpuInAllNeverSpins) {
  const struct {
    long online;
    int cgroup;  // 0: no limit known
    bool pays;
  } cases[] = {
      {1, 0, false}, {2, 0, true},  {16, 0, true}, {16, 1, false},
      {16, 2, true}, {2, 8, true},  {1, 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::posix::spinning_pays_for(c.online, c.cgroup), c.pays)
        << c.online << " CPUs online, cgroup " << c.cgroup;
  }
}

// The exact pattern, in literals: four spins that miss, then the runs of
// waits without a spin grow 1, 2, 4 ... 64 and stay at 64, one spin between
// two runs.
TEST(SpinDecision, BackOffStartsAtTheFourthMissAndIsCappedAt64) {
  platform::posix::SpinHistory history;
  std::vector<int> skipped_runs;
  int spins_before_first_skip = -1;
  int spins = 0;
  int skipped = 0;
  for (int wait = 0; wait < 2000 && skipped_runs.size() < 10; ++wait) {
    if (!platform::posix::spin_allowed(history)) {
      if (spins_before_first_skip < 0) spins_before_first_skip = spins;
      ++skipped;
      continue;
    }
    if (skipped != 0) skipped_runs.push_back(skipped);
    skipped = 0;
    ++spins;
    platform::posix::record_spin(history, false);
  }
  EXPECT_EQ(spins_before_first_skip, 4) << "waits that spun, and missed, before the first "
                                           "that did not spin";
  EXPECT_EQ(skipped_runs, (std::vector<int>{1, 2, 4, 8, 16, 32, 64, 64, 64, 64}));
}

// A wait object whose spins keep ending asleep (its peer shares its CPU, or
// is idle) stops spinning for runs of waits that grow to kMaxSkip, still
// tries once between two runs, and spins on every wait again as soon as one
// spin pays.
TEST(SpinDecision, MissesBackOffAndOneSuccessRestoresSpinning) {
  using platform::posix::kMaxSkip;
  using platform::posix::kMissesBeforeBackoff;
  platform::posix::SpinHistory history;
  // Spins attempted over many waits that all miss.
  const auto attempts_over = [&history](std::uint32_t waits) {
    std::uint32_t spins = 0;
    for (std::uint32_t i = 0; i < waits; ++i) {
      if (platform::posix::spin_allowed(history)) {
        ++spins;
        platform::posix::record_spin(history, false);
      }
    }
    return spins;
  };
  EXPECT_EQ(attempts_over(kMissesBeforeBackoff), kMissesBeforeBackoff);
  // Backed off: far fewer spins than waits, but never none over a long run.
  const std::uint32_t long_run = 20 * kMaxSkip;
  const std::uint32_t spins = attempts_over(long_run);
  EXPECT_GT(spins, 0u);
  EXPECT_LT(spins, long_run / (kMaxSkip / 2));
  // The next try succeeds: every wait spins again.
  while (!platform::posix::spin_allowed(history)) {
  }
  platform::posix::record_spin(history, true);
  for (std::uint32_t i = 0; i < kMissesBeforeBackoff - 1; ++i) {
    EXPECT_TRUE(platform::posix::spin_allowed(history));
    platform::posix::record_spin(history, false);
  }
  EXPECT_TRUE(platform::posix::spin_allowed(history));
}

// ---------------------------------------------------------------------------
// 6. Launching programs; thread ids

// A script that records its standard input, its setsid group, its parent and first
// argument into the file named by its second.
constexpr char kProbeScript[] =
    "#!/bin/sh\n"
    "{ readlink /proc/self/fd/0; cut -d' ' -f6 /proc/$$/stat; cut -d' ' -f4 /proc/$$/stat;"
    " echo \"$1\"; } > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n";

// Restores the working folder and PATH when a test changed them.
struct EnvironmentGuard {
  std::filesystem::path folder = std::filesystem::current_path();
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ~EnvironmentGuard() {
    std::filesystem::current_path(folder);
    ::setenv("PATH", path.c_str(), 1);
  }
};

TEST(Launch, FindsTheProgramInPathOrTheCurrentFolderAndLeavesNoZombie) {
  for (const bool through_path : {true, false}) {
    SCOPED_TRACE(through_path ? "in PATH" : "in the current folder");
    EnvironmentGuard guard;
    ScratchFolder scratch;
    const std::string program = "qvx-probe-" + std::to_string(::getpid());
    write_file(scratch / program, kProbeScript, 0700);
    const std::string record = scratch / "record";
    if (through_path) {
      ::setenv("PATH", (scratch.path.string() + ":" + guard.path).c_str(), 1);
    } else {
      std::filesystem::current_path(scratch.path);
    }
    const std::string line = program + "  first-word   " + record;
    ASSERT_EQ(platform::launch_command_line(line.c_str()), Status::kOk);
    int wait_status = 0;
    EXPECT_EQ(::waitpid(-1, &wait_status, WNOHANG), -1) << "a child of ours is left";
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(test_support::eventually([&] { return exists(record); }, kTimeoutMs));
    std::ifstream in(record);
    std::string input, group, parent, word;
    std::getline(in, input);
    std::getline(in, group);
    std::getline(in, parent);
    std::getline(in, word);
    EXPECT_EQ(input, "/dev/null");
    EXPECT_NE(std::stol(group), static_cast<long>(::getsid(0))) << "setsid was not called";
    EXPECT_NE(std::stol(parent), static_cast<long>(::getpid())) << "not detached";
    EXPECT_EQ(word, "first-word");
  }
}

TEST(Launch, FindsTheProgramInTheRunningProgramsFolder) {
  EnvironmentGuard guard;
  ScratchFolder scratch;
  std::filesystem::current_path(scratch.path);
  ::setenv("PATH", "/nonexistent", 1);
  std::string name = unique_name("launched");
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  platform::EventHandle event;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &event, &existed), Status::kOk);
  const std::string program =
      std::filesystem::path(platform::current_program_path()).filename().string();
  const std::string line = program + " --child set_named_event " + name;
  ASSERT_EQ(platform::launch_command_line(line.c_str()), Status::kOk);
  EXPECT_EQ(platform::wait_event(event, kTimeoutMs), WaitResult::kSignalled);
}

QVX_CHILD(set_named_event) {
  platform::EventHandle event;
  return platform::open_event(args[0].c_str(), &event) == Status::kOk &&
                 platform::set_event(event) == Status::kOk
             ? 0
             : 90;
}

// Waits, up to 60 s, for the named event: a launched program that a test
// can let go of.
QVX_CHILD(wait_for_named_event) {
  platform::EventHandle event;
  if (platform::open_event(args.at(0).c_str(), &event) != Status::kOk) return 90;
  return platform::wait_event(event, 60000) == WaitResult::kSignalled ? 0 : 91;
}

TEST(Launch, AProgramWithItsOwnOutputKeepsNoDescriptorOfOurs) {
  // Our standard output on a pipe, as under `client | cat`, and one more
  // descriptor of ours without close-on-exec: neither may reach the
  // program, or the reader's end would not close while it runs.
  ScratchFolder scratch;
  std::string name = unique_name("let go");
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  platform::EventHandle release;
  bool existed = true;
  ASSERT_EQ(platform::create_event(name.c_str(), false, &release, &existed), Status::kOk);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int saved_output = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_output, 0);
  ::fcntl(saved_output, F_SETFD, FD_CLOEXEC);
  ASSERT_EQ(::dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);
  const std::string line =
      platform::current_program_path() + " --child wait_for_named_event " + name;
  platform::LaunchFailure failure;
  const Status launched = platform::launch_command_line(
      line.c_str(), (scratch / "program.log").c_str(), &failure);
  ::dup2(saved_output, STDOUT_FILENO);
  ::close(saved_output);
  ::close(pipe_ends[1]);
  ASSERT_EQ(launched, Status::kOk) << failure.system_error;

  // Every write end is closed now unless the program holds one.
  pollfd ready{pipe_ends[0], POLLIN, 0};
  const int polled = ::poll(&ready, 1, 10000);
  char byte = 0;
  const ssize_t got = polled == 1 ? ::read(pipe_ends[0], &byte, 1) : -1;
  ::close(pipe_ends[0]);
  platform::set_event(release);
  EXPECT_EQ(polled, 1) << "the pipe stayed open while the program ran";
  EXPECT_EQ(got, 0) << "the pipe did not end";
}

TEST(Launch, ANonExecutableOrMissingProgramIsNotFound) {
  EnvironmentGuard guard;
  ScratchFolder scratch;
  write_file(scratch / "not-executable", kProbeScript, 0600);
  ::setenv("PATH", scratch.path.string().c_str(), 1);
  EXPECT_EQ(platform::launch_command_line("not-executable x y"), Status::kNotFound);
  EXPECT_EQ(platform::launch_command_line((scratch / "missing").c_str()), Status::kNotFound);
  EXPECT_EQ(platform::launch_command_line(scratch.path.string().c_str()), Status::kNotFound)
      << "a folder is no program";
}

TEST(Threads, AnEndedThreadIsNotAlive) {
  std::uint32_t ended = 0;
  std::thread([&] { ended = platform::current_thread_id(); }).join();
  EXPECT_TRUE(test_support::eventually([&] { return !platform::thread_is_alive(ended); }));
  EXPECT_FALSE(platform::thread_is_alive(0));
  EXPECT_FALSE(platform::thread_is_alive(0xFFFFFFFFu));
}

// A zombie (a process that ended and is not yet reaped) has ended; a
// thread started later has another mark than one started before.
TEST(Threads, StartMarksTellAThreadFromALaterOneAndAZombieHasEnded) {
  const std::uint64_t mine = platform::thread_start_mark(platform::current_thread_id());
  EXPECT_GT(mine, 1u) << "our own /proc/<tid>/stat was not read";
  EXPECT_EQ(platform::thread_start_mark(platform::current_thread_id()), mine);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  const auto id = static_cast<std::uint32_t>(child);
  EXPECT_TRUE(test_support::eventually([&] { return platform::thread_start_mark(id) == 0; }))
      << "a zombie was taken for a running thread";
  EXPECT_FALSE(platform::thread_is_alive(id));
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(platform::thread_start_mark(0), 0u);
  EXPECT_EQ(platform::thread_start_mark(0xFFFFFFFFu), 0u);
  EXPECT_NE(platform::describe_thread(platform::current_thread_id()).find(
                "of process " + std::to_string(::getpid())),
            std::string::npos)
      << platform::describe_thread(platform::current_thread_id());
}

// A thread of another user runs although kill() may not reach it (EPERM):
// seen from a process that dropped to the user nobody, our thread (root's)
// is alive and has its mark. The suite runs as root, where EPERM never
// comes otherwise.
TEST(Threads, AnotherUsersThreadIsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  const auto root_thread = platform::current_thread_id();
  const std::uint64_t mark = platform::thread_start_mark(root_thread);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() != kNobody) {
      _exit(10);
    }
    if (::kill(static_cast<pid_t>(root_thread), 0) == 0 || errno != EPERM) _exit(11);
    if (!platform::thread_is_alive(root_thread)) _exit(12);
    _exit(platform::thread_start_mark(root_thread) == mark ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "could not drop to the user nobody";
  EXPECT_NE(WEXITSTATUS(status), 11) << "kill() from another user did not give EPERM";
  EXPECT_NE(WEXITSTATUS(status), 12) << "another user's thread was taken for dead";
  EXPECT_NE(WEXITSTATUS(status), 13) << "another user's thread had another mark";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The folder for the server's log: XDG_RUNTIME_DIR, then TMPDIR, each only
// when absolute (an empty or relative one would put the log wherever the
// process happens to run), else /tmp; no separator at the end.
TEST(Process, TheUserTemporaryFolderTakesOnlyAbsoluteFolders) {
  struct Case {
    const char* runtime_dir;  // null: unset
    const char* tmpdir;
    const char* expected;
  };
  const Case cases[] = {
      {"/run/user/7", "/var/tmp", "/run/user/7"},
      {"/run/user/7//", nullptr, "/run/user/7"},
      {"", "/var/tmp/", "/var/tmp"},
      {"run/user/7", "/var/tmp", "/var/tmp"},
      {"./here", nullptr, "/tmp"},
      {nullptr, "relative", "/tmp"},
      {nullptr, "", "/tmp"},
      {nullptr, nullptr, "/tmp"},
      {"/", nullptr, "/"},
  };
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> runtime_dir = saved("XDG_RUNTIME_DIR");
  const std::optional<std::string> tmpdir = saved("TMPDIR");
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const Case& c : cases) {
    set("XDG_RUNTIME_DIR", c.runtime_dir);
    set("TMPDIR", c.tmpdir);
    EXPECT_EQ(platform::user_temporary_folder(), c.expected)
        << "XDG_RUNTIME_DIR " << (c.runtime_dir ? c.runtime_dir : "unset") << ", TMPDIR "
        << (c.tmpdir ? c.tmpdir : "unset");
  }
  set("XDG_RUNTIME_DIR", runtime_dir ? runtime_dir->c_str() : nullptr);
  set("TMPDIR", tmpdir ? tmpdir->c_str() : nullptr);
}

// ---------------------------------------------------------------------------
// Lost wake-ups: a process killed between clearing an object's word and
// waking its sleeper leaves the sleeper unwoken. Acted out on the word
// itself, in the object's file: the sleeper is a child waiting without limit,
// which must still get the object.

// Waits without limit for the mutex (args[1] "mutex") or event named
// args[0]; exits 0 once it has it.
QVX_CHILD(wait_without_limit) {
  const bool mutex = args.at(1) == "mutex";
  platform::MutexHandle m;
  platform::EventHandle e;
  const Status opened = mutex ? platform::open_mutex(args.at(0).c_str(), &m)
                              : platform::open_event(args.at(0).c_str(), &e);
  if (opened != Status::kOk) return 2;
  const WaitResult got = mutex ? platform::wait_mutex(m, platform::kInfinite)
                               : platform::wait_event(e, platform::kInfinite);
  if (got != WaitResult::kSignalled) return 3;
  if (mutex) platform::release_mutex(m);
  return 0;
}

// The 32-bit words of an object's file, mapped.
struct ObjectWords {
  void* address = MAP_FAILED;
  std::size_t length = 0;
  ObjectWords(const std::string& path, std::size_t bytes) : length(bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
  }
  ~ObjectWords() {
    if (address != MAP_FAILED) ::munmap(address, length);
  }
  std::atomic_ref<std::uint32_t> at(std::size_t offset) {
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(static_cast<char*>(address) + offset));
  }
};

TEST(LostWakeUps, ASleeperWhoseWakeUpWasLostStillGetsTheObject) {
  // glibc's lock word: the holder's thread id, and the waiters bit, which
  // tells a release to wake a sleeper. The word follows the file's magic
  // and a reserved word (mutex.cpp); an event's file starts with its state
  // and its count of sleepers (event.cpp).
  constexpr std::uint32_t kWaitersBit = 0x80000000u;
  constexpr std::size_t kMutexWord = 8;
  constexpr std::size_t kEventState = 0, kEventSleepers = 4;
  for (const bool mutex : {true, false}) {
    SCOPED_TRACE(mutex ? "mutex" : "event");
    const std::string name = unique_name("lost wake-up");
    platform::MutexHandle m;
    platform::EventHandle e;
    bool existed = false;
    ASSERT_EQ(mutex ? platform::create_mutex(name.c_str(), &m, &existed)
                    : platform::create_event(name.c_str(), false, &e, &existed),
              Status::kOk);
    if (mutex) {
      ASSERT_EQ(platform::wait_mutex(m, 0), WaitResult::kSignalled);
    }
    ObjectWords words(object_path(mutex ? ObjectKind::kMutex : ObjectKind::kEvent, name),
                      4096);
    ASSERT_NE(words.address, MAP_FAILED);

    platform::ChildHandle child;
    ASSERT_EQ(test_support::spawn_child("wait_without_limit",
                                        {name, mutex ? "mutex" : "event"}, &child),
              Status::kOk);
    // The child is asleep once it has marked the object (and a moment more,
    // to be in the kernel).
    ASSERT_TRUE(test_support::eventually([&] {
      return mutex ? (words.at(kMutexWord).load() & kWaitersBit) != 0
                   : words.at(kEventSleepers).load() != 0;
    })) << "the child never waited";
    platform::sleep_ms(200);

    if (mutex) {
      // The holder cleared the word and died before its wake; we, a locker
      // coming in between, took the free mutex: our id alone, no waiters
      // bit. Our release then wakes nobody.
      std::atomic_ref<std::uint32_t> word = words.at(kMutexWord);
      word.store(word.load() & ~kWaitersBit);
      ASSERT_EQ(platform::release_mutex(m), Status::kOk);
    } else {
      // A setter stored 1 and died before its wake.
      words.at(kEventState).store(1);
    }
    EXPECT_EQ(test_support::wait_child(child, 10000), 0)
        << "the sleeper was never woken";
  }
}

// ---------------------------------------------------------------------------
// 7. Sections whose file another process shrinks

// Shrinks the file at args[0] to args[1] bytes: the peer that truncates.
QVX_CHILD(shrink_file) {
  return ::truncate(args.at(0).c_str(), static_cast<off_t>(std::stoul(args.at(1)))) == 0 ? 0
                                                                                        : 2;
}

void shrink_in_another_process(const std::string& path, std::size_t bytes) {
  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("shrink_file", {path, std::to_string(bytes)}, &child),
            Status::kOk);
  ASSERT_EQ(test_support::wait_child(child, kTimeoutMs), 0) << "the truncation failed";
}

TEST(ShrunkSections, TouchingLostPagesDamagesTheViewInsteadOfEndingTheProcess) {
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const auto page_bytes = static_cast<std::size_t>(page);
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only view" : "writable view");
    const std::string name = unique_name("shrunk");
    platform::SectionHandle section;
    bool existed = false;
    ASSERT_EQ(platform::create_section(nullptr, nullptr, false,
                                       static_cast<std::uint32_t>(3 * page_bytes),
                                       name.c_str(), &section, &existed),
              Status::kOk);
    platform::View writer;
    ASSERT_EQ(platform::map_view(section, false, 0, 0, &writer), Status::kOk);
    auto* bytes = static_cast<unsigned char*>(writer.address);
    bytes[10] = 1;
    bytes[page_bytes + 10] = 2;
    bytes[2 * page_bytes + 10] = 3;
    platform::View view;
    ASSERT_EQ(platform::map_view(section, read_only, 0, 0, &view), Status::kOk);
    const auto* seen = static_cast<volatile const unsigned char*>(view.address);

    // An untouched view of another section stays as it was.
    const std::string other_name = unique_name("not shrunk");
    platform::SectionHandle other;
    ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 4096, other_name.c_str(),
                                       &other, &existed),
              Status::kOk);
    platform::View other_view;
    ASSERT_EQ(platform::map_view(other, false, 0, 0, &other_view), Status::kOk);
    static_cast<unsigned char*>(other_view.address)[0] = 9;

    shrink_in_another_process(object_path(ObjectKind::kSection, name), page_bytes);
    // The first page is still the file's: shared, as it was.
    EXPECT_EQ(seen[10], 1);
    EXPECT_FALSE(platform::view_is_damaged(view));
    // Past the new end: zeros, and the view is marked, not the process ended.
    EXPECT_EQ(seen[2 * page_bytes + 10], 0);
    EXPECT_TRUE(platform::view_is_damaged(view));
    EXPECT_EQ(seen[page_bytes + 10], 0);
    EXPECT_FALSE(platform::view_is_damaged(other_view));
    EXPECT_EQ(static_cast<unsigned char*>(other_view.address)[0], 9);
    // A writer's lost pages take writes that reach nobody.
    bytes[2 * page_bytes + 20] = 7;
    EXPECT_EQ(bytes[2 * page_bytes + 20], 7);
    EXPECT_TRUE(platform::view_is_damaged(writer));
    bytes[20] = 5;
    EXPECT_EQ(seen[20], 5) << "the page the file kept is still shared";

    EXPECT_EQ(platform::unmap_view(view), Status::kOk);
    EXPECT_EQ(platform::unmap_view(writer), Status::kOk);
    EXPECT_EQ(platform::unmap_view(other_view), Status::kOk);
    // A new view sees the file as it is now.
    platform::View after;
    ASSERT_EQ(platform::map_view(section, false, 0, 0, &after), Status::kOk);
    EXPECT_EQ(after.length, page_bytes);
    EXPECT_FALSE(platform::view_is_damaged(after));
    EXPECT_EQ(platform::unmap_view(after), Status::kOk);
  }
}

// An unnamed section is a memfd, which can be sealed: it cannot be shrunk
// at all, not even by a process of the user that reaches it through
// /proc/<pid>/fd.
TEST(ShrunkSections, AnUnnamedSectionCannotBeShrunk) {
  platform::SectionHandle section;
  bool existed = false;
  ASSERT_EQ(platform::create_section(nullptr, nullptr, false, 8192, "", &section, &existed),
            Status::kOk);
  platform::View view;
  ASSERT_EQ(platform::map_view(section, false, 0, 0, &view), Status::kOk);
  static_cast<unsigned char*>(view.address)[5000] = 4;
  std::string memfd;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string fd = entry.path().filename().string();
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // No other unnamed section is open in this process now.
    if (target.find("memfd:section.") != std::string::npos) {
      memfd = "/proc/" + std::to_string(::getpid()) + "/fd/" + fd;
    }
  }
  ASSERT_FALSE(memfd.empty()) << "the section's memfd was not found";
  platform::ChildHandle child;
  ASSERT_EQ(test_support::spawn_child("shrink_file", {memfd, "0"}, &child), Status::kOk);
  EXPECT_EQ(test_support::wait_child(child, kTimeoutMs), 2) << "the shrink went through";
  EXPECT_EQ(static_cast<volatile unsigned char*>(view.address)[5000], 4);
  EXPECT_FALSE(platform::view_is_damaged(view));
  EXPECT_EQ(platform::unmap_view(view), Status::kOk);
}

// A bus error that is not about a view of ours is left as it was: the
// handler hands it on to the handler before it (a sanitizer's, which
// aborts) or to the default action; either way the process ends by the
// signal.
QVX_CHILD(bus_error_elsewhere) {
  platform::SectionHandle section;
  bool existed = false;
  platform::View view;
  if (platform::create_section(nullptr, nullptr, false, 4096, "", &section, &existed) !=
          Status::kOk ||
      platform::map_view(section, false, 0, 0, &view) != Status::kOk) {
    return 2;  // the guard is installed with the first view
  }
  if (args.at(0) == "sent") {
    ::kill(::getpid(), SIGBUS);
    return 3;
  }
  const int fd = ::memfd_create("elsewhere", 0);
  if (fd < 0 || ::ftruncate(fd, 8192) != 0) return 4;
  auto* mapped = static_cast<volatile unsigned char*>(
      ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) return 5;
  mapped[5000] = 1;
  return 6;
}

TEST(ShrunkSections, OtherBusErrorsStillEndTheProcess) {
  for (const char* how : {"fault", "sent"}) {
    platform::ChildHandle child;
    ASSERT_EQ(test_support::spawn_child("bus_error_elsewhere", {how}, &child), Status::kOk);
    const int code = test_support::wait_child(child, kTimeoutMs);
    EXPECT_TRUE(code == 128 + SIGBUS || code == 128 + SIGABRT) << how << ": " << code;
  }
}

}  // namespace
