"""Finding the shared library, and installing the package with pip.

Each case runs a fresh Python in a child process with an environment of its
own, so that the search starts anew."""

import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

PROBE = ("import virede, sys\n"
         "try:\n"
         "    print('LOADED', virede.library_path())\n"
         "    c = virede.Controller(); print('VERSION', c.version); c.close()\n"
         "except virede.LibraryNotFoundError as e:\n"
         "    print('NOTFOUND'); print(e)\n"
         "print('PACKAGE', virede.__file__)\n")


def setUpModule():
    support.require_library()


def run_probe(env, cwd):
    p = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=cwd, capture_output=True,
                       text=True, timeout=60)
    if p.returncode != 0:
        raise AssertionError("probe failed:\n" + p.stdout + p.stderr)
    return p.stdout


def copy_package(into):
    """bindings/python without its tests, as a fresh source tree."""
    target = os.path.join(into, "src")
    shutil.copytree(support.PACKAGE_ROOT, target,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__",
                                                  "CMakeLists.txt", "*.so*"))
    return target


class LibrarySearchTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="virede-py-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.src = copy_package(self.tmp)

    def probe(self, **env):
        return run_probe(support.clean_env(PYTHONPATH=self.src, **env), cwd=self.tmp)

    def test_environment_variable_is_used_and_is_the_only_candidate(self):
        out = self.probe(VIREDE_LIBRARY=support.LIBRARY)
        self.assertIn("LOADED " + support.LIBRARY, out)
        self.assertIn("VERSION 1.0", out)
        # A wrong path is an error naming it, even with a good library on
        # the loader path.
        missing = os.path.join(self.tmp, "nothing", "libvirede.so")
        out = self.probe(VIREDE_LIBRARY=missing,
                         LD_LIBRARY_PATH=os.path.dirname(os.path.realpath(support.LIBRARY)))
        self.assertIn("NOTFOUND", out)
        self.assertIn("VIREDE_LIBRARY=" + missing + ": no such file", out)
        tried = [line for line in out.splitlines() if line.startswith("  ")]
        self.assertEqual(len(tried), 1, out)

    def test_library_beside_the_package(self):
        beside = os.path.join(self.src, "virede", "libvirede.so")
        shutil.copy(support.LIBRARY, beside)
        out = self.probe()
        self.assertIn("LOADED " + beside, out)

    def test_loader_path(self):
        out = self.probe(LD_LIBRARY_PATH=os.path.dirname(os.path.realpath(support.LIBRARY)))
        self.assertIn("LOADED", out)
        self.assertIn("VERSION 1.0", out)

    def test_nothing_found_says_what_was_tried(self):
        out = self.probe()
        if "LOADED" in out:
            self.skipTest("a libvirede is installed on the system's loader path")
        self.assertIn("NOTFOUND", out)
        self.assertIn(os.path.join(self.src, "virede", "libvirede.so") + ": no such file", out)
        self.assertIn("find_library('virede')", out)
        self.assertIn("libvirede.so.1 (loader path)", out)
        self.assertIn("set VIREDE_LIBRARY", out)

    def test_a_library_without_the_handle_api_is_refused(self):
        libc = ctypes.util.find_library("c")
        if not libc:
            self.skipTest("no C library name to load")
        out = self.probe(VIREDE_LIBRARY=libc)
        self.assertIn("NOTFOUND", out)
        self.assertIn("has no handle API", out)


class PipInstallTest(unittest.TestCase):
    def test_pip_install_into_a_target_directory(self):
        try:
            import setuptools  # noqa: F401
        except ImportError:
            self.skipTest("setuptools is not installed for %s" % sys.executable)
        tmp = tempfile.mkdtemp(prefix="virede-pip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        src = copy_package(tmp)
        # A library copied into the package before installing goes with it.
        shutil.copy(support.LIBRARY, os.path.join(src, "virede", "libvirede.so"))
        site = os.path.join(tmp, "site")
        p = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                            "--no-index", "--no-deps", "--disable-pip-version-check", "--quiet",
                            "--target", site, src],
                           capture_output=True, text=True, timeout=240, env=support.clean_env())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        installed = os.path.join(site, "virede")
        self.assertTrue(os.path.exists(os.path.join(installed, "__init__.py")))

        # With VIREDE_LIBRARY, from the target directory.
        out = run_probe(support.clean_env(PYTHONPATH=site, VIREDE_LIBRARY=support.LIBRARY), cwd=tmp)
        self.assertIn("PACKAGE " + os.path.join(installed, "__init__.py"), out)
        self.assertIn("LOADED " + support.LIBRARY, out)
        # Without it: the installed copy beside the package.
        out = run_probe(support.clean_env(PYTHONPATH=site), cwd=tmp)
        self.assertIn("LOADED " + os.path.join(installed, "libvirede.so"), out)
        self.assertIn("VERSION 1.0", out)


if __name__ == "__main__":
    unittest.main()
