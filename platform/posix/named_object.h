// named_object.h: the posix backend's named objects, kept as files in a
// per-user directory (docs/platform.md, "Named objects").
//
// Sections, mutexes and events are all files in one directory per user
// (/dev/shm/qvx-<uid>/, or the next candidate when another user took that
// name first). A
// process holds an object by holding a descriptor of its file with a shared
// flock on it; the object dies with its last holder. The functions here are
// called by section.cpp, mutex.cpp and event.cpp (and by the posix tests);
// they may be called from any thread.

#ifndef QVX_PLATFORM_POSIX_NAMED_OBJECT_H_
#define QVX_PLATFORM_POSIX_NAMED_OBJECT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <string_view>

#include "platform/platform.h"

namespace platform::posix {

// Objects of different kinds never share a name: each kind has its own
// prefix in the file name. kTurnOrder: the order in which a mutex's turn
// waits are served, beside the mutex of the same name (mutex.cpp).
enum class ObjectKind : std::uint8_t { kSection, kMutex, kEvent, kTurnOrder };

// An encoded name longer than this is replaced by the SHA-256 of the name,
// so every file name stays well under the file system's 255-byte limit.
inline constexpr std::size_t kMaxReadableName = 200;

// The names this user's namespace directory may have, tried in this order
// by every process of the user: /dev/shm/qvx-<euid>, then
// /dev/shm/qvx-<euid>.1 ... .63. Another local user can make a directory or
// a link under the first name before us (/dev/shm is open to everyone), but
// cannot take a name that is ours already.
inline constexpr unsigned kNamespaceCandidates = 64;
std::string namespace_directory_candidate(unsigned i);
// All kNamespaceCandidates of them, in the order they are tried.
std::vector<std::string> namespace_directory_candidates();

// Whether a home directory from the user database may hold the namespace
// key: an absolute path. A relative one would be taken from each process's
// own working folder, so two processes of the user would read two keys.
bool is_usable_home(const char* directory);

// Opens this user's namespace directory: the first candidate that is
// already a private directory of ours, else the first one that can be made
// ours (created with mode 0700). After the fixed candidates comes a last
// one, /dev/shm/qvx-<euid>-<key>, where the key is 32 random hex digits
// kept in <home>/.qvx-namespace-key (home from the user database), so that
// a user whose every fixed name is taken by another still gets a directory
// nobody could foresee; a key whose name is found taken is replaced. Every
// process of the user chooses the same way, so all of them meet in one
// directory. kAccessDenied when every candidate is held by something else
// (every fixed one taken and no home to keep a key in). On success *out is a descriptor the
// caller closes and *path (when not null) the directory's path.
Status open_user_namespace(int* out, std::string* path);

// The path open_user_namespace chooses (making the directory if need be);
// empty when none can be had.
std::string namespace_directory_path();

// The file name (no directory) of an object: "<kind>.k.<name with every byte
// outside [A-Za-z0-9_-] written %XX>" or, when that would be longer than
// kMaxReadableName, "<kind>.h.<sha256 hex of the name>". Injective, and never
// contains '/' nor equals "." or "..".
std::string object_file_name(ObjectKind kind, std::string_view name);

// Opens `path` as a namespace directory, creating it with mode 0700 when it
// is missing. kAccessDenied unless it is a real directory (not a link),
// owned by the effective user, with no group or other permissions. On
// success *out is a descriptor the caller closes.
Status open_namespace_directory(const std::string& path, int* out);

// One process's hold on an object. While `fd` is open it carries a shared
// flock, which keeps the object alive.
struct ObjectHold {
  int fd = -1;
  std::string file_name;  // empty: an unnamed object (a memfd)
  dev_t device = 0;       // identity of the file, so that close never
  ino_t inode = 0;        // unlinks a file that replaced ours
};

// Makes a fresh object's file ready: `fd` is open for reading and writing,
// empty, mode 0600, and nobody else can see it until this returns.
using Initialiser = std::function<Status(int fd)>;

// Creates the object of that name, or takes a hold on the living one
// (*existed true; `initialise` is not called). An empty or null name makes
// an unnamed object that only this hold refers to.
Status create_object(ObjectKind kind, const char* name,
                     const Initialiser& initialise, ObjectHold* out,
                     bool* existed);

// Takes a hold on the living object of that name: kNotFound when there is
// none (a dead holder's leftover file is removed), kInvalidName for an empty
// name. `read_only` opens the file for reading only.
Status open_object(ObjectKind kind, const char* name, bool read_only,
                   ObjectHold* out);

// Gives up the hold; the last holder's close removes the file. Safe on an
// empty hold.
void close_object(ObjectHold* hold);

// Removes the object file `file_name` when nobody holds it any more and it
// is still the file of that identity. For a holder that gave up its hold in
// a way close_object cannot see: the last view of a section closed before.
void remove_if_unheld(const std::string& file_name, dev_t device, ino_t inode);

// Maps the first `size` bytes of an object's file shared and writable;
// kFailed when the file is shorter (it is not an object of that kind, or a
// peer shrank it). With `guard`, the mapping is guarded as section views
// are (section.cpp, "The guard of views whose file shrinks"): should a peer
// shrink the file later, this process touches zero pages of its own instead
// of dying of SIGBUS. *guard is the guard's record (-1: the table is full,
// the mapping works unguarded), for unmap_object_region.
Status map_object_region(int fd, std::size_t size, void** out, std::int32_t* guard = nullptr);
// Unmaps what map_object_region mapped with a guard, withdrawing the guard
// first.
void unmap_object_region(void* address, std::size_t size, std::int32_t guard);

// The guard's table (section.cpp): records a mapping, or withdraws it.
std::int32_t guard_mapping(void* address, std::size_t length, int protection);
void unguard_mapping(std::int32_t record, void* address);

}  // namespace platform::posix

#endif  // QVX_PLATFORM_POSIX_NAMED_OBJECT_H_
