"""scripts/check-layers: which includes it refuses, and that the tree passes.

Each case writes one file into a small tree of its own and runs the checker
over that tree, as CI does over the real one.
"""
import importlib.machinery
import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

checker = Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# (file, its include line, what the report must say, or None when allowed)
CASES = [
    # Downward and sideways within a layer: fine.
    ("src/core/catalog/catalog.cpp", '#include "core/catalog/records.h"', None),
    ("src/core/http/peer.h", '#include "platform/platform.h"', None),
    ("src/platform/windows/base_windows.cpp", '#include "base/text/unicode.h"', None),
    ("src/windows/serving.cpp", '#include "platform/windows/base_windows.h"', None),
    ("src/platform/posix/files_posix.cpp", "#include <sys/stat.h>", None),
    ("src/windows/main.cpp", "#include <windows.h>", None),
    ("src/core/http/server.cpp", "#include <boost/asio.hpp>", None),
    # Upward.
    ("src/base/error.h", '#include "platform/platform.h"', "out of reach of base"),
    ("src/platform/platform.h", '#include "core/app_layout.h"', "out of reach of platform"),
    ("src/platform/windows/base_windows.cpp", '#include "windows/registry.h"', "out of reach of platform"),
    ("src/core/service/service.cpp", '#include "windows/serving.h"', "out of reach of core"),
    ("fuzz/inspect_fuzz.cpp", '#include "windows/registry.h"', "out of reach of fuzz"),
    # Into a platform's own folder from portable code, or the other platform.
    ("src/core/catalog/catalog.cpp", '#include "platform/windows/base_windows.h"', "out of reach of core"),
    ("src/platform/files_common.cpp", '#include "platform/posix/base_posix.h"', "out of reach of platform"),
    ("src/platform/posix/peer_posix.cpp", '#include "platform/windows/tcp_owners.h"',
     "out of reach of platform (POSIX)"),
    ("src/windows/session.cpp", '#include "platform/posix/base_posix.h"', "out of reach of Windows program"),
    ("src/core/http/server.cpp", "#include <windows.h>", "is a Windows header"),
    ("src/base/text/unicode.cpp", "#include <unistd.h>", "is a POSIX header"),
    ("src/platform/windows/files_windows.cpp", "#include <sys/stat.h>", "is a POSIX header"),
    ("src/platform/posix/base_posix.cpp", "#include <WinSock2.h>", "is a Windows header"),
    # Around the include roots.
    ("src/platform/platform.h", '#include "../core/stream.h"', "climbs out of its folder"),
    ("src/core/catalog/catalog.cpp", '#include "records.h"', "names no layer"),
    # The order of the core's folders: down it, directly or through another
    # folder, and to the top-level names from anywhere.
    ("src/core/service/service.cpp", '#include "core/http/message.h"', None),
    ("src/core/service/service.cpp", '#include "core/text/json.h"', None),
    ("src/core/rules/install_rules.cpp", '#include "core/text/ascii.h"', None),
    ("src/core/http/server.cpp", '#include "core/app_layout.h"', None),
    # Up it, across it, and out of the top-level names.
    ("src/core/text/json.cpp", '#include "core/service/service.h"', "climbs the order of core's folders"),
    ("src/core/catalog/catalog.cpp", '#include "core/rules/install_rules.h"',
     "climbs the order of core's folders"),
    ("src/core/http/server.cpp", '#include "core/catalog/catalog.h"', "out of reach of core/http/"),
    ("src/core/service/service.cpp", '#include "core/rules/install_rules.h"', "out of reach of core/service/"),
    ("src/core/app_layout.h", '#include "core/text/ascii.h"', "out of reach of the core's top level"),
    # A folder the order does not place, holding the file or included.
    ("src/core/gate/gate.cpp", '#include "core/text/json.h"', "core/gate/ has no place"),
    ("src/core/service/service.cpp", '#include "core/crypto/sha.h"', "core/crypto/ has no place"),
]


def run(root):
    return subprocess.run([sys.executable, str(checker), str(root)],
                          capture_output=True, text=True, timeout=60)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        for name, line, expected in CASES:
            with self.subTest(file=name, include=line), tempfile.TemporaryDirectory() as tmp:
                path = Path(tmp) / name
                path.parent.mkdir(parents=True)
                path.write_text(f"// a file\n\n{line}\n")
                result = run(tmp)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertEqual(result.stdout.count(":3:"), 0)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(f"{name}:3: ", result.stdout)
                    self.assertIn(expected, result.stdout)

    def test_the_core_order_has_no_cycle(self):
        # A cycle would let every folder in it include every other, climbs
        # and all, without a word from the check.
        loader = importlib.machinery.SourceFileLoader("check_layers", str(checker))
        module = importlib.util.module_from_spec(
            importlib.util.spec_from_loader("check_layers", loader))
        sys.modules["check_layers"] = module  # its dataclass looks itself up there
        loader.exec_module(module)
        for folder, lower in module.CORE_ORDER.items():
            with self.subTest(folder=folder):
                self.assertNotIn(folder, module.below(folder))
                self.assertTrue(set(lower) <= set(module.CORE_ORDER), lower)

    def test_the_tree_keeps_its_layers(self):
        result = run(checker.parents[1])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
