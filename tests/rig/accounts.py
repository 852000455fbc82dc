"""The user database: Account, the passwd entry that the daemon's namespace
gets for its uid, and UserDatabase, the host's passwd with the test accounts
mounted over /etc/passwd in this process's namespace, for the bus daemons."""

import dataclasses
import os
import pwd
import subprocess
from pathlib import Path

from tests.common.account import TEST_GID, TEST_UID, TEST_USER

from .files import make_dir

# A second account that the bus knows but the daemon's passwd does not: an
# effective uid apart from the real one.
OTHER_UID = 4712
OTHER_USER = 'qtest2'


@dataclasses.dataclass
class Account:
    """The passwd entry that the daemon's namespace gets for its uid."""
    home: str
    name: str = TEST_USER
    uid: int = TEST_UID
    gid: int = TEST_GID

    def line(self):
        return f'{self.name}:x:{self.uid}:{self.gid}:quendrel test:{self.home}:/bin/sh\n'


def passwd_without_test_account(text):
    """The lines of a passwd file that name neither the test uid nor the test user."""
    kept = []
    for line in text.splitlines(keepends=True):
        parts = line.split(':')
        if len(parts) > 2 and (parts[0] in (TEST_USER, OTHER_USER)
                               or parts[2] in (str(TEST_UID), str(OTHER_UID))):
            continue
        kept.append(line if line.endswith('\n') else line + '\n')
    return ''.join(kept)


class UserDatabase:
    """The rig's view of /etc/passwd: the host's entries plus the test account,
    bind-mounted over /etc/passwd in the pytest process's own namespace so that
    the bus daemons resolve the test uid. Undone by close()."""

    def __init__(self, directory):
        self.dir = make_dir(directory)
        self.host_passwd = passwd_without_test_account(Path('/etc/passwd').read_text())
        self.passwd = self.dir / 'passwd'
        self.passwd.write_text(
            self.host_passwd + Account(home='/nonexistent').line()
            + Account(home='/nonexistent', name=OTHER_USER, uid=OTHER_UID, gid=OTHER_UID).line())
        os.chmod(self.passwd, 0o644)
        self.mounts = []
        self._mount(['--bind', str(self.passwd), '/etc/passwd'], '/etc/passwd')
        # The host's /run holds its journal and system bus: out of reach for
        # the daemons, the bus and the stand-in.
        self._mount(['-t', 'tmpfs', '-o', 'mode=0755', 'tmpfs', '/run'], '/run')
        assert pwd.getpwuid(TEST_UID).pw_name == TEST_USER

    def _mount(self, args, target):
        subprocess.run(['mount', *args], check=True)
        self.mounts.append(target)

    def passwd_for(self, account):
        """A passwd file with the host's entries and account (None: no test entry)."""
        text = self.host_passwd + (account.line() if account is not None else '')
        return text.encode()

    def close(self):
        for target in reversed(self.mounts):
            subprocess.run(['umount', '-l', target], check=False)
        self.mounts = []
