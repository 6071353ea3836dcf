"""Build backend of the package, on the standard library alone.

pip's ``install --no-build-isolation`` uses the backend with whatever the
interpreter has: on Python 3.12 and later a fresh virtual environment has
no setuptools, and without a package index none can be fetched.  The
package is pure Python, so a wheel is a zip archive of the package
directory (with a library copied into it, if any) and its metadata, which
this module writes itself (PEP 517 and PEP 660 hooks).
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "virede"
# Files of the package directory that the wheel carries.
_DATA = re.compile(r"(.*\.py|py\.typed|libvirede\.so(\.1)?|virede\.dll)\Z")
# Files of the source tree that the source archive carries.
_SDIST = ("pyproject.toml", "README.md", "_build/backend.py")


def _project():
    """name, version, summary, requires-python from pyproject.toml."""
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    try:
        import tomllib  # Python 3.11 and later
    except ImportError:
        section = re.search(r"^\[project\]\s*$(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)

        def value(key):
            m = re.search(r'^%s\s*=\s*"([^"]*)"' % re.escape(key), section, re.M)
            return m.group(1) if m else ""

        return value("name"), value("version"), value("description"), value("requires-python")
    project = tomllib.loads(text)["project"]
    return (project["name"], project["version"], project.get("description", ""),
            project.get("requires-python", ""))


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


def _write_metadata(directory):
    name, version, metadata = _metadata()
    info = _dist_info(name, version)
    target = os.path.join(directory, info)
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata)
    with open(os.path.join(target, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_WHEEL_FILE)
    return info


def _wheel(wheel_directory, files):
    """Writes a wheel of files ((archive path, bytes) pairs) and its
    metadata; gives the file name."""
    name, version, metadata = _metadata()
    info = _dist_info(name, version)
    filename = "%s-%s-py3-none-any.whl" % (name.replace("-", "_"), version)
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as z:

        def add(path, data):
            z.writestr(path, data)
            records.append(_record_line(path, data))

        for path, data in files:
            add(path, data)
        add(info + "/METADATA", metadata.encode("utf-8"))
        add(info + "/WHEEL", _WHEEL_FILE.encode("utf-8"))
        record = info + "/RECORD"
        z.writestr(record, "\n".join(records + [record + ",,"]) + "\n")
    return filename


def _package_files():
    package_dir = os.path.join(_ROOT, _PACKAGE)
    for entry in sorted(os.listdir(package_dir)):
        full = os.path.join(package_dir, entry)
        if os.path.isfile(full) and _DATA.match(entry):
            with open(full, "rb") as f:
                yield "%s/%s" % (_PACKAGE, entry), f.read()


# --- PEP 517 -------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, _package_files())


def build_sdist(sdist_directory, config_settings=None):
    name, version, metadata = _metadata()
    base = "%s-%s" % (name.replace("-", "_"), version)
    filename = base + ".tar.gz"
    paths = list(_SDIST) + [path for path, _ in _package_files()]
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for path in paths:
            tar.add(os.path.join(_ROOT, path), arcname=base + "/" + path, recursive=False)
        data = metadata.encode("utf-8")
        entry = tarfile.TarInfo(base + "/PKG-INFO")
        entry.size = len(data)
        tar.addfile(entry, io.BytesIO(data))
    return filename


# --- PEP 660: an editable install points at this source tree --------------------

def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _write_metadata(metadata_directory)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    return _wheel(wheel_directory, [(_PACKAGE + "_editable.pth", (_ROOT + "\n").encode("utf-8"))])
