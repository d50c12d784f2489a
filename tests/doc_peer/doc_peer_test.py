"""The peer written from docs/*.md against the real QVX.exe and demo.

    doc_peer_test.py BIN_DIR CASE

CASE is one of
  client-to-server  the peer sends the demonstration's nine messages to a real
                    `QVX.exe --headless --image`; nine applied, and the
                    picture is the real demo's
  server-for-demo   the peer serves "QVX Connection" and checks the real demo's
                    nine messages byte for byte against the documented records
  dead-writer       a peer writer is killed holding the writer turn and the
                    write mutex with a block taken; the real demo still delivers
                    all nine messages to the real server
  idle-heal         the same death on a queue nobody sends to: the real server
                    alone gives the block back (xqueue-inspect: sound, 1024
                    free), and then the peer's client, handed the writer turn
                    abandoned, delivers the nine messages
  dead-server       a peer server is killed while a peer client stays
                    attached: the client's next send returns 11, a real
                    QVX.exe serves the name again (the dead server's region
                    still held) and the real demo's nine messages are applied
Exits 0 when the case holds, 1 with a message when not. A watchdog ends a
case that hangs.
"""

import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvx_doc_peer as peer  # noqa: E402

WATCHDOG_S = 120
DEMO_QUEUE = "QVX Connection"
CHILDREN = []


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def start(args, **kw):
    child = subprocess.Popen(args, **kw)
    CHILDREN.append(child)
    return child


def stop_children():
    for child in CHILDREN:
        if child.poll() is None:
            child.kill()
            child.wait()


def finish(child, what, seconds=60):
    """The exit status of a child, or a plain failure when it runs on."""
    try:
        child.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        fail(f"{what} still runs after {seconds} s")
    return child.returncode


def output_of(child, what, seconds=60):
    try:
        return child.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        fail(f"{what} still runs after {seconds} s")


