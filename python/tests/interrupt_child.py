"""The process that Ctrl-C is sent to, for test_interrupts.py: it waits where
it is told to, reports when KeyboardInterrupt reached it (on the monotonic
clock, which the parent shares), and then shows that its viewer still works.

    interrupt_child.py connect QUEUE       connect() waits for a server that never comes
    interrupt_child.py full QUEUE          a polyline waits on a full queue
    interrupt_child.py render QUEUE        render(wait=True) waits for a server that draws nothing

Lines on standard output: "waiting" just before the wait begins, then
"interrupted T" or "not interrupted ...", and for "full" "usable ID" once
a later call went through after the parent lets the server go on."""

import sys
import time

import numpy as np

import qvx


def ring(n):
    s = np.linspace(0.0, 2.0 * np.pi, n, endpoint=False)
    return np.column_stack([10 * np.cos(s), 10 * np.sin(s), 0.01 * np.arange(n)])


def say(line):
    print(line, flush=True)


def main():
    mode, queue = sys.argv[1], sys.argv[2]
    if mode == "connect":
        try:
            say("waiting")
            qvx.connect(queue=queue, start_server=False, timeout=30.0)
            say("not interrupted: connected")
        except KeyboardInterrupt:
            say(f"interrupted {time.monotonic()}")
        except qvx.Error as e:
            say(f"not interrupted: {e}")
        return 0
    v = qvx.connect(queue=queue, start_server=False, timeout=10.0, send_timeout=30.0)
    say("connected")
    sys.stdin.readline()  # the parent has stopped the server
    try:
        say("waiting")
        if mode == "full":
            v.polyline(ring(64 * 20))
        else:
            v.render(wait=True, timeout=30.0)
        say("not interrupted: delivered")
    except KeyboardInterrupt:
        say(f"interrupted {time.monotonic()}")
    except qvx.Error as e:
        say(f"not interrupted: {e}")
    sys.stdin.readline()  # the parent has let the server go on
    ident = v.polyline(ring(10), colour=(1.0, 0.0, 0.0))
    v.render()
    say(f"usable {ident}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
