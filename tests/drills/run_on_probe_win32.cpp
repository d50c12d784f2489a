// run_on_probe_win32.cpp: how long a terminated process goes on running
// after the mutex it held was handed to a waiter as abandoned.
//
//   run_on_probe [ROUNDS]
//
// Each round starts this program again as a holder: it takes a named mutex
// and counts up a word of a named section as fast as it can, with a second
// thread idling beside it, as every test process has its watchdog. A second
// copy, the waiter, waits for the mutex. The probe then terminates the
// holder (TerminateProcess). The waiter, handed the mutex abandoned, watches
// the word for 20 ms: if it still moves, the dead holder ran on after its
// mutex was handed on. On Windows a thread's mutexes are abandoned once the
// thread has ended, so the count is 0 there; docs/reliability.md says what
// wine did.
//
// This looks at the system, not at our code, so it calls the Windows API
// itself.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kMutexName[] = "qvx run-on probe mutex";
constexpr char kSectionName[] = "qvx run-on probe section";
constexpr double kWatchUs = 20000.0;

// The section's words.
struct Shared {
  volatile LONG counter;      // counted up by the holder
  volatile LONG moved;        // how far it moved after the hand-over
  volatile LONG last_move_us; // when it last moved, after the hand-over
  volatile LONG wait_result;  // what the waiter's wait returned
};

DWORD WINAPI idle(LPVOID) {
  for (;;) Sleep(1000);
}

double microseconds_since(const LARGE_INTEGER& start, const LARGE_INTEGER& frequency) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - start.QuadPart) * 1e6 /
         static_cast<double>(frequency.QuadPart);
}

int hold(HANDLE mutex, Shared* shared) {
  CreateThread(nullptr, 0, &idle, nullptr, 0, nullptr);
  WaitForSingleObject(mutex, INFINITE);
  for (;;) shared->counter = shared->counter + 1;
}

int wait(HANDLE mutex, Shared* shared) {
  const DWORD result = WaitForSingleObject(mutex, 10000);
  const LONG at_hand_over = shared->counter;
  LONG seen = at_hand_over;
  LARGE_INTEGER frequency, start;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  for (double us = 0; us < kWatchUs; us = microseconds_since(start, frequency)) {
    const LONG now = shared->counter;
    if (now != seen) {
      seen = now;
      shared->last_move_us = static_cast<LONG>(us);
    }
  }
  shared->moved = seen - at_hand_over;
  shared->wait_result = static_cast<LONG>(result);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex);
  return 0;
}

bool start(const char* role, PROCESS_INFORMATION* out) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  char line[MAX_PATH + 32];
  std::snprintf(line, sizeof line, "\"%s\" %s", self, role);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  return CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, out) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutexName);
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, 0, 4096, kSectionName);
  if (mutex == nullptr || section == nullptr) return 1;
  auto* shared = static_cast<Shared*>(
      MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Shared)));
  if (shared == nullptr) return 1;
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) return hold(mutex, shared);
  if (argc > 1 && std::strcmp(argv[1], "wait") == 0) return wait(mutex, shared);

  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  int ran_on = 0;
  int abandoned = 0;
  LONG longest_us = 0;
  for (int round = 0; round < rounds; ++round) {
    std::memset(const_cast<Shared*>(shared), 0, sizeof(Shared));
    PROCESS_INFORMATION holder{}, waiter{};
    if (!start("hold", &holder)) return 1;
    while (shared->counter < 1000) Sleep(0);  // it holds the mutex
    if (!start("wait", &waiter)) return 1;
    Sleep(30);  // the waiter is waiting
    TerminateProcess(holder.hProcess, 137);
    WaitForSingleObject(waiter.hProcess, INFINITE);
    WaitForSingleObject(holder.hProcess, INFINITE);
    if (shared->wait_result == static_cast<LONG>(WAIT_ABANDONED)) ++abandoned;
    if (shared->moved != 0) {
      ++ran_on;
      if (shared->last_move_us > longest_us) longest_us = shared->last_move_us;
    }
    CloseHandle(holder.hProcess);
    CloseHandle(holder.hThread);
    CloseHandle(waiter.hProcess);
    CloseHandle(waiter.hThread);
  }
  std::printf("run-on: %d rounds, mutex handed on abandoned in %d, the "
              "terminated holder ran on afterwards in %d, for up to %ld "
              "microseconds\n",
              rounds, abandoned, ran_on, static_cast<long>(longest_us));
  return 0;
}
