"""The end-to-end rig: Windows programs under Wine, message boxes on an X
display, and the connector's HTTP interface on the loopback.

Configured by the environment that CTest sets for the e2e tests; every
setting has a default that fits a developer's tree built with the `windows`
preset:

  VELUNARA_WINEPREFIX the Wine prefix (default: <build>/wineprefix-e2e)
  VELUNARA_BUILD_DIR  the Windows build tree (default: build/windows)
  VELUNARA_EXE        the connector (default: <build>/Velunaria-Conector.exe)
  VELUNARA_WINE_RUN   the launcher (default: scripts/wine-run)
  DISPLAY             the X display; when unset the rig starts its own Xvfb

Every wait is bounded, and RigTestCase ends every Windows program that a
test left behind: the ones the rig started first, then, when anything else is
left, the whole prefix (`wineserver -k`). One wineserver with Wine's own
services is kept running between tests for speed; it ends with the Python
process.

Only the standard library is used.
"""

# The rig's names, as the stories use them (rig.startConnector, rig.waitBox, ...),
# from the modules of the package, one concern each.
from .settings import *  # noqa: F401,F403
from .display import *  # noqa: F401,F403
from .boxes import *  # noqa: F401,F403
from .processes import *  # noqa: F401,F403
from .registry import *  # noqa: F401,F403
from .prefix import *  # noqa: F401,F403
from .connector import *  # noqa: F401,F403
from .testcase import *  # noqa: F401,F403
