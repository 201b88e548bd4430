"""The package's own build backend (PEP 517), standard library only, so that
pip installs it offline with any python3 from 3.9 on, with or without
setuptools and wheel: a wheel and an sdist of the pure-Python package."""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional

ROOT = Path(__file__).resolve().parents[1]
NAME = "vq_external"


def _version() -> str:
    text = (ROOT / NAME / "__init__.py").read_text(encoding="utf-8")
    return re.search(r'^__version__ = "([^"]+)"', text, re.M).group(1)


def _summary() -> str:
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    return re.search(r'^description = "([^"]*)"', text, re.M).group(1)


def _metadata() -> str:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
            "Requires-Python: >=3.9\nProvides-Extra: numpy\n"
            "Requires-Dist: numpy; extra == \"numpy\"\n"
            "Description-Content-Type: text/markdown\n\n%s"
            % (NAME, _version(), _summary(), readme))


def _package_files() -> List[Path]:
    return sorted(p for p in (ROOT / NAME).iterdir()
                  if p.is_file() and (p.suffix == ".py" or p.name == "py.typed"))


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "%s,sha256=%s,%d" % (name, digest.decode("ascii"), len(data))


def get_requires_for_build_wheel(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, version)
    entries = [("%s/%s" % (NAME, p.name), p.read_bytes()) for p in _package_files()]
    entries.append((dist_info + "/METADATA", _metadata().encode("utf-8")))
    entries.append((dist_info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: vq_build\n"
                    b"Root-Is-Purelib: true\nTag: py3-none-any\n"))
    record = [_record_line(name, data) for name, data in entries]
    record.append(dist_info + "/RECORD,,")
    entries.append((dist_info + "/RECORD", ("\n".join(record) + "\n").encode("utf-8")))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            wheel.writestr(zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0)), data)
    return wheel_name


def build_sdist(sdist_directory: str, config_settings: Optional[Dict] = None) -> str:
    base = "%s-%s" % (NAME, _version())
    files = [ROOT / "pyproject.toml", ROOT / "README.md",
             ROOT / "build_backend" / "vq_build.py"] + _package_files()
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for path in files:
            sdist.add(str(path), arcname="%s/%s" % (base, path.relative_to(ROOT).as_posix()))
        info = _metadata().encode("utf-8")
        member = tarfile.TarInfo(base + "/PKG-INFO")
        member.size = len(info)
        sdist.addfile(member, io.BytesIO(info))
    return name
