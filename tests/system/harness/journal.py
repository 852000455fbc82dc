"""One entry of what journald stored, as `journalctl -o json` gives it."""


class Entry:
    """One entry as journalctl -o json gives it."""

    def __init__(self, fields):
        self.fields = fields

    @staticmethod
    def text(value):
        # journalctl gives values with unprintable bytes as arrays of numbers.
        if isinstance(value, list):
            return bytes(value).decode('utf-8', 'surrogateescape')
        return value

    @property
    def message(self):
        return self.text(self.fields.get('MESSAGE'))

    @property
    def priority(self):
        value = self.fields.get('PRIORITY')
        return int(value) if value is not None else None

    @property
    def pair(self):
        return (self.priority, self.message)

    @property
    def user_fields(self):
        """The fields the sender wrote: journald's own start with an underscore."""
        return sorted(key for key in self.fields if not key.startswith('_'))

    @property
    def sent(self):
        """The kernel's time stamp of the datagram's arrival, in seconds."""
        return int(self.fields['_SOURCE_REALTIME_TIMESTAMP']) / 1e6

    def __repr__(self):
        shown = {key: self.text(value) for key, value in self.fields.items()
                 if not key.startswith('_') or key in ('_PID', '_TRANSPORT')}
        return repr(shown)
