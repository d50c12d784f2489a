"""A peer of the scene queue written from docs/*.md alone (Linux, x86-64).

It meets our endpoints through the object files of docs/platform.md ("The
object files, byte by byte"), follows docs/queue-region.md for the region and
docs/queue-protocol.md for attach, send, receive and repair, and builds the
scene records of docs/scene-records.md. Standard library only: glibc's
pthread_mutex_* for the mutexes, libatomic for the atomic words, syscall(2)
for the futex. One queue endpoint per `Endpoint`; every call on it comes from
the thread that opened it (the mutexes are owned by threads).
"""

import ctypes
import errno
import fcntl
import hashlib
import math
import mmap
import os
import stat
import struct
import threading
import time

# ---------------------------------------------------------------- C library

_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_atomic = ctypes.CDLL("libatomic.so.1")

_RELAXED, _ACQUIRE, _RELEASE, _ACQ_REL, _SEQ_CST = 0, 2, 3, 4, 5

_atomic.__atomic_load_4.restype = ctypes.c_uint32
_atomic.__atomic_load_4.argtypes = [ctypes.c_void_p, ctypes.c_int]
_atomic.__atomic_store_4.restype = None
_atomic.__atomic_store_4.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int]
_atomic.__atomic_fetch_add_4.restype = ctypes.c_uint32
_atomic.__atomic_fetch_add_4.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int]
_atomic.__atomic_fetch_sub_4.restype = ctypes.c_uint32
_atomic.__atomic_fetch_sub_4.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int]
_atomic.__atomic_compare_exchange_4.restype = ctypes.c_bool
_atomic.__atomic_compare_exchange_4.argtypes = [
    ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), ctypes.c_uint32, ctypes.c_int, ctypes.c_int]

# Module-level names: inside a class body Python would mangle "__atomic_...".
_atomic_load = getattr(_atomic, "__atomic_load_4")
_atomic_store = getattr(_atomic, "__atomic_store_4")
_atomic_fetch_add = getattr(_atomic, "__atomic_fetch_add_4")
_atomic_fetch_sub = getattr(_atomic, "__atomic_fetch_sub_4")
_atomic_compare_exchange = getattr(_atomic, "__atomic_compare_exchange_4")

for _name in ("pthread_mutex_trylock", "pthread_mutex_unlock", "pthread_mutex_consistent",
              "pthread_mutexattr_init", "pthread_mutexattr_settype",
              "pthread_mutexattr_setpshared", "pthread_mutexattr_setrobust"):
    getattr(_libc, _name).restype = ctypes.c_int
_libc.pthread_mutex_trylock.argtypes = [ctypes.c_void_p]
_libc.pthread_mutex_unlock.argtypes = [ctypes.c_void_p]
_libc.pthread_mutex_consistent.argtypes = [ctypes.c_void_p]
_libc.pthread_mutex_init.argtypes = [ctypes.c_void_p, ctypes.c_void_p]


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_libc.pthread_mutex_clocklock.restype = ctypes.c_int
_libc.pthread_mutex_clocklock.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(_Timespec)]
_libc.syscall.restype = ctypes.c_long

_SYS_FUTEX = 202  # x86-64
_FUTEX_WAKE = 1
_FUTEX_WAIT_BITSET = 9
_FUTEX_BITSET_MATCH_ANY = 0xFFFFFFFF
_CLOCK_MONOTONIC = 1

MUTEX_MAGIC = 0x514D5458
EVENT_MAGIC = 0x51455654
MUTEX_FILE_SIZE = 48  # x86-64
EVENT_FILE_SIZE = 12
NONE = 0xFFFFFFFF
CONTINUES = 0x80000000

# Result codes (docs/queue-region.md).
OK, NOT_OPEN, OBJECT_ERROR, NO_FREE_BLOCK, EMPTY = 0, 1, 3, 4, 5
BUFFER_TOO_SMALL, WAIT_FAILED, BAD_ARGUMENT, OPEN_FAILED, CREATE_FAILED, NO_SERVER = 6, 7, 8, 9, 10, 11


class PeerError(Exception):
    def __init__(self, code, what):
        super().__init__(f"{what} (result {code})")
        self.code = code


def thread_id():
    return threading.get_native_id()


def thread_is_alive(tid):
    if tid == 0 or tid > 0x7FFFFFFF:
        return False
    try:
        os.kill(tid, 0)
        return True
    except PermissionError:
        return True
    except ProcessLookupError:
        return False


