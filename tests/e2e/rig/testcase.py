"""The base class of the stories."""

import sys
import unittest

from .display import ensureDisplay
from .prefix import cleanup, holdPrefix, processesStarted
from .connector import ensurePortFree, takePortLock

# What `import rig` gives the stories.
__all__ = [
    "RigTestCase",
]


class RigTestCase(unittest.TestCase):
    """Base class of the e2e stories. Each test starts with no Windows program
    running in the prefix and ends with none, whether it passed, failed or
    erred: cleanup() runs in setUp and as the last clean-up (only Wine's own
    services and the wineserver stay, until the Python process ends). When a
    test fails, the stderr of every process it started is printed."""

    def setUp(self):
        super().setUp()
        # The prefix and the port first: the clean-up ends every program of
        # the prefix, another run's connector too, were one still using it.
        holdPrefix()
        takePortLock()
        ensureDisplay()
        cleanup()
        self.addCleanup(cleanup)
        # Every story may start a connector (directly, or through the
        # installer): none begins while the port is held.
        ensurePortFree()

    def run(self, result=None):
        first = len(processesStarted())
        if result is not None:
            before = len(result.failures) + len(result.errors)
        try:
            return super().run(result)
        finally:
            cleanup()
            if result is not None and len(result.failures) + len(result.errors) > before:
                for proc in processesStarted()[first:]:
                    print("\n--- " + proc.describe(), file=sys.stderr)

    def assertBoxText(self, actual, expected, msg=None):
        """Exact comparison of a box text with the expected sentence; a text
        that Wine's trace cut short must be a prefix of the expected one."""
        if getattr(actual, "truncated", False):
            self.assertTrue(expected.startswith(actual) and len(expected) > len(actual),
                            msg or f"{actual!r} (cut short by Wine) does not begin {expected!r}")
        else:
            self.assertEqual(str(actual), expected, msg)
