"""The manual page virede-gateway(8) and the bash completions of
virede-gateway and virede-sim: installed where bash-completion and man look,
the page with the sections that --help has not, and the completions
offering what the programs' --help lists."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import gwtest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COMPLETION = os.path.join(ROOT, "tools", "completion")


def complete(script, function, words, cwd=None):
    """The words that FUNCTION of the completion SCRIPT offers after WORDS
    (the last one is being typed), sorted."""
    array = " ".join("'" + w + "'" for w in words)
    r = subprocess.run(["bash", "-c", f"source '{script}'; COMP_WORDS=({array}); COMP_CWORD={len(words) - 1}; "
                        f"{function}; printf '%s\\n' \"${{COMPREPLY[@]}}\""],
                       capture_output=True, text=True, timeout=30, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return sorted(line for line in r.stdout.splitlines() if line)


def help_section(program, args, title):
    """The long names of one section of a --help ("Options:" or
    "Subcommands:"): each entry's last --name, or its word."""
    text = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=30).stdout
    names, inside = [], False
    for line in text.splitlines():
        if line.strip() == title:
            inside = True
            continue
        if inside and line and not line.startswith(" "):
            break
        m = re.match(r"^  (\S+)", line) if inside else None
        if m:
            names.append(m.group(1).split(",")[-1])
    return names


class Completion(unittest.TestCase):
    GATEWAY = os.path.join(COMPLETION, "virede-gateway.bash")
    SIM = os.path.join(COMPLETION, "virede-sim.bash")

    def offers(self, script, function, words, expected):
        offered = complete(script, function, words)
        self.assertTrue(expected, words)
        for word in expected:
            self.assertIn(word, offered, f"{words}: {offered}")

    def test_the_gateway_offers_what_its_help_lists(self):
        f = "_virede_gateway"
        self.offers(self.GATEWAY, f, ["virede-gateway", "--"], help_section(gwtest.GATEWAY, [], "Options:"))
        self.assertEqual(complete(self.GATEWAY, f, ["virede-gateway", ""]),
                         help_section(gwtest.GATEWAY, [], "Subcommands:"))
        self.assertEqual(complete(self.GATEWAY, f, ["virede-gateway", "--config", "a.toml", "to"]), ["token"])
        self.offers(self.GATEWAY, f, ["virede-gateway", "--config", "a.toml", "token", ""],
                    help_section(gwtest.GATEWAY, ["token"], "Subcommands:"))
        self.offers(self.GATEWAY, f, ["virede-gateway", "token", "new", "--"],
                    help_section(gwtest.GATEWAY, ["token", "new"], "Options:"))
        # A token's name is the user's: nothing is offered for it.
        self.assertEqual(complete(self.GATEWAY, f, ["virede-gateway", "token", "new", ""]), [])

    def test_the_gateway_completes_config_with_toml_files_and_folders(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("site.toml", "site.log", "notes"):
                open(os.path.join(d, name), "w").close()
            os.mkdir(os.path.join(d, "sites"))
            self.assertEqual(complete(self.GATEWAY, "_virede_gateway", ["virede-gateway", "--config", "s"], cwd=d),
                             ["site.toml", "sites"])

    def test_the_simulator_offers_what_its_help_lists(self):
        f = "_virede_sim"
        options = help_section(gwtest.SIM, [], "Options:")
        self.assertIn("--udp", options)
        self.offers(self.SIM, f, ["virede-sim", "--"], options)
        self.assertEqual(complete(self.SIM, f, ["virede-sim", "--udp", "127.0.0.1:0", "--no-s"]), ["--no-stdin"])
        # A value is the user's to type, a path is completed.
        self.assertEqual(complete(self.SIM, f, ["virede-sim", "--udp", ""]), [])
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "control.sock"), "w").close()
            self.assertEqual(complete(self.SIM, f, ["virede-sim", "--control", "con"], cwd=d), ["control.sock"])


class Installed(unittest.TestCase):
    def test_the_manual_page_and_the_completions_are_installed(self):
        build = os.environ.get("VIREDE_BUILD_DIR")
        if not build:
            self.skipTest("VIREDE_BUILD_DIR is not set")
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True,
                               timeout=120)
            if r.returncode != 0 and "cannot find" in r.stderr:
                self.skipTest("the build tree is not fully built: " + r.stderr.strip().splitlines()[-1])
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in ("virede-gateway", "virede-sim"):
                with self.subTest(completion=name):
                    with open(os.path.join(prefix, "share", "bash-completion", "completions", name)) as f, \
                            open(os.path.join(COMPLETION, name + ".bash")) as g:
                        self.assertEqual(f.read(), g.read())
            page = os.path.join(prefix, "share", "man", "man8", "virede-gateway.8")
            if not os.path.exists(page) and not shutil.which("help2man"):
                self.skipTest("help2man was not found: no manual page was made")
            with open(page) as f:
                text = f.read()
            self.assertIn('.TH VIREDE-GATEWAY "8"', text)
            for section in ("OPTIONS", "CONFIGURATION FILE", "SIGNALS", "FILES", "EXIT STATUS", "EXAMPLES",
                            "SEE ALSO"):
                self.assertRegex(text, r'(?m)^\.SH "?' + section + '"?$')
            for word in ("SIGHUP", "SIGTERM", "64", r"\-\-check\-config", "virede\\-gateway.toml.example"):
                self.assertIn(word, text)
            if shutil.which("man"):
                r = subprocess.run(["man", "-l", page], capture_output=True, text=True, timeout=30,
                                   env=dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("warning", r.stderr)
                self.assertIn("EXIT STATUS", r.stdout)


if __name__ == "__main__":
    unittest.main()