# ---------------------------------------------------------- the directory

def namespace_directory():
    """The first of qvx-<euid>, qvx-<euid>.1 ... .63 that is ours, else the
    first that can be made ours (platform.md, "The directory"; the keyed
    fallback is left out)."""
    euid = os.geteuid()
    names = [f"/dev/shm/qvx-{euid}"] + [f"/dev/shm/qvx-{euid}.{i}" for i in range(1, 64)]

    def ours(path):
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return False
        return stat.S_ISDIR(st.st_mode) and st.st_uid == euid and (st.st_mode & 0o077) == 0

    for path in names:
        if ours(path):
            return path
    for path in names:
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        if ours(path):
            return path
    raise PeerError(OBJECT_ERROR, "no namespace directory of ours")


def encode_name(kind, name):
    raw = name.encode() if isinstance(name, str) else name
    enc = "".join(chr(b) if (chr(b).isascii() and (chr(b).isalnum() or chr(b) in "_-"))
                  else "%%%02X" % b for b in raw)
    if len(enc) <= 200:
        return f"{kind}.k.{enc}"
    return f"{kind}.h.{hashlib.sha256(raw).hexdigest()}"


def cut_name(text, limit=519):
    raw = text.encode()
    if len(raw) <= limit:
        return text
    raw = raw[:limit]
    while raw and (raw[-1] & 0xC0) == 0x80:
        raw = raw[:-1]
    if raw and raw[-1] >= 0xC0:
        raw = raw[:-1]
    return raw.decode(errors="ignore")


def object_names(queue):
    f = cut_name("XQueue_" + queue)
    region = "".join(c.upper() if "a" <= c <= "z" else c for c in f.replace("\\", "_"))
    return {
        "region": ("section", region),
        "write": ("mutex", cut_name("XQueue_Write_" + f)),
        "notify": ("event", cut_name("XQueue_ServerNotify_" + f)),
        "client_write": ("event", cut_name("XQueue_ClientWrite_" + f)),
        "turn": ("mutex", cut_name("XQueue_WriterTurn_" + f)),
        "free_blocks": ("event", cut_name("XQueue_FreeBlocks_" + f)),
        "life": ("mutex", cut_name("XQueue_ServerLife_" + f)),
    }


class _NamespaceLock:
    def __init__(self, directory):
        self.fd = os.open(os.path.join(directory, ".lock"),
                          os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)

    def __enter__(self):
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


class ObjectFile:
    """One held object file: a descriptor with LOCK_SH and its mapping."""

    def __init__(self, directory, kind, name, create, size=0, init=None):
        self.directory = directory
        self.file_name = encode_name(kind, name)
        self.path = os.path.join(directory, self.file_name)
        self.existed = False
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
        with _NamespaceLock(directory):
            try:
                fd = os.open(self.path, flags | (os.O_CREAT if create else 0), 0o600)
            except FileNotFoundError:
                raise PeerError(NOT_OPEN, f"no {kind} {name!r}") from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                unheld = True
            except BlockingIOError:
                unheld = False
            if unheld and not create:
                os.unlink(self.path)
                os.close(fd)
                raise PeerError(NOT_OPEN, f"{kind} {name!r} is a leftover")
            if unheld:
                os.ftruncate(fd, 0)
                os.fchmod(fd, 0o600)
                os.posix_fallocate(fd, 0, size)
            else:
                self.existed = True
            length = os.fstat(fd).st_size
            self.map = mmap.mmap(fd, length, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE) if length else None
            if unheld and init is not None:
                init(self)
            fcntl.flock(fd, fcntl.LOCK_SH)
            self.fd = fd
        self.buffer = (ctypes.c_char * len(self.map)).from_buffer(self.map) if self.map else None
        self.address = ctypes.addressof(self.buffer) if self.buffer is not None else 0

    def close(self):
        with _NamespaceLock(self.directory):
            self.buffer = None
            if self.map is not None:
                try:
                    self.map.close()
                except BufferError:
                    pass
            os.close(self.fd)
            try:
                fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
            except FileNotFoundError:
                return
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                os.unlink(self.path)
            except BlockingIOError:
                pass
            finally:
                os.close(fd)


# ------------------------------------------------------------- the objects

