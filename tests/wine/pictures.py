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

  pictures.py outputs RUN_SH HOST_EXE PLUGIN MODELS DATA
      Installs the Windows host as for "host" and, in one Wine session,
      enlarges small_sample.png 2x onto files of each kind, checking what
      each is afterwards: a read-only file is refused before the work and
      left as it is; a hidden file replaced stays hidden; both names of a
      hard-linked file show the new picture; a link is followed, and one to
      a file not yet made makes that file; no other file is left.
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
    return result.returncode, result.stdout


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
            if run(command, env)[0] != 0:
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


def install_host(folder, host_exe, plugin, models):
    """The host with the plug-in beside it and the networks in its "models" folder, as a Windows user has it."""
    app = os.path.join(folder, "Lumaforge")
    os.makedirs(app)
    shutil.copy(host_exe, os.path.join(app, "lumaforge_host.exe"))
    shutil.copy(plugin, os.path.join(app, "sr_lumaforge.pmk"))
    link_models(models, os.path.join(app, "models"))
    return os.path.join(app, "lumaforge_host.exe")


def host(run_sh, host_exe, plugin, models, data, native):
    sample = os.path.join(data, "sample.png")
    with tempfile.TemporaryDirectory() as tmp:
        exe = install_host(tmp, host_exe, plugin, models)
        out = os.path.join(tmp, "sample_x4.png")
        # An earlier picture in the way: the host replaces it only with the
        # complete new one, moved over it from a file of its own beside it.
        with open(out, "wb") as f:
            f.write(b"an earlier picture")
        status = run([run_sh, exe, windows_path(sample), windows_path(out)], dict(os.environ))[0]
        if status != 0:
            print(f"FAIL: the host exited with {status}")
            return 1
        left = set(os.listdir(tmp)) - {"Lumaforge", "sample_x4.png"}
        if left:
            print(f"FAIL: the host left {sorted(left)} behind")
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


def outputs(run_sh, host_exe, plugin, models, data):
    earlier = b"an earlier picture"
    with tempfile.TemporaryDirectory() as tmp:
        exe = install_host(tmp, host_exe, plugin, models)
        folder = os.path.join(tmp, "outputs")
        os.makedirs(folder)

        def at(name):
            return os.path.join(folder, name)

        for name in ("read_only.png", "hidden.png", "linked.png", "target.png"):
            with open(at(name), "wb") as f:
                f.write(earlier)
        os.chmod(at("read_only.png"), 0o444)  # Wine shows it with the read-only attribute
        os.link(at("linked.png"), at("other_name.png"))
        os.symlink("target.png", at("link.png"))
        os.symlink("made.png", at("dangling.png"))
        before = set(os.listdir(folder))

        def enlarged(name):
            try:
                return read_png(at(name))[:2] == (2 * SMALL[0], 2 * SMALL[1])
            except (OSError, ValueError):
                return False

        def unchanged(name):
            with open(at(name), "rb") as f:
                return f.read() == earlier

        # name, output, exit status, what must hold afterwards given the output of the case
        cases = [
            ("a read-only file", "read_only.png", 1,
             lambda said: unchanged("read_only.png") and "is read-only" in said and " -> " not in said),
            ("a hidden file", "hidden.png", 0, lambda said: enlarged("hidden.png") and hidden_after),
            ("a hard-linked file", "linked.png", 0,
             lambda said: enlarged("other_name.png") and os.path.samefile(at("linked.png"), at("other_name.png"))),
            ("a link", "link.png", 0, lambda said: os.path.islink(at("link.png")) and enlarged("target.png")),
            ("a link to a file not yet made", "dangling.png", 0,
             lambda said: os.path.islink(at("dangling.png")) and enlarged("made.png")),
        ]
        small = windows_path(os.path.join(data, "small_sample.png"))
        lines = ["@echo off", f"attrib +H {windows_path(at('hidden.png'))}"]
        for name, output, _, _ in cases:
            lines += [f"{windows_path(exe)} --model realesr-animevideov3-x2 {small} {windows_path(at(output))}",
                      f"echo == {name}: exit %errorlevel%"]
        lines.append(f"attrib {windows_path(at('hidden.png'))}")
        batch = os.path.join(tmp, "cases.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        said = run([run_sh, "cmd", "/c", windows_path(batch)], dict(os.environ))[1].splitlines()

        # The lines of each case end with its marker; attrib's last line
        # gives the hidden file's attributes before its name.
        hidden_after = bool(said) and "H" in said[-1].split(windows_path(folder))[0]
        failed = 0
        for name, _, want_exit, holds in cases:
            marker = next((i for i, line in enumerate(said) if line.startswith(f"== {name}: exit ")), None)
            if marker is None:
                print(f"FAIL {name}: the host did not run")
                failed += 1
                continue
            status = int(said[marker].rsplit(" ", 1)[1])
            text = "\n".join(said[:marker])
            del said[:marker + 1]
            if status != want_exit or not holds(text):
                print(f"FAIL {name}: exit {status} (want {want_exit}), or the file afterwards or what the host said "
                      f"is not as it should be; it said:\n  " + text.replace("\n", "\n  "))
                failed += 1
        left = set(os.listdir(folder)) - before - {"made.png"}
        if left:
            print(f"FAIL: the host left {sorted(left)} behind")
            failed += 1
    if failed:
        return 1
    print("ok: the Windows host kept what each file at the output is")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "draw":
        draw(argv[2])
        return 0
    if len(argv) == 6 and argv[1] == "references":
        return references(*argv[2:])
    if len(argv) == 8 and argv[1] == "host":
        return host(*argv[2:])
    if len(argv) == 7 and argv[1] == "outputs":
        return outputs(*argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
