"""virede-gateway's command line: --version, --check-config, token new."""

import os
import stat
import tempfile
import unittest

import gwtest


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, text):
        path = os.path.join(self.dir, "gw.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_gw(self, *args):
        import subprocess
        return subprocess.run([gwtest.GATEWAY, *args], capture_output=True, text=True, timeout=30)

    def test_version(self):
        r = self.run_gw("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^virede-gateway \d+\.\d+\.\d+")

    def test_check_config_says_the_line_and_the_reason(self):
        good = self.write('[http]\nlisten = "127.0.0.1:8080"\n[[controller]]\nname = "front"\nudp = "127.0.0.1:4001"\n')
        r = self.run_gw("--config", good, "--check-config")
        self.assertEqual(r.returncode, 0, r.stderr)
        bad = self.write('[http]\nlisten = "127.0.0.1:8080"\n[[controller]]\nname = "front"\nudp = "127.0.0.1:4001"\naddress = 0\n')
        r = self.run_gw("--config", bad, "--check-config")
        self.assertEqual(r.returncode, 1)
        self.assertIn("gw.toml:6:", r.stderr)
        self.assertIn("outside 1..255", r.stderr)
        r = self.run_gw("--config", os.path.join(self.dir, "missing.toml"), "--check-config")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no such file", r.stderr)

    def test_a_bad_file_starts_nothing(self):
        bad = self.write('[http]\nlisten = "0.0.0.0:8080"\n')
        r = self.run_gw("--config", bad)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not a loopback address", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data")), "nothing created")

    def test_token_new_prints_the_token_once_and_keeps_its_hash(self):
        cfg = self.write('[auth]\ntokens = "secrets/tokens"\n')
        r = self.run_gw("--config", cfg, "token", "new", "desk", "--read-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        token = r.stdout.strip()
        self.assertRegex(token, r"^vgw_[0-9a-f]{64}$")
        path = os.path.join(self.dir, "secrets", "tokens")
        with open(path) as f:
            text = f.read()
        self.assertNotIn(token, text)
        self.assertRegex(text, r"^desk ro [0-9a-f]{64}\n$")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        r = self.run_gw("--config", cfg, "token", "new", "desk")
        self.assertEqual(r.returncode, 1)
        self.assertIn("exists already", r.stderr)


if __name__ == "__main__":
    unittest.main()
