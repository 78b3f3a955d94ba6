"""A build backend that needs nothing but the standard library, so
`python3 -m pip install ./bindings/python` works offline in a fresh virtual
environment: the package is pure Python, the wheel only a zip of it."""

import base64
import hashlib
import os
import zipfile

NAME, VERSION = "vyo", "1.4.2"
_HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
_TAG = "py3-none-any"

_METADATA = """Metadata-Version: 2.1
Name: {name}
Version: {version}
Summary: ctypes binding of the Vyo time-of-flight camera libraries and their simulators
Requires-Python: >=3.8
Provides-Extra: numpy
Requires-Dist: numpy; extra == "numpy"
""".format(name=NAME, version=VERSION)

_WHEEL = """Wheel-Version: 1.0
Generator: vyo_wheel
Root-Is-Purelib: true
Tag: {tag}
""".format(tag=_TAG)


def _package_files():
    root = os.path.join(_HERE, NAME)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py"):
            yield "%s/%s" % (NAME, name), os.path.join(root, name)


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (arcname, digest, len(data))


def _write_wheel(wheel_directory, entries):
    filename = "%s-%s-%s.whl" % (NAME, VERSION, _TAG)
    entries = list(entries) + [("%s/METADATA" % _DIST_INFO, _METADATA.encode()),
                               ("%s/WHEEL" % _DIST_INFO, _WHEEL.encode())]
    record = [_record_line(arcname, data) for arcname, data in entries] + ["%s/RECORD,," % _DIST_INFO]
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in entries:
            wheel.writestr(arcname, data)
        wheel.writestr("%s/RECORD" % _DIST_INFO, "\n".join(record) + "\n")
    return filename


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    entries = []
    for arcname, path in _package_files():
        with open(path, "rb") as f:
            entries.append((arcname, f.read()))
    return _write_wheel(wheel_directory, entries)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # `pip install -e`: a path file that puts this folder on sys.path.
    return _write_wheel(wheel_directory, [("%s.pth" % NAME, (_HERE + "\n").encode())])


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    path = os.path.join(metadata_directory, _DIST_INFO)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w") as f:
        f.write(_METADATA)
    return _DIST_INFO


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def get_requires_for_build_wheel(config_settings=None):
    return []


get_requires_for_build_editable = get_requires_for_build_wheel
