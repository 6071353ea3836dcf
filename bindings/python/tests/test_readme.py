"""The README's example, run as written: the simulator on 127.0.0.1:4001
(another free port only when 4001 is taken), a card presented, and the
Python block of the README in a fresh interpreter."""

import os
import re
import socket
import subprocess
import sys
import unittest

import support

README = os.path.join(support.PACKAGE_ROOT, "README.md")


def setUpModule():
    support.require_simulator()


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, re.S)


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class ReadmeTest(unittest.TestCase):
    def run_example(self, code, sim_args=()):
        """The simulator for the example, and the example's code for it."""
        port = 4001 if port_free(4001) else 0
        sim = support.SimProcess(*sim_args, udp="127.0.0.1:%d" % port)
        self.addCleanup(sim.stop)
        if port == 0:
            code = code.replace("4001", str(sim.port))
        return sim, code

    def test_the_example_drains_the_log(self):
        with open(README, encoding="utf-8") as f:
            blocks = python_blocks(f.read())
        example = next(b for b in blocks if "transactions()" in b)
        sim, code = self.run_example(example)
        self.assertTrue(sim.command("swipe 1234 1").startswith("ok swipe"))
        env = support.clean_env(VIREDE_LIBRARY=support.LIBRARY, PYTHONPATH=support.PACKAGE_ROOT)
        p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertRegex(p.stdout, r"ack tag 1 card 1234\n")
        self.assertNotIn("no reply", p.stdout)
        # Drained: nothing is left in the simulator's log.
        self.assertEqual(sim.command("log-count"), "ok log-count 0")



if __name__ == "__main__":
    unittest.main()