def wait_for(predicate, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            fail(f"waited {seconds} s for {what}")
        time.sleep(0.02)


def png_pixels(path):
    """(width, height, rows of bytes) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path} is not a PNG")
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour_type = ihdr[:4]
    if depth != 8 or colour_type not in (2, 6):
        fail(f"{path}: PNG depth {depth} colour type {colour_type} not read here")
    bpp = 3 if colour_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if filt == 1:
                line[x] = (line[x] + a) & 255
            elif filt == 2:
                line[x] = (line[x] + b) & 255
            elif filt == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def server(bin_dir, work, queue, *extra):
    args = [os.path.join(bin_dir, "QVX.exe"), "--queue", queue, "--headless", "--no-preview",
            "--size", "320x240", "--trace", os.path.join(work, "trace.txt"),
            "--pid-file", os.path.join(work, "server.pid"), *extra]
    log = open(os.path.join(work, "server.err"), "wb")
    child = start(args, stdout=subprocess.PIPE, stderr=log)
    line = child.stdout.readline().decode()
    if not line.startswith("QVX server ready"):
        fail(f"the server did not become ready: {line!r}; log: "
             + open(os.path.join(work, "server.err")).read())
    return child


def applied_lines(work, count):
    path = os.path.join(work, "trace.txt")

    def done():
        return os.path.exists(path) and len(open(path).read().splitlines()) >= count
    wait_for(done, f"{count} trace lines")
    return open(path).read().splitlines()


def check_nine_applied(lines, who):
    commands = ["clearAll", "new", "write", "new", "write", "new", "write", "setCamera", "render"]
    if len(lines) != 9:
        fail(f"{who}: {len(lines)} trace lines, not 9:\n" + "\n".join(lines))
    for number, (line, command) in enumerate(zip(lines, commands), start=1):
        words = line.split()
        if words[0] != command or not line.endswith("result=ok"):
            fail(f"{who}: message {number} traced as {line!r}, expected {command} ... result=ok")


def send_demo(queue, what):
    """The peer's client sends the demo's nine messages on `queue`; a send
    that does not return Ok fails the case as "<what> of message N returned R"."""
    endpoint = peer.Endpoint.open(queue)
    try:
        for number, message in enumerate(peer.demo_messages(), start=1):
            result = endpoint.send(message)
            if result != peer.OK:
                fail(f"{what} of message {number} returned {result}")
    finally:
        endpoint.close()


def case_client_to_server(bin_dir, work):
    # The real demo against the real server: the reference picture.
    os.mkdir(os.path.join(work, "ref"))
    os.mkdir(os.path.join(work, "peer"))
    ref_dir, peer_dir = os.path.join(work, "ref"), os.path.join(work, "peer")
    ref = server(bin_dir, ref_dir, DEMO_QUEUE, "--image", os.path.join(ref_dir, "scene.png"),
                 "--exit-after-renders", "1")
    demo = start([os.path.join(bin_dir, "demo")], stdout=subprocess.DEVNULL)
    if finish(demo, "the real demo") != 0:
        fail(f"the real demo exited with {demo.returncode}")
    if finish(ref, "the reference server") != 0:
        fail(f"the reference server exited with {ref.returncode}")
    check_nine_applied(applied_lines(ref_dir, 9), "real demo")

    # The peer's client against the real server, on a queue of its own.
    queue = f"doc peer {os.getpid()}"
    srv = server(bin_dir, peer_dir, queue, "--image", os.path.join(peer_dir, "scene.png"),
                 "--exit-after-renders", "1")
    send_demo(queue, "the peer's send")
    if finish(srv, "the server") != 0:
        fail(f"the server fed by the peer exited with {srv.returncode}")
    peer_lines = applied_lines(peer_dir, 9)
    check_nine_applied(peer_lines, "peer client")
    ref_lines = applied_lines(ref_dir, 9)
    if peer_lines != ref_lines:
        fail("the traces differ:\n" + "\n".join(f"{a}\n{b}" for a, b in zip(ref_lines, peer_lines) if a != b))
    log = open(os.path.join(peer_dir, "server.err")).read()
    if "9 messages received, 9 applied, 0 skipped" not in log:
        fail("the server's final line does not count nine applied:\n" + log)
    ref_png, peer_png = os.path.join(ref_dir, "scene.png"), os.path.join(peer_dir, "scene.png")
    if png_pixels(ref_png) != png_pixels(peer_png):
        fail("the peer's picture differs from the demo's in its pixels")
    same_bytes = open(ref_png, "rb").read() == open(peer_png, "rb").read()
    print(f"nine applied, traces equal, pictures equal (pixels; bytes {'equal' if same_bytes else 'differ'})")


def case_server_for_demo(bin_dir, work):
    endpoint = peer.Endpoint.create(DEMO_QUEUE)
    received = []
    try:
        demo = start([os.path.join(bin_dir, "demo")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while len(received) < 9 and time.monotonic() < deadline:
            endpoint.wait_for_message(200)
            while True:
                result, data, sequence = endpoint.receive()
                if result == peer.EMPTY:
                    break
                if result != peer.OK:
                    fail(f"the peer's receive returned {result}")
                received.append((sequence, data))
        out, err = output_of(demo, "the demo")
        if demo.returncode != 0:
            fail(f"the demo exited with {demo.returncode}: {err.decode()}")
        if b"attempting to start server" in out + err:
            fail("the demo did not find the peer's server")
        # Nothing more comes.
        time.sleep(0.3)
        result, data, _ = endpoint.receive()
        if result != peer.EMPTY:
            fail(f"a tenth message ({len(data or b'')} bytes) came")
        free = endpoint.load(peer.H_FREE_COUNT)
        sent, read = endpoint.load(peer.H_SENT), endpoint.load(peer.H_READ)
    finally:
        endpoint.close()
    expected = peer.demo_messages()
    if len(received) != 9:
        fail(f"{len(received)} messages received, not 9")
    for number, ((sequence, data), want) in enumerate(zip(received, expected), start=1):
        if sequence != number:
            fail(f"message {number} carries sequence {sequence}")
        if len(data) != len(want):
            fail(f"message {number}: {len(data)} bytes, the docs say {len(want)}")
        diff = [i for i in range(len(want)) if data[i] != want[i]]
        if diff:
            first = diff[0]
            command = want[:16].split(b"\0")[0].decode()
            fail(f"message {number} ({command}): {len(diff)} bytes differ "
                 f"from the documented record, first at offset {first}: "
                 f"got {data[first:first + 8].hex()} documented {want[first:first + 8].hex()}")
    if (free, sent, read) != (1024, 9, 9):
        fail(f"after the demo: free count {free}, messages sent {sent}, read {read}")
    print("nine messages, every byte as documented; free 1024, sent 9, read 9")


def dead_writer_child(queue, ready_path):
    """Takes the writer turn and the write mutex, stores one block, and waits
    to be killed."""
    endpoint = peer.Endpoint.open(queue)
    message = peer.demo_messages()[2]  # a write: nine blocks

    def hold_until_killed():
        open(ready_path, "w").close()
        time.sleep(WATCHDOG_S)
        sys.exit(1)
    endpoint.send(message, stop_at=hold_until_killed)
    sys.exit(1)


def kill_writer_in_store(bin_dir, work, queue):
    """A peer writer that dies holding the writer turn and the write mutex,
    one block off the free list."""
    ready = os.path.join(work, "ready")
    child = start([sys.executable, __file__, bin_dir, "dead-writer-child", queue, ready])
    wait_for(lambda: os.path.exists(ready), "the peer writer to hold the write mutex")
    endpoint = peer.Endpoint.open(queue)
    try:
        free = endpoint.load(peer.H_FREE_COUNT)
        write_word = endpoint.write_mutex.obj.map[8:12]
        turn_word = endpoint.turn.obj.map[8:12]
    finally:
        endpoint.close()
    if free != 1023:
        fail(f"the killed writer should have left one block taken: free count {free}")
    if struct.unpack("<I", write_word)[0] & 0x3FFFFFFF != child.pid:
        fail(f"the write mutex is not held by the writer: word {write_word.hex()}")
    if struct.unpack("<I", turn_word)[0] & 0x3FFFFFFF != child.pid:
        fail(f"the writer-turn mutex is not held by the writer: word {turn_word.hex()}")
    child.kill()
    child.wait()


def case_dead_writer(bin_dir, work):
    srv = server(bin_dir, work, DEMO_QUEUE, "--exit-after-renders", "1")
    kill_writer_in_store(bin_dir, work, DEMO_QUEUE)
    demo = start([os.path.join(bin_dir, "demo")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = output_of(demo, "the demo after the writer died")
    if demo.returncode != 0:
        fail(f"the demo exited with {demo.returncode} after the writer died: {err.decode()}")
    if finish(srv, "the server") != 0:
        fail(f"the server exited with {srv.returncode}")
    check_nine_applied(applied_lines(work, 9), "demo after a dead writer")
    lines = open(os.path.join(work, "trace.txt")).read().splitlines()
    sequences = [int(w.split("=")[1]) for line in lines for w in line.split() if w.startswith("sequence=")]
    if sequences != list(range(1, 10)):
        fail(f"sequences {sequences}: the dead writer's message must not be counted")
    print("writer killed holding the turn and the write mutex; the demo delivered all nine")


def inspect(bin_dir, queue):
    run = subprocess.run([os.path.join(bin_dir, "xqueue-inspect"), queue], capture_output=True,
                         timeout=30)
    return run.returncode, run.stdout.decode()


def case_idle_heal(bin_dir, work):
    queue = f"doc peer {os.getpid()}"
    srv = server(bin_dir, work, queue, "--exit-after-renders", "1")
    kill_writer_in_store(bin_dir, work, queue)
    healed = "free list: 1024 blocks reached, count 1024"

    def sound():
        rc, text = inspect(bin_dir, queue)
        return rc == 0 and healed in text and "on neither list: 0 blocks" in text
    wait_for(sound, "the idle server to give the dead writer's block back", seconds=30)
    send_demo(queue, "after the death the peer's send")
    if finish(srv, "the server") != 0:
        fail(f"the server exited with {srv.returncode}")
    check_nine_applied(applied_lines(work, 9), "peer client after a dead writer")
    print("the idle server healed the queue; the peer took the abandoned turn and sent nine")


def dead_server_child(queue, ready_path):
    """Serves the queue and reads nothing until it is killed."""
    endpoint = peer.Endpoint.create(queue)  # kept: its mappings hold the mutexes
    open(ready_path, "w").close()
    time.sleep(WATCHDOG_S)
    endpoint.close()
    sys.exit(1)


def case_dead_server(bin_dir, work):
    ready = os.path.join(work, "ready")
    child = start([sys.executable, __file__, bin_dir, "dead-server-child", DEMO_QUEUE, ready])
    wait_for(lambda: os.path.exists(ready), "the peer server to serve")
    client = peer.Endpoint.open(DEMO_QUEUE)
    try:
        first = client.send(peer.demo_messages()[0])
        if first != peer.OK:
            fail(f"a send to the living peer server returned {first}")
        child.kill()
        child.wait()
        client.last_probe = 0.0  # the next send probes at once
        result = client.send(peer.demo_messages()[0])
        if result != peer.NO_SERVER:
            fail(f"a send to the killed peer server returned {result}, not 11")
        if client.load(peer.H_SERVERS, peer._ACQUIRE) != 0:
            fail("the probe that found the server dead left its count")
        # The dead server's region is still held by the client: the real
        # server must lay it out afresh, not refuse it as still served. A
        # living section keeps its size, so the successor asks for the same
        # geometry (a larger one would be refused with 10).
        srv = server(bin_dir, work, DEMO_QUEUE, "--exit-after-renders", "1",
                     "--capacity", str(client.capacity), "--block-size", str(client.block_size))
        demo = start([os.path.join(bin_dir, "demo")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = output_of(demo, "the demo after the server died")
        if demo.returncode != 0:
            fail(f"the demo exited with {demo.returncode}: {err.decode()}")
        if finish(srv, "the successor server") != 0:
            fail(f"the successor server exited with {srv.returncode}")
        check_nine_applied(applied_lines(work, 9), "demo to the successor of a killed server")
    finally:
        client.close()
    print("peer server killed: its client got 11, QVX.exe took the name over, nine applied")


def main():
    if len(sys.argv) == 5 and sys.argv[2] == "dead-writer-child":
        dead_writer_child(sys.argv[3], sys.argv[4])
    if len(sys.argv) == 5 and sys.argv[2] == "dead-server-child":
        dead_server_child(sys.argv[3], sys.argv[4])
    if len(sys.argv) != 3:
        fail(__doc__)
    bin_dir, case = sys.argv[1], sys.argv[2]
    cases = {"client-to-server": case_client_to_server, "server-for-demo": case_server_for_demo,
             "dead-writer": case_dead_writer, "idle-heal": case_idle_heal,
             "dead-server": case_dead_server}
    if case not in cases:
        fail(f"unknown case {case!r}")
    signal.signal(signal.SIGALRM, lambda *_: (stop_children(), fail(f"watchdog: {case} hung")))
    signal.alarm(WATCHDOG_S)
    with tempfile.TemporaryDirectory(prefix=f"qvx-doc-peer-{os.getpid()}-") as work:
        try:
            cases[case](bin_dir, work)
        finally:
            stop_children()


if __name__ == "__main__":
    main()
