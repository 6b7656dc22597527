"""A build backend that needs nothing but Python: `pip install ./python` works
without a package index. It packs kestrelwaves/ (with kestrelwaves.net) into a
pure-Python wheel. The version is the package's own __version__."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

NAME = "kestrelwaves"
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, NAME, "__init__.py")) as _f:
    VERSION = re.search(r'^__version__ = "([^"]+)"', _f.read(), re.M)[1]
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
METADATA = """Metadata-Version: 2.1
Name: %s
Version: %s
Summary: Host library for Kestrelwaves radio modems: console, data modes, emulated networks
Requires-Python: >=3.7
Provides-Extra: net
Requires-Dist: PyYAML; extra == "net"
Requires-Dist: dpkt; extra == "net"
Provides-Extra: plot
Requires-Dist: matplotlib; extra == "plot"
Requires-Dist: CairoSVG; extra == "plot"
Provides-Extra: serial
Requires-Dist: pyserial; extra == "serial"
""" % (NAME, VERSION)
WHEEL = "Wheel-Version: 1.0\nGenerator: kw_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
ENTRY_POINTS = ("[console_scripts]\nkestrelwaves = kestrelwaves.__main__:main\n"
                "kestrelwaves-net = kestrelwaves.net.__main__:main\n")


def _sources():
    top = os.path.join(HERE, NAME)
    for folder, dirs, files in os.walk(top):
        dirs[:] = sorted(d for d in dirs if os.path.exists(os.path.join(folder, d, "__init__.py")))
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, HERE).replace(os.sep, "/"), path


def _digest(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _wheel(directory: str, files) -> str:
    name = "%s-%s-py3-none-any.whl" % (NAME, VERSION)
    record = []
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as whl:
        for arcname, data in files + [(DIST_INFO + "/METADATA", METADATA.encode()),
                                      (DIST_INFO + "/WHEEL", WHEEL.encode()),
                                      (DIST_INFO + "/entry_points.txt", ENTRY_POINTS.encode())]:
            whl.writestr(arcname, data)
            record.append("%s,sha256=%s,%d" % (arcname, _digest(data), len(data)))
        record.append(DIST_INFO + "/RECORD,,")
        whl.writestr(DIST_INFO + "/RECORD", "\n".join(record) + "\n")
    return name


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    os.makedirs(os.path.join(metadata_directory, DIST_INFO), exist_ok=True)
    for name, text in (("METADATA", METADATA), ("WHEEL", WHEEL),
                       ("entry_points.txt", ENTRY_POINTS)):
        with open(os.path.join(metadata_directory, DIST_INFO, name), "w") as f:
            f.write(text)
    return DIST_INFO


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    for arcname, path in _sources():
        with open(path, "rb") as f:
            files.append((arcname, f.read()))
    return _wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts this folder on sys.path: edits here take effect at once.
    return _wheel(wheel_directory, [(NAME + ".pth", (HERE + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        backend = [(name, os.path.join(HERE, name)) for name in ("pyproject.toml", "kw_build.py")]
        for arcname, path in list(_sources()) + backend:
            tar.add(path, arcname="%s/%s" % (base, arcname))
        info = tarfile.TarInfo("%s/PKG-INFO" % base)
        data = METADATA.encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name
