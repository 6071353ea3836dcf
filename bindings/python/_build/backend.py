"""Build backend of the package: setuptools, with a standard-library wheel
builder for a Python that has setuptools but not the `wheel` package.

setuptools before 70 builds wheels only through the `wheel` package.  Where
it is missing (and no package index can provide it) pip's
``install --no-build-isolation`` would fail; then this module builds the
wheel itself.  The package is pure Python, so the wheel is a zip archive of
the package directory (with a library copied into it, if any) and its
metadata.
"""

import base64
import hashlib
import os
import re
import zipfile

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403 - the hooks setuptools has

try:
    import wheel  # noqa: F401
except ImportError:
    _HAVE_WHEEL = False
else:
    _HAVE_WHEEL = True

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "virede"
# Files of the package directory that the wheel carries.
_DATA = re.compile(r"(.*\.py|libvirede\.so(\.1)?|virede\.dll)\Z")


def _project():
    """name, version, summary, requires-python from pyproject.toml."""
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)

    def value(key, default=""):
        m = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), section, re.M)
        return m.group(1) if m else default

    return value("name"), value("version"), value("description"), value("requires-python")


def _metadata():
    name, version, summary, requires = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version]
    if summary:
        lines.append("Summary: " + summary)
    if requires:
        lines.append("Requires-Python: " + requires)
    readme = os.path.join(_ROOT, "README.md")
    body = ""
    if os.path.exists(readme):
        lines.append("Description-Content-Type: text/markdown")
        with open(readme, encoding="utf-8") as f:
            body = "\n" + f.read()
    return name, version, "\n".join(lines) + "\n" + body


def _dist_info(name, version):
    return "%s-%s.dist-info" % (name.replace("-", "_"), version)


_WHEEL_FILE = "Wheel-Version: 1.0\nGenerator: virede-backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


if not _HAVE_WHEEL:

    def get_requires_for_build_wheel(config_settings=None):
        return []

    def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
        name, version, metadata = _metadata()
        info = _dist_info(name, version)
        target = os.path.join(metadata_directory, info)
        os.makedirs(target, exist_ok=True)
        with open(os.path.join(target, "METADATA"), "w", encoding="utf-8") as f:
            f.write(metadata)
        with open(os.path.join(target, "WHEEL"), "w", encoding="utf-8") as f:
            f.write(_WHEEL_FILE)
        return info

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        name, version, metadata = _metadata()
        info = _dist_info(name, version)
        filename = "%s-%s-py3-none-any.whl" % (name.replace("-", "_"), version)
        records = []
        package_dir = os.path.join(_ROOT, _PACKAGE)
        with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                             zipfile.ZIP_DEFLATED) as z:

            def add(path, data):
                z.writestr(path, data)
                records.append(_record_line(path, data))

            for entry in sorted(os.listdir(package_dir)):
                full = os.path.join(package_dir, entry)
                if os.path.isfile(full) and _DATA.match(entry):
                    with open(full, "rb") as f:
                        add("%s/%s" % (_PACKAGE, entry), f.read())
            add(info + "/METADATA", metadata.encode("utf-8"))
            add(info + "/WHEEL", _WHEEL_FILE.encode("utf-8"))
            record = info + "/RECORD"
            z.writestr(record, "\n".join(records + [record + ",,"]) + "\n")
        return filename

else:
    get_requires_for_build_wheel = _setuptools.get_requires_for_build_wheel
    prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel
    build_wheel = _setuptools.build_wheel
