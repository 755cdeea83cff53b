"""Two Windows users on one machine, as far as Wine can show it. Wine has
one user (every prefix's SID is S-1-5-21-0-0-0-1000) and one session, and
a program outside the prefix has no Windows process: the TCP table names
process 0 for its sockets. So here the connector must keep today's answers:
a client outside the prefix is let through, and a port held by a program of
the same user, or by a Linux program, keeps today's sentence."""

import json
import socket
import time

import rig

PORT_TAKEN = "Outra instância ou aplicativo já usa o endereço do conector."
# What Wine 8 answers a bind of an address that another socket holds.
WSAEADDRINUSE = 10048


class PortHolderTest(rig.RigTestCase):

    def portHolderFacts(self):
        """What lookup_facts.exe finds out about who holds the port."""
        tool = rig.start(rig.tool("lookup_facts"), "holder", str(rig.PORT), name="lookup_facts")
        self.assertEqual(tool.wait(60), 0)
        return json.loads(tool.stdout())

    def testProgramOfThePrefixHoldsThePort(self):
        holder = rig.start(rig.tool("hold_port"), str(rig.PORT), "120", name="hold_port")
        rig.waitPortOpen(30, process=holder)
        found = self.portHolderFacts()
        self.assertEqual(found["bindError"], WSAEADDRINUSE, found)
        # (A Windows process id: not the Unix one the rig knows.)
        self.assertNotIn(found["pid"], (0, 4), found)
        self.assertEqual(found["process"], "opened", found)
        self.assertTrue(found["sameUser"], found)
        conn = rig.startConnector(ready=False)
        box = conn.nextBox(timeout=60)
        # The holder is this user's: nothing to tell about another account.
        self.assertBoxText(box.text, PORT_TAKEN)
        box.ok()
        self.assertEqual(conn.wait(30), 0)
        self.assertTrue(holder.running())

    def testLinuxProgramHoldsThePort(self):
        holder = rig.holdPortFromLinux()
        self.addCleanup(holder.close)
        # A program of the prefix cannot bind it either; hold_port tells the
        # Winsock error of its bind.
        second = rig.start(rig.tool("hold_port"), str(rig.PORT), "1", name="hold_port")
        self.assertEqual(second.wait(60), 3)
        self.assertEqual(second.stdout().strip(), str(WSAEADDRINUSE))
        # The table lists the listener with process 0: no evidence.
        found = self.portHolderFacts()
        self.assertEqual(found["bindError"], WSAEADDRINUSE, found)
        self.assertTrue(found["listenerFound"], found)
        self.assertEqual(found["pid"], 0, found)
        self.assertEqual(found["cause"], "unexplained", found)
        conn = rig.startConnector(ready=False)
        box = conn.nextBox(timeout=60)
        self.assertBoxText(box.text, PORT_TAKEN)
        box.ok()
        self.assertEqual(conn.wait(30), 0)


class ClientLookupTest(rig.RigTestCase):

    def testClientOutsideThePrefixIsUnknown(self):
        facts = rig.start(rig.tool("lookup_facts"), "client", str(rig.PORT), name="lookup_facts")
        # The first connection that succeeds is the one it looks up.
        deadline = time.monotonic() + 30
        while True:
            try:
                client = socket.create_connection((rig.HOST, rig.PORT), timeout=1)
                break
            except OSError:
                self.assertTrue(facts.running(), facts.describe())
                self.assertLess(time.monotonic(), deadline, "lookup_facts.exe never listened")
                time.sleep(0.1)
        with client:
            self.assertEqual(facts.wait(30), 0)
        found = json.loads(facts.stdout())
        self.assertTrue(found["tableRead"], found)
        self.assertTrue(found["rowFound"], found)
        self.assertEqual(found["pid"], 0, found)
        self.assertEqual(found["process"], "notTried", found)
        self.assertEqual(found["verdict"], "unknown", found)


if __name__ == "__main__":
    import unittest
    unittest.main()
