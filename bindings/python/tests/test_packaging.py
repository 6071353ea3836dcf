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


class DocumentationTest(unittest.TestCase):
    def test_every_public_member_has_a_docstring_and_type_hints(self):
        import inspect
        import virede
        missing = []
        for name, member in inspect.getmembers(virede.Controller):
            if name.startswith("_"):
                continue
            target = member.fget if isinstance(member, property) else member
            if not callable(target):
                continue
            if not (target.__doc__ or "").strip():
                missing.append(name + ": no docstring")
            if "return" not in getattr(target, "__annotations__", {}):
                missing.append(name + ": no return type")
        for name in virede.__all__:
            member = getattr(virede, name)
            if inspect.isclass(member) or inspect.isfunction(member):
                if not (member.__doc__ or "").strip():
                    missing.append("virede." + name + ": no docstring")
        self.assertEqual(missing, [])
        self.assertTrue(issubclass(virede.ConnectError, virede.Error))
        for error in (virede.NoReply, virede.Refused, virede.ReplyError, virede.ControllerClosedError):
            self.assertTrue(issubclass(error, virede.Error), error)
        self.assertTrue(os.path.exists(os.path.join(support.PACKAGE_ROOT, "virede", "py.typed")))


class PipInstallTest(unittest.TestCase):
    def install(self, python, *where):
        """pip install --no-build-isolation of a copy of the package (with the
        library copied into it), offline; gives the copy."""
        tmp = tempfile.mkdtemp(prefix="virede-pip-")
        self.addCleanup(shutil.rmtree, tmp, True)
        src = copy_package(tmp)
        # A library copied into the package before installing goes with it.
        shutil.copy(support.LIBRARY, os.path.join(src, "virede", "libvirede.so"))
        p = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                            "--no-deps", "--disable-pip-version-check", "--quiet", *where, src],
                           capture_output=True, text=True, timeout=240, env=support.clean_env())
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        return tmp

    def test_pip_install_into_a_target_directory(self):
        site = os.path.join(tempfile.mkdtemp(prefix="virede-site-"), "site")
        self.addCleanup(shutil.rmtree, os.path.dirname(site), True)
        tmp = self.install(sys.executable, "--target", site)
        installed = os.path.join(site, "virede")
        self.assertTrue(os.path.exists(os.path.join(installed, "__init__.py")))
        self.assertTrue(os.path.exists(os.path.join(installed, "py.typed")))

        # With VIREDE_LIBRARY, from the target directory.
        out = run_probe(support.clean_env(PYTHONPATH=site, VIREDE_LIBRARY=support.LIBRARY), cwd=tmp)
        self.assertIn("PACKAGE " + os.path.join(installed, "__init__.py"), out)
        self.assertIn("LOADED " + support.LIBRARY, out)
        # Without it: the installed copy beside the package.
        out = run_probe(support.clean_env(PYTHONPATH=site), cwd=tmp)
        self.assertIn("LOADED " + os.path.join(installed, "libvirede.so"), out)
        self.assertIn("VERSION 1.0", out)

    def test_pip_install_in_a_fresh_venv_without_setuptools(self):
        # As on Python 3.12 and later: a new virtual environment has pip but
        # no setuptools, and no package index is reachable.
        venv_dir = tempfile.mkdtemp(prefix="virede-venv-")
        self.addCleanup(shutil.rmtree, venv_dir, True)
        p = subprocess.run([sys.executable, "-m", "venv", venv_dir], capture_output=True, text=True,
                           timeout=240, env=support.clean_env())
        if p.returncode != 0:
            self.skipTest("no venv with pip for %s: %s" % (sys.executable, p.stderr.strip()))
        python = os.path.join(venv_dir, "bin", "python")
        subprocess.run([python, "-m", "pip", "uninstall", "--yes", "--quiet", "setuptools", "wheel"],
                       capture_output=True, timeout=120, env=support.clean_env())
        check = subprocess.run([python, "-c", "import setuptools"], capture_output=True, timeout=60)
        self.assertNotEqual(check.returncode, 0, "setuptools is still in the venv")

        tmp = self.install(python)
        out = subprocess.run([python, "-c", PROBE + "import os\n"
                              "print('TYPED', os.path.exists(os.path.join(os.path.dirname(virede.__file__), 'py.typed')))\n"],
                             capture_output=True, text=True, timeout=60, cwd=tmp,
                             env=support.clean_env()).stdout
        self.assertIn("PACKAGE " + venv_dir, out)
        self.assertIn("VERSION 1.0", out)
        self.assertIn("TYPED True", out)


if __name__ == "__main__":
    unittest.main()
