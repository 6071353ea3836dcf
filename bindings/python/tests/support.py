"""Shared pieces of the binding's tests: the environment, the simulator as a
child process, a scripted UDP peer on the loopback address and frame
helpers.

VIREDE_LIBRARY names the built libvirede.so and VIREDE_SIM the built
virede-sim; the suites that need them skip with a message when they are
not set.
"""

import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)  # bindings/python

# The tests exercise the package of this source tree.
if PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)

LIBRARY = os.environ.get("VIREDE_LIBRARY") or None
SIM = os.environ.get("VIREDE_SIM") or None


def require_library():
    if not LIBRARY:
        raise unittest.SkipTest("VIREDE_LIBRARY is not set: set it to the built libvirede.so "
                                "(ctest sets it)")
    if not os.path.exists(LIBRARY):
        raise unittest.SkipTest("VIREDE_LIBRARY=%s does not exist" % LIBRARY)


def require_simulator():
    require_library()
    if not SIM:
        raise unittest.SkipTest("VIREDE_SIM is not set: set it to the built virede-sim "
                                "(ctest sets it)")
    if not os.access(SIM, os.X_OK):
        raise unittest.SkipTest("VIREDE_SIM=%s is not an executable" % SIM)


# --- frames ------------------------------------------------------------------

HEADER = 0x33


def checksum(data):
    return sum(data) & 0xFF


def frame(address, code, payload=b""):
    body = bytes([HEADER, address, code, len(payload)]) + bytes(payload)
    return body + bytes([checksum(body)])


def ack(code, status=0, address=1):
    """The 7-byte acknowledgement: byte 4 repeats the code, byte 5 is the
    status."""
    return frame(address, code, bytes([code, status]))


def hexbytes(text):
    return bytes.fromhex(text)


# --- a scripted UDP peer -----------------------------------------------------

class UdpPeer:
    """A controller stand-in on 127.0.0.1: records every datagram it gets
    and answers through `reply(frame) -> bytes | None` (None: silence).
    By default it answers the next scripted reply, one per datagram."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = []
        self._script = []
        self.reply = self._scripted
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def script(self, *replies):
        """Replies for the next datagrams, in order (None: no reply)."""
        with self._cond:
            self._script = list(replies)
            self.reply = self._scripted

    def _scripted(self, _frame):
        return self._script.pop(0) if self._script else None

    def clear(self):
        with self._cond:
            self.received = []

    def wait_for(self, count, timeout=2.0):
        """Waits until `count` datagrams have come; gives them all."""
        end = time.monotonic() + timeout
        with self._cond:
            while len(self.received) < count and time.monotonic() < end:
                self._cond.wait(end - time.monotonic())
            return list(self.received)

    def _run(self):
        while not self._stop:
            r, _, _ = select.select([self.sock], [], [], 0.05)
            if not r:
                continue
            try:
                data, addr = self.sock.recvfrom(4096)
            except OSError:
                return
            with self._cond:
                self.received.append(data)
                answer = self.reply(data)
                self._cond.notify_all()
            if answer:
                self.sock.sendto(answer, addr)

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


# --- the simulator -----------------------------------------------------------

class SimProcess:
    """virede-sim as a child process on an ephemeral loopback UDP port."""

    def __init__(self, *args, timeout=5.0, udp="127.0.0.1:0"):
        self.proc = subprocess.Popen([SIM, "--udp", udp, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self._buffer = b""
        line = self.read_line(timeout)
        if not line or not line.startswith("virede-sim ready"):
            self.stop()
            raise RuntimeError("virede-sim gave no ready line: %r" % line)
        self.fields = dict(w.split("=", 1) for w in line.split() if "=" in w)
        self.port = int(self.fields["udp"].rsplit(":", 1)[1])

    def read_line(self, timeout):
        end = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], left)
            if not r:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def command(self, line, timeout=3.0):
        """One command on its standard input; gives the answer line."""
        self.proc.stdin.write((line + "\n").encode())
        return self.read_line(timeout)

    def stop(self):
        """SIGTERM to the simulator's own PID, then its exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        return self.proc.returncode


def clean_env(**changes):
    """The environment of a child Python without the library settings of
    this run, with `changes` applied (None removes a variable)."""
    env = dict(os.environ)
    for key in ("VIREDE_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH"):
        env.pop(key, None)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env
