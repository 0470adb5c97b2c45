#!/usr/bin/env python3
"""The stand-in host's command line as a user meets it: the catalogue listing,
each error with its message and a non-zero exit, small enlargements (the PNG
must keep the source's alpha channel; the output size and the notes about it;
the tile size the plug-in uses), bad outputs refused before the work, and
what lies at the destination surviving a failed write.

usage: host_cli_test.py <lumaforge_host> <folder with the model files>
Run with the Vulkan loader pointed at no driver, so the enlargement uses the
processor and stays quick."""
import os
import resource
import signal
import stat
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


def check(name, args, want_exit, want_out=(), want_err=(), env_changes=None, unwanted=(), preexec=None):
    env = dict(os.environ)
    for key, value in (env_changes or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    run = subprocess.run([HOST] + args, env=env, capture_output=True, text=True, encoding="utf-8", timeout=300,
                         preexec_fn=preexec)
    problems = []
    if (run.returncode == 0) != (want_exit == 0) or (want_exit > 0 and run.returncode != want_exit):
        problems.append(f"exit {run.returncode}, want {want_exit}")
    problems += [f"stdout lacks {text!r}" for text in want_out if text not in run.stdout]
    problems += [f"stderr lacks {text!r}" for text in want_err if text not in run.stderr]
    problems += [f"output has {text!r}" for text in unwanted if text in run.stdout + run.stderr]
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

    check("help gives the exit codes and the default language", ["--help"], 0,
          want_out=["0 done, 1 failed, 2 bad command line, 130 cancelled", "zh-CN (the plug-in's default)",
                    "default: the model's own"])
    check("a language the plug-in lacks", ["--list", "--lang", "fr"], 2,
          want_err=["--lang fr: the plug-in has texts for zh-CN, zh-TW, ja-JP and en only"], unwanted=["models:"])
    check("a language tag the plug-in knows besides the four", ["--list", "--lang", "ZH-Hant"], 0,
          want_out=["動漫極速 2x"])
    check("an English tag with a region", ["--list", "--lang", "en-GB"], 0, want_out=["Anime Fast 2x"])
    check("a factor beyond every texture", ["--scale", "1e30", opaque], 1,
          want_err=["the output would be too large", "at most 16384"])

    # A bad output is refused before the work (which would print the "->" line).
    for name, output, message in [
        ("no such folder", os.path.join(tmp, "nofolder", "out.png"),
         "there is no folder " + os.path.join(tmp, "nofolder")),
        ("a folder", tmp, "it is a folder"),
        ("a folder that takes no new files", "/proc/out.png", "cannot create a file in /proc"),
        ("under a file", os.path.join(opaque, "out.png"), opaque + " is not a folder"),
    ]:
        check("output refused: " + name, [opaque, output], 1, want_err=["cannot write " + output + ": " + message],
              unwanted=[" -> "])

    # The default output size is the network's own factor; another size is
    # made all the same, with a note of what the network makes of it.
    x2 = ["--model", "realesr-animevideov3-x2"]
    sized = os.path.join(tmp, "sized.png")
    for name, args, want_out, want_err in [
        ("default size of a 2x network", x2 + [translucent, sized], ["12x10 -> 24x20"], []),
        ("default size of the automatic model", [opaque, sized],
         ["12x10 -> 48x40", "realesr-animevideov3-x4 (12x10"], []),
        ("the automatic model at 3x", ["--scale", "3", opaque, sized], ["realesr-animevideov3-x3 (12x10 -> 36x30"], []),
        ("a 2x network asked for 4x, with alpha", x2 + ["--scale", "4", translucent, sized], ["12x10 -> 48x40"],
         ["realesr-animevideov3-x2 enlarges by 2: 12x10 becomes 24x20, placed in the top-left corner of the 48x40 "
          "output, with an empty margin of 24 columns on the right and 20 rows at the bottom.",
          "The alpha channel covers the whole 48x40 output", "--scale 2 gives the whole picture"]),
        ("a 2x network asked for 1.5x", x2 + ["--scale", "1.5", opaque, sized], [],
         ["of the 18x15 output, cut off by 6 columns on the right and 5 rows at the bottom. --scale 2"]),
        ("a 2x network asked for a wider, lower size", x2 + ["--size", "30x16", opaque, sized], [],
         ["with an empty margin of 6 columns on the right, cut off by 4 rows at the bottom."]),
        ("the automatic model at 2.5x", ["--scale", "2.5", opaque, sized], ["realesr-animevideov3-x3 (12x10 -> 30x25"],
         ["realesr-animevideov3-auto runs realesr-animevideov3-x3 at this size, which enlarges by 3: 12x10 becomes "
          "36x30", "--scale 3 gives"]),
    ]:
        check("size: " + name, args, 0, want_out=want_out, want_err=want_err,
              unwanted=[] if want_err else ["enlarges by"])

    # The tile size as the plug-in keeps it, said when it is not the one asked for.
    for asked, used in [("32", "128"), ("100", "128"), ("700", "640"), ("256", None)]:
        check("tile size " + asked, x2 + ["--scale", "2", "--tile", asked, opaque, sized], 0,
              want_err=[f"--tile {asked}: the plug-in uses {used} instead"] if used else [],
              unwanted=[] if used else ["--tile"])

    # Whatever is at the destination comes through a failed write unchanged,
    # and no temporary file is left; a device is written in place, never
    # replaced or removed.
    outputs = os.path.join(tmp, "outputs")
    os.makedirs(outputs)
    picture = os.path.join(outputs, "picture.png")
    write_png(picture, 12, 10, 3, lambda x, y: (20 * x, 25 * y, 128))
    with open(picture, "rb") as f:
        picture_bytes = f.read()
    full = os.path.join(outputs, "full")
    try:
        # A device node of our own like /dev/full, so that a host that removes
        # its output removes nothing of the machine's.
        os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    except OSError:
        full = "/dev/full"
    kept = os.path.join(outputs, "kept.png")
    with open(kept, "wb") as f:
        f.write(b"an earlier picture")
    os.chmod(kept, 0o600)
    link = os.path.join(outputs, "link.png")
    os.symlink("kept.png", link)

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    check("the input as output, the write failing", x2 + [picture, picture], 1,
          want_err=["cannot write " + picture + ": File too large"], preexec=small_files)
    if not os.path.exists(picture) or open(picture, "rb").read() != picture_bytes:
        failures.append("input kept")
        print("FAIL input kept: the picture is gone or changed")
    check("a full device", x2 + [opaque, full], 1, want_err=["cannot write " + full + ": No space left on device"])
    check("the null device", x2 + [opaque, os.devnull], 0, want_out=["wrote " + os.devnull])
    check("a link to a private picture", x2 + [opaque, link], 0, want_out=["wrote " + link])
    devices_kept = all(os.path.exists(path) and stat.S_ISCHR(os.stat(path).st_mode) for path in (full, os.devnull))
    link_kept = os.path.islink(link) and stat.S_IMODE(os.stat(kept).st_mode) == 0o600 and png_header(kept) == (
        24, 20, 8, 2)
    left = [name for name in os.listdir(outputs) + os.listdir(tmp) if ".tmp." in name]
    for name, good in [("devices kept", devices_kept), ("link and permissions kept", link_kept),
                       (f"no temporary file left: {left}", not left)]:
        if not good:
            failures.append(name)
            print(f"FAIL {name}")

if failures:
    print(f"{len(failures)} failed: {', '.join(failures)}")
    sys.exit(1)
