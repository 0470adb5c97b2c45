#!/usr/bin/env python3
"""Pictures for the tests under Wine, and the native build's enlargements of
them that the Windows build's are compared with. Standard library only.

  pictures.py draw DATA
      DATA/sample.png: the main job's sample picture (192 x 128);
      DATA/small_sample.png and DATA/small_sample.rgba (raw RGBA rows): the
      same drawing at 64 x 48, small enough for lavapipe.

  pictures.py references NATIVE_HOST MODELS DATA NATIVE
      Runs the native build's stand-in host on the pictures in DATA, with the
      model files in a per-user folder of its own, and writes into the folder
      NATIVE (emptied first):
        native_gpu_x2.png/.rgba  small_sample, realesr-animevideov3-x2, on the GPU
        native_cpu_x2.png/.rgba  the same on the processor
        native_cpu_auto4.png     sample, the automatic model at 4x, on the processor

  pictures.py host RUN_SH HOST_EXE PLUGIN MODELS DATA NATIVE|-
      Installs the Windows host with the plug-in beside it and the model files
      in the plug-in's "models" folder, as a Windows user would, enlarges
      sample.png with it under Wine (the automatic model, 4x) over an earlier
      file, and checks that it exits 0 and replaces that file with the PNG,
      leaving no other file; compares it with NATIVE/native_cpu_auto4.png
      unless NATIVE is "-".
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "samples"))
import make_sample  # noqa: E402

SMALL = (64, 48)
TIMEOUT = 900


def read_png(path):
    """(width, height, RGBA bytes) of an 8-bit grey, RGB or RGBA PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (0, 2, 6) or interlace:
                raise ValueError(f"{path}: depth {depth}, colour type {colour}, interlace {interlace}")
            channels = {0: 1, 2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    out = bytearray()
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = line
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            if channels == 1:
                out += bytes((px[0], px[0], px[0], 255))
            elif channels == 3:
                out += px + b"\xff"
            else:
                out += px
    return width, height, bytes(out)


def draw(data):
    os.makedirs(data, exist_ok=True)
    make_sample.write_png(os.path.join(data, "sample.png"), 192, 128, make_sample.draw(192, 128))
    small = os.path.join(data, "small_sample.png")
    make_sample.write_png(small, SMALL[0], SMALL[1], make_sample.draw(*SMALL))
    with open(os.path.join(data, "small_sample.rgba"), "wb") as f:
        f.write(read_png(small)[2])


def run(command, env):
    print("$ " + " ".join(command), flush=True)
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", timeout=TIMEOUT)
    print(result.stdout, end="", flush=True)
    return result.returncode


def link_models(models, folder):
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(models):
        if name.endswith((".param", ".bin")):
            os.symlink(os.path.join(models, name), os.path.join(folder, name))


def references(native_host, models, data, native):
    shutil.rmtree(native, ignore_errors=True)
    os.makedirs(native)
    if not os.access(native_host, os.X_OK):
        print(f"the native host {native_host} does not exist: build the native tree first")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        link_models(models, os.path.join(tmp, "Pixelmere", "plugins", "sr", "sr_lumaforge", "models"))
        gpu = dict(os.environ, LOCALAPPDATA=tmp)
        gpu.pop("VK_ICD_FILENAMES", None)
        cpu = dict(gpu, VK_ICD_FILENAMES="/nonexistent.json")
        small = os.path.join(data, "small_sample.png")
        x2 = ["--model", "realesr-animevideov3-x2", "--scale", "2"]
        jobs = [
            ([native_host, small, os.path.join(native, "native_gpu_x2.png")] + x2, gpu, "native_gpu_x2"),
            ([native_host, small, os.path.join(native, "native_cpu_x2.png")] + x2, cpu, "native_cpu_x2"),
            ([native_host, os.path.join(data, "sample.png"), os.path.join(native, "native_cpu_auto4.png")], cpu, None),
        ]
        for command, env, raw in jobs:
            if run(command, env) != 0:
                return 1
            if raw:
                width, height, pixels = read_png(os.path.join(native, raw + ".png"))
                assert (width, height) == (2 * SMALL[0], 2 * SMALL[1]), (width, height)
                with open(os.path.join(native, raw + ".rgba"), "wb") as f:
                    f.write(pixels)
    return 0


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def compare(name, a, b):
    """Prints how closely two RGBA byte strings agree; returns the largest difference."""
    diffs = [abs(x - y) for x, y in zip(a, b)]
    worst = max(diffs) if diffs else 0
    equal = sum(1 for d in diffs if d == 0)
    print(f"[agreement] {name}: max difference {worst}, {100.0 * equal / max(len(diffs), 1):.2f}% of "
          f"{len(diffs)} bytes equal")
    return worst


def host(run_sh, host_exe, plugin, models, data, native):
    sample = os.path.join(data, "sample.png")
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "Lumaforge")
        os.makedirs(app)
        shutil.copy(host_exe, os.path.join(app, "lumaforge_host.exe"))
        shutil.copy(plugin, os.path.join(app, "sr_lumaforge.pmk"))
        link_models(models, os.path.join(app, "models"))
        out = os.path.join(tmp, "sample_x4.png")
        # An earlier picture in the way: the host replaces it only with the
        # complete new one, moved over it from a file of its own beside it.
        with open(out, "wb") as f:
            f.write(b"an earlier picture")
        status = run([run_sh, os.path.join(app, "lumaforge_host.exe"), windows_path(sample), windows_path(out)],
                     dict(os.environ))
        if status != 0:
            print(f"FAIL: the host exited with {status}")
            return 1
        left = [name for name in os.listdir(tmp) if ".tmp." in name]
        if left:
            print(f"FAIL: the host left {left} behind")
            return 1
        try:
            width, height, pixels = read_png(out)
        except ValueError:
            print("FAIL: the earlier file was not replaced by the picture")
            return 1
        if (width, height) != (768, 512):
            print(f"FAIL: the picture is {width} x {height}, not 768 x 512")
            return 1
        if native != "-":
            reference = os.path.join(native, "native_cpu_auto4.png")
            # Both builds run the same network in 32-bit floats on the
            # processor through the same ncnn source and the same GCC release.
            if compare("Windows host vs native host, sample, automatic 4x, processor", pixels,
                       read_png(reference)[2]) > 1:
                print("FAIL: the Windows build's picture differs from the native build's")
                return 1
        else:
            print("no native reference: only the picture's existence and size were checked")
    print("ok: the Windows host enlarged the sample picture")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "draw":
        draw(argv[2])
        return 0
    if len(argv) == 6 and argv[1] == "references":
        return references(*argv[2:])
    if len(argv) == 8 and argv[1] == "host":
        return host(*argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