def _init_mutex(obj):
    attr = ctypes.create_string_buffer(64)
    _libc.pthread_mutexattr_init(attr)
    _libc.pthread_mutexattr_settype(attr, 1)      # PTHREAD_MUTEX_RECURSIVE
    _libc.pthread_mutexattr_setpshared(attr, 1)   # PTHREAD_PROCESS_SHARED
    _libc.pthread_mutexattr_setrobust(attr, 1)    # PTHREAD_MUTEX_ROBUST
    buf = (ctypes.c_char * len(obj.map)).from_buffer(obj.map)
    base = ctypes.addressof(buf)
    _libc.pthread_mutex_init(ctypes.c_void_p(base + 8), attr)
    _atomic_store(base, MUTEX_MAGIC, _RELEASE)
    del buf


def _init_event(signalled):
    def init(obj):
        buf = (ctypes.c_char * len(obj.map)).from_buffer(obj.map)
        base = ctypes.addressof(buf)
        _atomic_store(base, 1 if signalled else 0, _SEQ_CST)
        _atomic_store(base + 4, 0, _SEQ_CST)
        _atomic_store(base + 8, EVENT_MAGIC, _RELEASE)
        del buf
    return init


LOCKED, ABANDONED, TIMED_OUT = "locked", "abandoned", "timed out"


class Mutex:
    def __init__(self, obj):
        self.obj = obj
        if len(obj.map) != MUTEX_FILE_SIZE or _atomic_load(obj.address, _ACQUIRE) != MUTEX_MAGIC:
            raise PeerError(OBJECT_ERROR, f"{obj.file_name} is not a mutex of this build")
        self.word = ctypes.c_void_p(obj.address + 8)

    def _answer(self, rc):
        if rc == 0:
            return LOCKED
        if rc == errno.EOWNERDEAD:
            _libc.pthread_mutex_consistent(self.word)
            return ABANDONED
        if rc in (errno.EBUSY, errno.ETIMEDOUT):
            return TIMED_OUT
        raise PeerError(OBJECT_ERROR, f"pthread mutex call failed: {os.strerror(rc)}")

    def lock(self, timeout_ms=None):
        """LOCKED, ABANDONED (held, the owner died) or TIMED_OUT; sleeps of
        at most 50 ms, as platform.md asks."""
        answer = self._answer(_libc.pthread_mutex_trylock(self.word))
        if answer != TIMED_OUT or timeout_ms == 0:
            return answer
        deadline = None if timeout_ms is None else time.monotonic() + timeout_ms / 1000
        while True:
            now = time.monotonic()
            end = now + 0.05 if deadline is None else min(deadline, now + 0.05)
            ts = _Timespec(int(end), int((end % 1) * 1e9))
            answer = self._answer(_libc.pthread_mutex_clocklock(self.word, _CLOCK_MONOTONIC, ctypes.byref(ts)))
            if answer != TIMED_OUT:
                return answer
            if deadline is not None and time.monotonic() >= deadline:
                return self._answer(_libc.pthread_mutex_trylock(self.word))

    def unlock(self):
        rc = _libc.pthread_mutex_unlock(self.word)
        if rc != 0:
            raise PeerError(OBJECT_ERROR, f"pthread_mutex_unlock: {os.strerror(rc)}")


class Event:
    def __init__(self, obj):
        self.obj = obj
        if len(obj.map) != EVENT_FILE_SIZE or _atomic_load(obj.address + 8, _ACQUIRE) != EVENT_MAGIC:
            raise PeerError(OBJECT_ERROR, f"{obj.file_name} is not an event")
        self.state = obj.address
        self.waiters = obj.address + 4

    def set(self):
        _atomic_store(self.state, 1, _SEQ_CST)
        if _atomic_load(self.waiters, _SEQ_CST) != 0:
            _libc.syscall(_SYS_FUTEX, ctypes.c_void_p(self.state), _FUTEX_WAKE, 1, None, None, 0)

    def _take(self):
        expected = ctypes.c_uint32(1)
        return _atomic_compare_exchange(self.state, ctypes.byref(expected), 0, _SEQ_CST, _SEQ_CST)

    def wait(self, timeout_ms=None):
        """True when the event was taken, False at the deadline."""
        if self._take():
            return True
        if timeout_ms == 0:
            return False
        deadline = None if timeout_ms is None else time.monotonic() + timeout_ms / 1000
        _atomic_fetch_add(self.waiters, 1, _SEQ_CST)
        try:
            while True:
                if self._take():
                    return True
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    return self._take()
                end = now + 0.05 if deadline is None else min(deadline, now + 0.05)
                ts = _Timespec(int(end), int((end % 1) * 1e9))
                _libc.syscall(_SYS_FUTEX, ctypes.c_void_p(self.state), _FUTEX_WAIT_BITSET, 0,
                              ctypes.byref(ts), None, ctypes.c_uint32(_FUTEX_BITSET_MATCH_ANY))
        finally:
            _atomic_fetch_sub(self.waiters, 1, _SEQ_CST)


