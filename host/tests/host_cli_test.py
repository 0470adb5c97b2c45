#!/usr/bin/env python3
"""The stand-in host's command line as a user meets it: the catalogue listing,
each error with its message and a non-zero exit, and one small enlargement
whose PNG must keep the source's alpha channel.

usage: host_cli_test.py <lumaforge_host> <folder with the model files>
Run with the Vulkan loader pointed at no driver, so the enlargement uses the
processor and stays quick."""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HOST, MODELS = sys.argv[1], sys.argv[2]
MODELS_SUFFIX = os.path.join("Pixelmere", "plugins", "sr", "sr_lumaforge", "models")


def write_png(path, width, height, channels, pixel):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))
    colour_type = {3: 2, 4: 6}[channels]
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows)))
        f.write(chunk(b"IEND", b""))


def png_header(path):
    with open(path, "rb") as f:
        head = f.read(26)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    width, height, depth, colour_type = struct.unpack(">IIBB", head[16:26])
    return width, height, depth, colour_type


def png_alpha_row(path, row):
    """The alpha bytes of one row of an 8-bit RGBA PNG (no interlacing)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IHDR":
            width = struct.unpack(">I", data[pos + 8:pos + 12])[0]
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw, stride, prev = zlib.decompress(idat), width * 4, bytearray(width * 4)
    for y in range(row + 1):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a, b = line[i - 4] if i >= 4 else 0, prev[i]
            c = prev[i - 4] if i >= 4 else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            paeth = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (line[i] + (0, a, b, (a + b) // 2, paeth)[kind]) & 0xFF
        prev = line
    return list(prev[3::4])


failures = []


def check(name, args, want_exit, want_out=(), want_err=(), env_changes=None):
    env = dict(os.environ)
    for key, value in (env_changes or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    run = subprocess.run([HOST] + args, env=env, capture_output=True, text=True, encoding="utf-8", timeout=300)
    problems = []
    if (run.returncode == 0) != (want_exit == 0) or (want_exit > 0 and run.returncode != want_exit):
        problems.append(f"exit {run.returncode}, want {want_exit}")
    problems += [f"stdout lacks {text!r}" for text in want_out if text not in run.stdout]
    problems += [f"stderr lacks {text!r}" for text in want_err if text not in run.stderr]
    print(f"{'ok  ' if not problems else 'FAIL'} {name}")
    if problems:
        failures.append(name)
        print("     " + "; ".join(problems))
        print("     stdout: " + run.stdout.replace("\n", "\n             "))
        print("     stderr: " + run.stderr.replace("\n", "\n             "))
    return run


with tempfile.TemporaryDirectory() as tmp:
    # A per-user folder that holds the catalogue's networks, except
    # realesr-general-x4v3, which the model set lacks.
    local = os.path.join(tmp, "local")
    models = os.path.join(local, MODELS_SUFFIX)
    os.makedirs(models)
    for name in os.listdir(MODELS):
        os.symlink(os.path.join(MODELS, name), os.path.join(models, name))
    os.environ["LOCALAPPDATA"] = local
    empty_local = os.path.join(tmp, "empty")
    os.makedirs(empty_local)

    opaque = os.path.join(tmp, "opaque.png")
    write_png(opaque, 12, 10, 3, lambda x, y: (20 * x, 25 * y, 128))
    translucent = os.path.join(tmp, "translucent.png")
    write_png(translucent, 12, 10, 4, lambda x, y: (20 * x, 25 * y, 128, 255 - 20 * x))
    garbage = os.path.join(tmp, "garbage.png")
    with open(garbage, "wb") as f:
        f.write(b"GIF89a, not a PNG at all" * 8)

    check("list in English", ["--list", "--lang", "en"], 0,
          want_out=["Lumaforge 0.2.0",
                    "realesr-animevideov3-auto  x4    installed  Anime Fast (Auto 2x/3x/4x)",
                    "realesr-animevideov3-x2    x2    installed  Anime Fast 2x",
                    "realesr-general-x4v3       x4    missing    General Photo Fast 4x",
                    "tile_size    0 px .. 640 px, step 32 px, default 0 px  Tile Size",
                    "denoise      0.00 .. 1.00, step 0.05, default 0.00  Denoise"])
    check("list in Japanese", ["--list", "--lang", "ja-JP"], 0, want_out=["アニメ高速 2x", "タイルサイズ"])
    check("list with no model files", ["--list"], 0,
          want_out=["realesr-animevideov3-auto  x4    missing", "realesr-animevideov3-x2    x2    missing"],
          env_changes={"LOCALAPPDATA": empty_local})

    check("missing input file", [os.path.join(tmp, "nowhere.png")], 1,
          want_err=["no input picture", "nowhere.png: no such file"])
    check("unreadable picture", [garbage], 1, want_err=["garbage.png is not a PNG picture that can be read"])
    check("unknown model", ["--model", "realesr-animevideov9-x2", opaque], 1,
          want_err=["unknown model 'realesr-animevideov9-x2'", "realesrgan-x4plus-anime"])
    check("catalogue model without files", ["--model", "realesr-general-x4v3", opaque], 1,
          want_err=["the files of model 'realesr-general-x4v3' are not installed",
                    "realesr-general-x4v3.param/.bin", models])
    check("automatic model without files, no LOCALAPPDATA", [opaque], 1,
          want_err=["missing realesr-animevideov3-x2.param/.bin realesr-animevideov3-x3.param/.bin "
                    "realesr-animevideov3-x4.param/.bin", "LOCALAPPDATA is not set"],
          env_changes={"LOCALAPPDATA": None})
    check("bad command line", ["--scale", "two", opaque], 2, want_err=["--scale needs a positive number"])
    check("output beyond a texture", ["--size", "20000x10", opaque], 1, want_err=["at most 16384"])

    out = os.path.join(tmp, "translucent_x2.png")
    run = check("enlarge with alpha", ["--model", "realesr-animevideov3-x2", "--scale", "2", translucent, out], 0,
                want_out=["[PMK-SR] Lumaforge In-Process Forward: realesr-animevideov3-x2 "
                          "(12x10 -> 24x20, 1x1 tiles, tile=32, hasAlpha=1) took ", "wrote " + out])
    if run.returncode == 0:
        # The source's alpha falls by 20 a column from 255; enlarged twice,
        # it must still fall from left to right.
        alpha = png_alpha_row(out, 10) if png_header(out) == (24, 20, 8, 6) else []
        if len(alpha) != 24 or alpha[0] < 240 or alpha[-1] > 50 or alpha != sorted(alpha, reverse=True):
            failures.append("alpha kept")
            print(f"FAIL alpha kept: header {png_header(out)}, alpha of row 10 {alpha}")
    run = check("enlarge opaque, default output name", ["--model", "realesr-animevideov3-x2", "--size", "24x20", opaque],
                0, want_out=["hasAlpha=0"])
    default_out = os.path.join(tmp, "opaque_24x20.png")
    if run.returncode == 0 and (not os.path.exists(default_out) or png_header(default_out) != (24, 20, 8, 2)):
        failures.append("opaque output")
        print("FAIL opaque output: missing or not 24x20 RGB")

if failures:
    print(f"{len(failures)} failed: {', '.join(failures)}")
    sys.exit(1)
