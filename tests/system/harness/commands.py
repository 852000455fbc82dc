"""Commands of this machine (not of a container) for the system test: run()
captures their output and, unless told otherwise, fails with both streams
when they fail."""

import subprocess


class CommandFailed(AssertionError):
    pass


def run(command, check=True, **kwargs):
    kwargs.setdefault('stdout', subprocess.PIPE)
    kwargs.setdefault('stderr', subprocess.PIPE)
    kwargs.setdefault('stdin', subprocess.DEVNULL)
    result = subprocess.run(command, **kwargs)
    if check and result.returncode != 0:
        raise CommandFailed(f'{command} exited with {result.returncode}\n'
                            f'stdout: {result.stdout!r}\nstderr: {result.stderr!r}')
    return result
