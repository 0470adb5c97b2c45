#!/usr/bin/env bash
# Installs what building and testing need on a fresh Debian 12 machine.
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config patch python3 python3-pip
    libgtest-dev libgmock-dev
    mesa-vulkan-drivers libvulkan1 vulkan-validationlayers
    libspng-dev
    clang libclang-rt-14-dev
)
if [ "${SR_WITH_WINDOWS:-1}" = 1 ]; then
    # Cross compiler, zlib and GoogleTest's sources for the Windows build;
    # Wine with a virtual X display, and Mesa's OpenGL drivers for Wine's
    # Direct3D.
    packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest wine wine64 xvfb xauth libgl1-mesa-dri)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
python3 -m pip --version >/dev/null
