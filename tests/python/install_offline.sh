#!/usr/bin/env bash
# Installs the Python package from a copy of the checkout into a virtual
# environment without a network (pip install --no-build-isolation, through the
# package's own standard-library backend), and through cmake --install into a
# prefix; imports it from both. Arguments: a python3, the source folder, the
# build folder.
set -euo pipefail
python=$1 source=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" PIP_NO_CACHE_DIR=1  # nothing of the run in the user's home
mkdir -p "$HOME"
cp -r "$source/python" "$work/python"  # the build writes beside the sources
"$python" -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 "$work/venv/bin/pip" install --quiet --no-build-isolation "$work/python"
(cd "$work" && "$work/venv/bin/python" -c '
import vq_external, pathlib
assert vq_external.__version__ == "1.0.0"
assert (pathlib.Path(vq_external.__file__).parent / "py.typed").exists()
print("pip install:", vq_external.__file__)')
cmake --install "$build" --prefix "$work/prefix" >/dev/null
(cd "$work" && PYTHONPATH="$work/prefix/lib/python3/dist-packages" "$python" -c '
import vq_external
print("cmake --install:", vq_external.__file__)
assert "prefix" in vq_external.__file__')
