"""Unix sockets served on a thread of their own: SocketThread under them,
DatagramSink, which hands each datagram that arrives to received() (the
journal listener, notification sockets), and SocketTrap, a stream socket that
counts connections, for bus addresses that should never be dialled or peers
that hang up."""

import os
import select
import socket
import struct
import threading
import time
from pathlib import Path

from tests.common.waiting import TIMEOUT


class SocketThread:
    """A bound unix socket served by sync() on a thread of its own, until
    close(). sync() may also be called directly, to take in at once whatever
    is waiting."""

    def _serve(self, sock, path, mode, backlog=None):
        self.path = Path(path)
        self.sock = sock
        self.sock.bind(str(self.path))
        os.chmod(self.path, mode)
        if backlog is not None:
            self.sock.listen(backlog)
        self.sock.setblocking(False)
        self._closing = False
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._closing:
            ready, _, _ = select.select([self.sock, self._wake_r], [], [])
            if self.sock in ready:
                self.sync()

    def sync(self):
        raise NotImplementedError

    def close(self):
        if self._closing:
            return
        self._closing = True
        os.write(self._wake_w, b'x')
        self._thread.join(TIMEOUT)
        self.sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


class DatagramSink(SocketThread):
    """A SOCK_DGRAM unix socket read on a thread; keeps what arrives.

    sync() receives whatever is queued right now, so a caller that saw some
    later effect of the sender (a write to stdout) can tell which datagrams
    came before it.
    """

    def __init__(self, path, mode=0o666):
        self.lock = threading.RLock()
        self._serve(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM), path, mode)

    def sync(self):
        with self.lock:
            while True:
                try:
                    data, ancdata, flags, _addr = self.sock.recvmsg(
                        1 << 20, socket.CMSG_SPACE(16 * 4))
                except (BlockingIOError, OSError):
                    return
                fds = []
                for level, kind, payload in ancdata:
                    if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                        count = len(payload) // 4
                        fds.extend(struct.unpack(f'{count}i', payload[:count * 4]))
                # An entry too big for a datagram arrives as a memfd.
                for fd in fds:
                    with os.fdopen(fd, 'rb') as passed:
                        passed.seek(0)
                        data += passed.read()
                self.received(time.monotonic(), data, bool(flags & socket.MSG_TRUNC))

    def received(self, when, data, truncated):
        raise NotImplementedError


class SocketTrap(SocketThread):
    """A listening unix stream socket that counts connections.

    mode 'hold' keeps accepted connections open without a word (a peer that
    never answers), 'close' hangs up on each at once.
    """

    def __init__(self, path, mode='hold'):
        self.mode = mode
        self.lock = threading.Lock()
        self._accepted = 0
        self.held = []
        self._serve(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM), path, 0o666, backlog=16)

    @property
    def address(self):
        return f'unix:path={self.path}'

    def sync(self):
        with self.lock:
            while True:
                try:
                    conn, _ = self.sock.accept()
                except (BlockingIOError, OSError):
                    return
                self._accepted += 1
                if self.mode == 'close':
                    conn.close()
                else:
                    self.held.append(conn)

    def accepted(self):
        """Connections made so far, including those not yet accepted."""
        self.sync()
        return self._accepted

    def close(self):
        super().close()
        for conn in self.held:
            conn.close()
