"""The emulated device booted by U-Boot (tests/device/env/emulated.yaml,
with the settings of images.env in the environment), and both reports as
a user at its shell sees them, for ./run-on-device; exits 1 if either
fails.  Run from the project's root."""

import signal
import sys

from labgrid import Environment

# TERM or HUP powers the device off too, as INT does, rather than leave
# its QEMU running.
for number in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(number, lambda signum, frame: sys.exit(128 + signum))
target = Environment("tests/device/env/emulated.yaml").get_target("uboot-booti")
strategy = target.get_driver("Strategy")
failed = []
try:
    strategy.transition("shell")
    shell = target.get_driver("ShellDriver")
    for command in ("ostrelin-info", "ostrelin-info -l"):
        print("$ " + command)
        lines, _, status = shell.run(command)
        print("\n".join(lines))
        if status != 0:
            failed.append(f"{command} exited with {status}")
finally:
    strategy.transition("off")
if failed:
    raise SystemExit("; ".join(failed))
