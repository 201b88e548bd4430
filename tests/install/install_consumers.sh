#!/usr/bin/env bash
# Installs a build into a temporary prefix, then builds a small C consumer
# against it twice, through find_package and through pkg-config, and runs
# both. Also checks that the installed manual page renders without warnings.
# Argument: the build folder.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/vq_tamsil_external bin/controller_sim include/vq_ip_util.h include/vq_rumo_sys.h \
         share/man/man1/vq_tamsil_external.1 share/man/man1/controller_sim.1 \
         share/vq_external/scenarios/slow_stage.scn share/vq_external/wireshark/vq_frames.lua; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cmake -S "$here/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"

pcdir=$(dirname "$(find "$work/prefix" -name vq_ip_util.pc)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vq_ip_util vq_rumo_sys)
# The flags name the prefix as a plain path.
[[ " $flags " == *" -I$work/prefix/include "* && "$flags" != *..* ]] ||
  { echo "pkg-config's flags do not name the prefix plainly: $flags"; exit 1; }
cc -o "$work/pc-consumer" "$here/consumer/main.c" $flags
"$work/pc-consumer"

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/prefix/share/man/man1/vq_tamsil_external.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "manual page warnings:"; echo "$warnings"; exit 1; }
echo "install, both consumers and the manual page: ok"
