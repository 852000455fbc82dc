"""What is where inside a machine: quendrel's binary and units as
installed, the directory the observers write into, the hardening probe and
the system bus's socket."""

QUENDREL_BINARY = '/usr/bin/quendrel'

UNIT = 'quendrel.service'
# Started by the unit's OnFailure= when its sandbox cannot be set up.
FALLBACK_UNIT = 'quendrel-fallback.service'
# Inside the container: where the observers write, visible from the host
# through the overlay.
OBSERVE_DIR = '/quendrel-system-test'
PROBE = '/usr/local/libexec/quendrel-system-probe'
SETUID_PROBE = '/usr/local/libexec/quendrel-system-probe-setuid'

SYSTEM_BUS_SOCKET = '/run/dbus/system_bus_socket'
