"""The device: the strategy of the labgrid environment brings it to its
shell, and the device checks run there; at the end it is powered off."""

import os

import pytest


@pytest.fixture(scope="session")
def shell(target, strategy):
    # An emulated device on an emulated host boots far slower than a board,
    # so the test suite may give each boot longer than the environment does.
    bound = os.environ.get("OSTRELIN_BOOT_BOUND")
    if bound:
        for driver in target.drivers:
            for name in ("login_timeout", "boot_timeout"):
                if hasattr(driver, name):
                    setattr(driver, name, int(bound))
    strategy.transition("shell")
    yield target.get_driver("ShellDriver")
    strategy.transition("off")
