"""Settings from the environment, the product's constants, and the rig's errors."""

import os
from pathlib import Path

# What `import rig` gives the stories.
__all__ = [
    "sourceDir",
    "buildDir",
    "winePrefix",
    "connectorExe",
    "wineRun",
    "CAPTION",
    "HOST",
    "PORT",
    "HOST_HEADER",
    "ORIGINS",
    "ORIGIN",
    "MARKER_HEADER",
    "IDOK",
    "IDCANCEL",
    "IDYES",
    "IDNO",
    "RigError",
    "RigTimeout",
    "tool",
]


sourceDir = Path(__file__).resolve().parents[3]
buildDir = Path(os.environ.get("VELUNARA_BUILD_DIR") or sourceDir / "build" / "windows")
winePrefix = Path(os.environ.get("VELUNARA_WINEPREFIX") or buildDir / "wineprefix-e2e")
connectorExe = Path(os.environ.get("VELUNARA_EXE") or buildDir / "Velunaria-Conector.exe")
wineRun = Path(os.environ.get("VELUNARA_WINE_RUN") or sourceDir / "scripts" / "wine-run")

CAPTION = "Velunara \u2022 Conector de fontes"
HOST = "127.0.0.1"
PORT = 47736
HOST_HEADER = f"{HOST}:{PORT}"
ORIGINS = ("https://velunara.com.br", "https://www.velunara.com.br")
ORIGIN = ORIGINS[0]
MARKER_HEADER = "X-Letravento"

# Exit codes of msgbox_demo.exe: MessageBoxW's results.
IDOK, IDCANCEL, IDYES, IDNO = 1, 2, 6, 7


class RigError(Exception):
    """The rig could not do what a test asked (as opposed to a failed check)."""


class RigTimeout(RigError, TimeoutError):
    """A bounded wait ran out."""


def tool(name):
    """Path of a console tool built from tests/tools/<name>.cpp."""
    return buildDir / f"{name}.exe"
