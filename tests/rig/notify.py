"""The service manager's notification socket's stand-in: NotifyListener,
for the daemon's NOTIFY_SOCKET."""

from .sockets import DatagramSink


class NotifyListener(DatagramSink):
    """Keeps each notification as it arrived (bytes)."""

    def __init__(self, path):
        self.messages = []
        super().__init__(path)

    def received(self, when, data, *_):
        with self.lock:
            self.messages.append(data)

    def snapshot(self):
        self.sync()
        with self.lock:
            return list(self.messages)

    def status_updates(self):
        """How many notifications update the status line alone, as the
        daemon sends one after each lock request."""
        return sum(1 for message in self.snapshot() if message.startswith(b'STATUS='))