# --------------------------------------------------------------- the region

# Header word offsets (queue-region.md).
H_BLOCK_SIZE, H_PAYLOAD, H_TOTAL, H_CAPACITY = 0, 4, 8, 12
H_FREE_COUNT, H_MESSAGE_COUNT, H_CLIENTS, H_SERVERS, H_CREATOR = 16, 20, 24, 28, 32
H_SENT, H_READ, H_LONGEST, H_NEXT_SEQ = 40, 44, 48, 52
H_FREE_HEAD, H_FREE_TAIL, H_MSG_HEAD, H_MSG_TAIL = 56, 60, 64, 68
B_INDEX, B_PREV, B_NEXT, B_OWNER, B_LENGTH, B_SEQUENCE, B_PAYLOAD = 0, 4, 8, 12, 16, 20, 24


class Endpoint:
    """A client (`open`) or server (`create`) end of one queue."""

    def __init__(self):
        self.objects = []
        self.role = None

    # -- words
    def _addr(self, offset):
        return self.region.address + offset

    def load(self, offset, order=_RELAXED):
        return _atomic_load(self._addr(offset), order)

    def store(self, offset, value, order=_RELAXED):
        _atomic_store(self._addr(offset), value & 0xFFFFFFFF, order)

    def block(self, index):
        return (index + 1) * self.block_size

    def bload(self, index, field, order=_RELAXED):
        return self.load(self.block(index) + field, order)

    def bstore(self, index, field, value, order=_RELAXED):
        self.store(self.block(index) + field, value, order)

    def _valid(self, index):
        return index < self.capacity

    def _hold(self, key, create, **kw):
        kind, name = self.names[key]
        obj = ObjectFile(self.directory, kind, name, create, **kw)
        self.objects.append(obj)
        return obj

    def _optional(self, key, cls):
        try:
            return cls(self._hold(key, create=False))
        except PeerError:
            return None

    # -- attach
    @classmethod
    def create(cls, queue, capacity=1024, block_size=256):
        self = cls()
        self.names = object_names(queue)
        self.directory = namespace_directory()
        block_size = (block_size + 127) // 128 * 128
        if not 64 <= capacity <= 1048576 or (capacity + 1) * block_size >= 1 << 32:
            raise PeerError(BAD_ARGUMENT, "geometry out of range")
        self.block_size, self.payload, self.capacity = block_size, block_size - 24, capacity
        size = (capacity + 1) * block_size
        try:
            self.region = self._hold("region", True, size=size)
            if self.region.existed:
                servers = self.load(H_SERVERS, _ACQUIRE)
                if servers > 0 and thread_is_alive(self.load(H_CREATOR)):
                    raise PeerError(CREATE_FAILED, "the name is still served")
                if len(self.region.map) < size:
                    raise PeerError(CREATE_FAILED, "the living section is too small")
            self.write_mutex = Mutex(self._hold("write", True, size=MUTEX_FILE_SIZE, init=_init_mutex))
            self.notify = Event(self._hold("notify", True, size=EVENT_FILE_SIZE, init=_init_event(False)))
            self.client_write = Event(self._hold("client_write", True, size=EVENT_FILE_SIZE,
                                                 init=_init_event(True)))
            self.turn = Mutex(self._hold("turn", True, size=MUTEX_FILE_SIZE, init=_init_mutex))
            self.free_blocks = Event(self._hold("free_blocks", True, size=EVENT_FILE_SIZE,
                                                init=_init_event(False)))
            self.life = Mutex(self._hold("life", True, size=MUTEX_FILE_SIZE, init=_init_mutex))
            if self.life.lock(1000) == TIMED_OUT:
                raise PeerError(CREATE_FAILED, "a server holds the server-life mutex")
            self._lay_out()
            _atomic_fetch_add(self._addr(H_SERVERS), 1, _ACQ_REL)
        except BaseException:
            self._release_objects()
            raise
        self.role = "server"
        return self

    def _lay_out(self):
        ctypes.memset(self.region.address, 0, self.block_size)
        for offset, value in ((H_BLOCK_SIZE, self.block_size), (H_PAYLOAD, self.payload),
                              (H_TOTAL, self.capacity + 1), (H_CAPACITY, self.capacity),
                              (H_FREE_COUNT, self.capacity), (H_CREATOR, thread_id()),
                              (H_NEXT_SEQ, 1), (H_FREE_HEAD, 0), (H_FREE_TAIL, self.capacity - 1),
                              (H_MSG_HEAD, NONE), (H_MSG_TAIL, NONE)):
            self.store(offset, value)
        for i in range(self.capacity):
            base = self.block(i)
            struct.pack_into("<IIIIII", self.region.map, base, i, (i - 1) & 0xFFFFFFFF,
                             i + 1 if i + 1 < self.capacity else NONE, 0, 0, 0)
            self.region.map[base + B_PAYLOAD:base + B_PAYLOAD + 2] = b"\0\0"

    @classmethod
    def open(cls, queue):
        self = cls()
        self.names = object_names(queue)
        self.directory = namespace_directory()
        try:
            try:
                self.region = self._hold("region", False)
            except PeerError as e:
                raise PeerError(OPEN_FAILED, str(e)) from None
            if self.region.map is None or len(self.region.map) < 128:
                raise PeerError(OBJECT_ERROR, "view shorter than the header")
            bs, pl, total, cap = struct.unpack_from("<IIII", self.region.map, 0)
            if (bs < 128 or bs % 128 or pl != bs - 24 or not 64 <= cap <= 1048576
                    or total != cap + 1 or total * bs > len(self.region.map)):
                raise PeerError(OBJECT_ERROR, "geometry breaks I1 or does not fit the view")
            self.block_size, self.payload, self.capacity = bs, pl, cap
            self.write_mutex = Mutex(self._hold("write", False))
            self.notify = Event(self._hold("notify", False))
            self.client_write = Event(self._hold("client_write", False))
            self.turn = self._optional("turn", Mutex)
            self.free_blocks = self._optional("free_blocks", Event)
            self.life = self._optional("life", Mutex)
        except PeerError as e:
            self._release_objects()
            if e.code == NOT_OPEN:
                raise PeerError(OBJECT_ERROR, str(e)) from None
            raise
        _atomic_fetch_add(self._addr(H_CLIENTS), 1, _ACQ_REL)
        self.role = "client"
        self.last_probe = 0.0
        return self

    def close(self):
        if self.role is not None:
            offset = H_SERVERS if self.role == "server" else H_CLIENTS
            while True:
                seen = ctypes.c_uint32(self.load(offset, _ACQUIRE))
                if seen.value == 0 or _atomic_compare_exchange(
                        self._addr(offset), ctypes.byref(seen), seen.value - 1, _ACQ_REL, _ACQUIRE):
                    break
            if self.role == "server":
                self.life.unlock()
            self.role = None
        self._release_objects()

    def _release_objects(self):
        for obj in reversed(self.objects):
            obj.close()
        self.objects = []

    # -- the writer turn and the write mutex
    def take_turn(self, timeout_ms=None):
        """True once the turn is ours (queue-protocol.md, Send, step 2). The
        protocol waits without limit; a test peer passes a bound and gets
        False (nothing taken) when it passes."""
        if self.turn is not None:
            answer = self.turn.lock(timeout_ms)
            if answer == TIMED_OUT:
                return False
            if answer == ABANDONED:
                self.client_write.wait(0)  # set or not, the turn is ours now
                return True
        if self.client_write.wait(timeout_ms):
            return True
        if self.turn is not None:
            self.turn.unlock()
        return False

    def give_turn(self):
        self.client_write.set()
        if self.turn is not None:
            self.turn.unlock()

    def lock(self, timeout_ms):
        """OK, or WAIT_FAILED after repairing an abandoned mutex (released),
        or WAIT_FAILED on a time-out."""
        answer = self.write_mutex.lock(timeout_ms)
        if answer == LOCKED:
            return OK
        if answer == ABANDONED:
            self.repair()
            self.write_mutex.unlock()
        return WAIT_FAILED

    def _server_dead(self):
        """Probe of the server-life mutex (queue-protocol.md, "A server that dies")."""
        if self.life is None:
            return False
        if self.life.lock(0) == TIMED_OUT:
            return False
        try:
            if self.load(H_SERVERS, _ACQUIRE) > 0 and not thread_is_alive(self.load(H_CREATOR)):
                self.store(H_SERVERS, 0, _SEQ_CST)
                return True
            return self.load(H_SERVERS, _ACQUIRE) == 0
        finally:
            self.life.unlock()

    # -- send
    def send(self, message, timeout_ms=5000, stop_at=None, turn_timeout_ms=30000):
        """Sends one message. `stop_at`, for the crash tests, is called
        holding the writer turn and the write mutex with the first block
        taken off the free list and stamped, on neither list."""
        n = len(message)
        if n == 0 or n > self.capacity * self.payload:
            return BAD_ARGUMENT
        if self.load(H_SERVERS, _ACQUIRE) == 0:
            return NO_SERVER
        now = time.monotonic()
        if now - self.last_probe >= 0.1:
            self.last_probe = now
            if self._server_dead():
                return NO_SERVER
        if not self.take_turn(turn_timeout_ms):
            return WAIT_FAILED
        try:
            need = -(-n // self.payload)
            deadline = time.monotonic() + timeout_ms / 1000
            while self.load(H_FREE_COUNT, _ACQUIRE) < need:
                if self._server_dead() or self.load(H_SERVERS, _ACQUIRE) == 0:
                    return NO_SERVER
                if time.monotonic() >= deadline:
                    return WAIT_FAILED
                if self.free_blocks is not None:
                    self.free_blocks.wait(min(50, max(1, int((deadline - time.monotonic()) * 1000))))
                time.sleep(0.001)
            while True:
                left = max(0, int((deadline - time.monotonic()) * 1000))
                result = self.lock(left)
                if result == OK:
                    break
                if time.monotonic() >= deadline:
                    return result
            try:
                result = self._store(message, need, stop_at)
            finally:
                self.write_mutex.unlock()
            if result == OK:
                self.notify.set()
            return result
        finally:
            self.give_turn()

    def _store(self, message, need, stop_at):
        me = thread_id()
        sequence = self.load(H_NEXT_SEQ)
        chain = []
        for k in range(need):
            head = self.load(H_FREE_HEAD)
            if head == NONE or not self._valid(head) or self.load(H_FREE_COUNT) == 0:
                # The list ran dry though the count promised the blocks.
                self.repair()
                return NO_FREE_BLOCK
            self.store(H_FREE_COUNT, self.load(H_FREE_COUNT) - 1, _RELEASE)
            nxt = self.bload(head, B_NEXT)
            self.store(H_FREE_HEAD, nxt)
            if nxt == NONE:
                self.store(H_FREE_TAIL, NONE)
            elif self._valid(nxt):
                self.bstore(nxt, B_PREV, NONE)
            chain.append(head)
            piece = message[k * self.payload:(k + 1) * self.payload]
            base = self.block(head)
            self.region.map[base + B_PAYLOAD:base + B_PAYLOAD + len(piece)] = piece
            self.bstore(head, B_OWNER, me)
            self.bstore(head, B_SEQUENCE, sequence)
            self.bstore(head, B_LENGTH, len(piece) | (CONTINUES if k + 1 < need else 0))
            if stop_at is not None and k == 0:
                stop_at()
        tail = self.load(H_MSG_TAIL)
        for k, index in enumerate(chain):
            self.bstore(index, B_PREV, chain[k - 1] if k else tail)
            self.bstore(index, B_NEXT, chain[k + 1] if k + 1 < need else NONE)
        self.store(H_MSG_TAIL, chain[-1])
        if tail == NONE:
            self.store(H_MSG_HEAD, chain[0], _RELEASE)
        else:
            self.bstore(tail, B_NEXT, chain[0], _RELEASE)
        self.store(H_MESSAGE_COUNT, self.load(H_MESSAGE_COUNT) + need, _RELEASE)
        self.store(H_NEXT_SEQ, sequence + 1)
        self.store(H_SENT, self.load(H_SENT) + 1)
        self.store(H_LONGEST, max(self.load(H_LONGEST), len(message)))
        return OK

    # -- receive
    def _walk(self, first):
        """The blocks of the message starting at `first`, and its bytes, or
        None when the chain is damaged (queue-protocol.md, "Damage")."""
        blocks, parts = [], []
        index = first
        sequence = None
        while True:
            if not self._valid(index) or len(blocks) >= self.capacity:
                return None
            if self.bload(index, B_INDEX) != index:
                return None
            word = self.bload(index, B_LENGTH)
            length = word & ~CONTINUES
            if length == 0 or length > self.payload:
                return None
            seq = self.bload(index, B_SEQUENCE)
            if sequence is None:
                sequence = seq
            elif seq != sequence:
                return None
            base = self.block(index) + B_PAYLOAD
            parts.append(bytes(self.region.map[base:base + length]))
            blocks.append(index)
            if not word & CONTINUES:
                return blocks, b"".join(parts), sequence
            index = self.bload(index, B_NEXT, _ACQUIRE)
            if index == NONE:
                return None

    def receive(self):
        """(OK, bytes, sequence), or (EMPTY, None, None), or (code, None, None)."""
        head = self.load(H_MSG_HEAD, _ACQUIRE)
        if head == NONE:
            if (self.load(H_FREE_COUNT) != self.capacity or self.load(H_MESSAGE_COUNT) != 0):
                answer = self.write_mutex.lock(0)
                if answer == ABANDONED:
                    self.repair()
                if answer != TIMED_OUT:
                    self.write_mutex.unlock()
            return EMPTY, None, None
        walked = self._walk(head)
        if walked is None:
            return OBJECT_ERROR, None, None
        blocks, data, sequence = walked
        result = self.lock(1000)
        if result != OK:
            return result, None, None
        try:
            before = self.load(H_FREE_COUNT)
            after_head = self.bload(blocks[-1], B_NEXT)
            self.store(H_MSG_HEAD, after_head)
            if after_head == NONE:
                self.store(H_MSG_TAIL, NONE)
            else:
                self.bstore(after_head, B_PREV, NONE)
            self.store(H_MESSAGE_COUNT, self.load(H_MESSAGE_COUNT) - len(blocks))
            me = thread_id()
            for index in blocks:
                self.bstore(index, B_LENGTH, 0)
                self.bstore(index, B_OWNER, me)
            free_tail = self.load(H_FREE_TAIL)
            self.bstore(blocks[0], B_PREV, free_tail)
            self.bstore(blocks[-1], B_NEXT, NONE)
            if free_tail == NONE:
                self.store(H_FREE_HEAD, blocks[0])
            else:
                self.bstore(free_tail, B_NEXT, blocks[0])
            self.store(H_FREE_TAIL, blocks[-1])
            after = before + len(blocks)
            self.store(H_FREE_COUNT, after, _RELEASE)
            self.store(H_READ, self.load(H_READ) + 1)
        finally:
            self.write_mutex.unlock()
        mark = max(1, self.capacity // 8)
        if self.free_blocks is not None and (before // mark != after // mark or after == self.capacity):
            self.free_blocks.set()
        return OK, data, sequence

    def wait_for_message(self, timeout_ms):
        deadline = time.monotonic() + timeout_ms / 1000
        while True:
            if self.load(H_MSG_HEAD, _ACQUIRE) != NONE:
                return True
            left = int((deadline - time.monotonic()) * 1000)
            if left <= 0:
                return False
            if self.notify.wait(left) and self.load(H_MSG_HEAD, _ACQUIRE) == NONE:
                time.sleep(0.001)

    # -- repair (queue-protocol.md, "A writer that dies holding the write mutex")
    def repair(self):
        for offset, value in ((H_BLOCK_SIZE, self.block_size), (H_PAYLOAD, self.payload),
                              (H_TOTAL, self.capacity + 1), (H_CAPACITY, self.capacity)):
            self.store(offset, value)
        kept, kept_last_seq, kept_last_len = [], None, 0
        seen = set()
        current, current_seq, current_len = [], None, 0
        index = self.load(H_MSG_HEAD)
        for _ in range(self.capacity):
            if index == NONE or not self._valid(index) or index in seen:
                break
            if self.bload(index, B_INDEX) != index:
                break
            word = self.bload(index, B_LENGTH)
            length = word & ~CONTINUES
            if length == 0 or length > self.payload:
                break
            seq = self.bload(index, B_SEQUENCE)
            if current and seq != current_seq:
                break
            seen.add(index)
            if not current:
                current_seq = seq
            current.append(index)
            current_len += length
            if not word & CONTINUES:
                kept += current
                kept_last_seq, kept_last_len = current_seq, current_len
                current, current_len = [], 0
            index = self.bload(index, B_NEXT)
        for k, block in enumerate(kept):
            self.bstore(block, B_PREV, kept[k - 1] if k else NONE)
            self.bstore(block, B_NEXT, kept[k + 1] if k + 1 < len(kept) else NONE)
        self.store(H_MSG_HEAD, kept[0] if kept else NONE, _RELEASE)
        self.store(H_MSG_TAIL, kept[-1] if kept else NONE)
        self.store(H_MESSAGE_COUNT, len(kept))
        kept_set = set(kept)
        free = [i for i in range(self.capacity) if i not in kept_set]
        for k, block in enumerate(free):
            self.bstore(block, B_INDEX, block)
            self.bstore(block, B_LENGTH, 0)
            self.bstore(block, B_PREV, free[k - 1] if k else NONE)
            self.bstore(block, B_NEXT, free[k + 1] if k + 1 < len(free) else NONE)
        self.store(H_FREE_HEAD, free[0] if free else NONE)
        self.store(H_FREE_TAIL, free[-1] if free else NONE)
        self.store(H_FREE_COUNT, len(free), _RELEASE)
        if kept and kept_last_seq == self.load(H_NEXT_SEQ):
            self.store(H_NEXT_SEQ, kept_last_seq + 1)
            self.store(H_SENT, self.load(H_SENT) + 1)
            self.store(H_LONGEST, max(self.load(H_LONGEST), kept_last_len))
            self.notify.set()


# ------------------------------------------------------------ scene records

def _f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def header(command, object_id=0, kind=0, colour=(0, 0, 0), object_defaults=False,
           camera_defaults=False):
    rec = bytearray(184)
    cmd = command.encode()
    rec[0:len(cmd) + 1] = cmd + b"\0"
    if object_defaults:
        struct.pack_into("<iBB", rec, 16, object_id, 1, 0)
        struct.pack_into("<3d", rec, 24, 0, 0, 0)
        struct.pack_into("<3d", rec, 48, 1, 1, 1)
        struct.pack_into("<3i", rec, 72, *colour)
        struct.pack_into("<3d", rec, 88, 1, 1, 1)
        struct.pack_into("<dd", rec, 112, 5, 1)
        struct.pack_into("<iiiiII", rec, 160, kind, 0, 0, 0, 7, 28)
    if camera_defaults:
        struct.pack_into("<B", rec, 20, 1)
        struct.pack_into("<i", rec, 160, 6)
    return rec


POLYLINES = [  # colour, option_a, option_b, scalar_c
    ((10, 10, 10), 1, 1, 0.02),
    ((100, 100, 10), 4, 2, 0.07),
    ((0, 40, 40), 2, 1, 0.02),
]


def demo_sample(polyline, i):
    """The seven floats of sample i of polyline 1, 2 or 3 (scene-records.md)."""
    t = _f32(_f32(float(i)) / 10.0)
    s = _f32(_f32(float(i)) / 20.0)
    x, y = _f32(10 * math.sin(t)), _f32(10 * math.cos(t))
    z = _f32(_f32(0.04) * _f32(float(i)))
    if polyline == 1:
        values = (_f32(10 * math.sin(s)), 0.0, 0.0, 1.0)
    elif polyline == 2:
        values = (10.0, _f32(12 * math.sin(s)), _f32(12 * math.cos(s)), 0.0)
    else:
        values = (_f32(6 * math.cos(s)), 0.0, 0.0, 1.0)
    return (x, y, z) + values


def demo_messages():
    """The nine messages of the demonstration, byte for byte."""
    messages = [bytes(header("clearAll"))]
    for number, (colour, option_a, option_b, scalar_c) in enumerate(POLYLINES, start=1):
        rec = bytearray(1992)
        rec[:184] = header("new", object_id=number, kind=4, colour=colour, object_defaults=True)
        messages.append(bytes(rec[:184]))
        cmd = b"write\0"
        rec[0:len(cmd)] = cmd  # the bytes after the terminator keep "new"'s tail
        struct.pack_into("<IBB", rec, 184, 64, option_a, option_b)
        struct.pack_into("<f", rec, 192, scalar_c)
        for i in range(64):
            struct.pack_into("<7f", rec, 196 + 28 * i, *demo_sample(number, i))
        messages.append(bytes(rec))
    cam = bytearray(272)
    cam[:184] = header("setCamera", camera_defaults=True)
    struct.pack_into("<3d3ddd3d", cam, 184, 0, 0, 60, 0, 0, 0, 55, 64, 0, 0, 0)
    messages.append(bytes(cam))
    messages.append(bytes(header("render")))
    return messages
