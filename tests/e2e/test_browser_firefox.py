"""The browser stories of test_browser in Debian's Firefox ESR, driven over
WebDriver BiDi, and what only Firefox shows: a site blocked by default."""

import time

import rig
from test_browser import PERMISSION_QUERY, BrowserStories, startConnector


class FirefoxTest(BrowserStories, rig.RigTestCase):
    engine = "firefox"

    def testBlockedByDefaultCannotBeToldFromNotRunning(self):
        # With "block" as the default, Firefox refuses at once and sends
        # nothing, and the permission still reads 'prompt': to the page it
        # is exactly a connector that does not run. The page says so and
        # names the setting to check.
        conn = startConnector()
        self.openPage(permission="prompt", prefs={"permissions.default.loopback-network": 2})
        self.browser.call("click", selector="#conectar")
        self.browser.waitFor('#aviso[data-tipo="conector"]')
        self.assertEqual(self.browser.eval(PERMISSION_QUERY), "prompt")
        self.assertIn("Acessar este dispositivo", self.browser.text("#aviso-passos"))
        self.snapshot("15-bloqueado-por-padrao")
        time.sleep(2)
        self.assertEqual(conn.boxTexts(), [])
        self.assertEqual(rig.visibleBoxes(), [])
        self.stopConnector(conn)


if __name__ == "__main__":
    import unittest
    unittest.main()
