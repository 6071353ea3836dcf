"""Raw HTTP/1.1 on loopback for the gateway's framing and attack tests:
a connection that writes bytes and reads answers by their framing, a
request as bytes."""

import socket
import time


class Conn:
    """One raw HTTP/1.1 connection: bytes out, answers read by their framing
    (Content-Length or chunked), nothing interpreted.  A reset counts as
    the server closing."""

    REST_S = 30  # how long rest() waits for the server to close

    def __init__(self, port, timeout=15, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.buf = b""
        self.eof = False

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, data):
        """Sends all of data; False when the server closed or reset first."""
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def _recv(self):
        if self.eof:
            return b""
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
        return chunk

    def pump(self):
        """Takes what has arrived, without waiting."""
        self.sock.setblocking(False)
        try:
            while chunk := self._recv():
                self.buf += chunk
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)

    def _fill(self):
        chunk = self._recv()
        if not chunk:
            raise EOFError(f"the server closed the connection (after {self.buf[-200:]!r})")
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def _bytes(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def head(self):
        """(status, {lower-case name: [values]}) of the next answer."""
        status = int(self._line().split()[1])
        headers = {}
        while line := self._line():
            name, _, value = line.decode(errors="replace").partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return status, headers

    def answer(self, head=False):
        """(status, {lower-case name: [values]}, body)."""
        status, headers = self.head()
        return status, headers, self.body(status, headers, head)

    def body(self, status, headers, head=False):
        body = b""
        if head or status in (204, 304) or 100 <= status < 200:
            return body
        if "chunked" in headers.get("transfer-encoding", []):
            while size := int(self._line().split(b";")[0], 16):
                body += self._bytes(size)
                self._line()
            self._line()
        elif "content-length" in headers:
            body = self._bytes(int(headers["content-length"][0]))
        else:
            body = self.rest()
        return body

    def rest(self, bound=None):
        """Everything the server sends until it closes; a connection still
        open after `bound` seconds (REST_S unless given) fails."""
        bound = self.REST_S if bound is None else bound
        out, self.buf = self.buf, b""
        deadline = time.monotonic() + bound
        while not self.eof:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the connection is still open after {bound}s: {out[-200:]!r}")
            self.sock.settimeout(left)
            try:
                out += self._recv()
            except socket.timeout:
                raise AssertionError(f"the connection is still open after {bound}s: {out[-200:]!r}") from None
        return out

    def close(self):
        self.sock.close()


def request(method, path, token=None, headers=(), body=b"", length=True):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    lines += list(headers)
    if body and length:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body
