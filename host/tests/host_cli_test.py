#!/usr/bin/env python3
"""The stand-in host's command line as a user meets it: the catalogue listing,
each error with its message and a non-zero exit, small enlargements (the PNG
must keep the source's alpha channel; the output size and the notes about it;
the tile size the plug-in uses), bad outputs refused before the work, and
what lies at the destination: a device written as it is, and a file that
keeps all it is (its permissions, owner, other names, links, attributes)
and comes through a failed write unchanged.

usage: host_cli_test.py <lumaforge_host> <folder with the model files>
Run with the Vulkan loader pointed at no driver, so the enlargement uses the
processor and stays quick."""
import functools
import os
import pwd
import random
import resource
import shutil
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

    # A device is written in place, never replaced or removed, and whatever
    # is at the destination comes through a failed write unchanged.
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
    devices_kept = all(os.path.exists(path) and stat.S_ISCHR(os.stat(path).st_mode) for path in (full, os.devnull))
    left = set(os.listdir(outputs)) - {"picture.png", "full"}
    for name, good in [("devices kept", devices_kept), (f"no file left: {left}", not left)]:
        if not good:
            failures.append(name)
            print(f"FAIL {name}")

    # What the file at the destination is stays as it was: its permissions,
    # owner and group, its other names, a link to it, its extended
    # attributes; a read-only file is refused before the work. A file that
    # cannot be replaced by a new one without losing any of that is written
    # in place, and a failed write there, a full disk included, still leaves
    # the earlier picture whole. No file of the host's is left behind.
    root = os.geteuid() == 0
    nobody = pwd.getpwnam("nobody") if root else None
    earlier = b"an earlier picture"
    enlarged = (24, 20, 8, 2)  # the header of opaque.png made 2x larger

    class Skip(Exception):
        pass

    def shows(path, expected):
        if not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            data = f.read()
        if isinstance(expected, bytes):
            return data == expected
        return data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">IIBB", data[16:26]) == expected

    def owner_and_mode(path):
        status = os.stat(path)
        return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)

    def put_earlier(path, mode=0o644, owner=None):
        with open(path, "wb") as f:
            f.write(earlier)
        if owner is not None:
            os.chown(path, owner.pw_uid, owner.pw_gid)
        os.chmod(path, mode)
        return path

    def needs_root(why):
        if not root:
            raise Skip("needs root to " + why)

    # The host run as the user nobody, who needs a per-user folder with the
    # network of its own and must reach the host, the plug-in and the input.
    nobody_local = os.path.join(tmp, "nobody")
    nobody_run = {}

    def run_as_nobody():
        os.setgroups([])
        os.setgid(nobody.pw_gid)
        os.setuid(nobody.pw_uid)

    def as_nobody():
        needs_root("run the host as another user")
        if not nobody_run:
            os.chmod(tmp, 0o755)
            folder = os.path.join(nobody_local, MODELS_SUFFIX)
            os.makedirs(folder)
            for name in ("realesr-animevideov3-x2.param", "realesr-animevideov3-x2.bin"):
                shutil.copy(os.path.join(MODELS, name), folder)
            for where, _, names in os.walk(nobody_local):
                for name in [where] + [os.path.join(where, n) for n in names]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            nobody_run.update(preexec=run_as_nobody, env_changes={"LOCALAPPDATA": nobody_local})
            try:
                listing = subprocess.run([HOST, "--list", "--lang", "en"], capture_output=True, text=True,
                                         env=dict(os.environ, LOCALAPPDATA=nobody_local), preexec_fn=run_as_nobody)
                nobody_run["reached"] = "realesr-animevideov3-x2    x2    installed" in listing.stdout
            except OSError:
                # a folder on the way to the host that nobody may not enter
                nobody_run["reached"] = False
        if not nobody_run["reached"]:
            raise Skip("the user nobody cannot run the host, the plug-in or the network from here")
        return {key: nobody_run[key] for key in ("preexec", "env_changes")}

    mounts = []

    def full_disk(folder):
        needs_root("mount a small file system")
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", folder], check=True,
                           capture_output=True)
        except (OSError, subprocess.CalledProcessError) as error:
            raise Skip(f"cannot mount a small tmpfs here: {error}")
        mounts.append(folder)

    def fill(folder):
        descriptor = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(descriptor, bytes(4096)):
                pass
        except OSError:
            pass
        finally:
            os.close(descriptor)

    # A picture whose enlargement does not compress to a few bytes: it needs
    # more room than the earlier picture had.
    noise = os.path.join(tmp, "noise.png")
    noise_bytes = random.Random(15).randbytes(48 * 48 * 3)
    write_png(noise, 48, 48, 3, lambda x, y: noise_bytes[(y * 48 + x) * 3:(y * 48 + x + 1) * 3])

    # Each case prepares its folder and returns the output and how to run,
    # then says whether what it finds afterwards is right.
    def read_only(f):
        return {"output": put_earlier(f("out.png"), mode=0o444), "before_the_work": True}

    def private_file_of_another(f):
        needs_root("give a file to another user")
        return {"output": put_earlier(f("out.png"), mode=0o640, owner=nobody)}

    def linked(f):
        os.link(put_earlier(f("out.png")), f("other.png"))
        return {"output": f("out.png")}

    def long_name(f):
        return {"output": f("p" * 246 + ".png")}

    def dangling(f):
        os.symlink("hop.png", f("out.png"))
        os.symlink(f("made.png"), f("hop.png"))
        return {"output": f("out.png")}

    def link_to_private(f):
        put_earlier(f("kept.png"), mode=0o600)
        os.symlink("kept.png", f("out.png"))
        return {"output": f("out.png")}

    def with_attribute(f):
        put_earlier(f("out.png"))
        try:
            os.setxattr(f("out.png"), "user.origin", b"camera")
        except OSError as error:
            raise Skip(f"no extended attributes here: {error}")
        return {"output": f("out.png")}

    def locked_folder(f):
        put_earlier(f("out.png"))
        if not root:
            os.chmod(f(""), 0o555)
            return {"output": f("out.png")}
        run = as_nobody()
        os.chown(f("out.png"), nobody.pw_uid, nobody.pw_gid)
        return dict(run, output=f("out.png"))

    def writable_of_another(f):
        run = as_nobody()
        put_earlier(f("out.png"), mode=0o666)
        os.chmod(f(""), 0o777)
        return dict(run, output=f("out.png"))

    def linked_too_large(f):
        os.link(put_earlier(f("out.png")), f("other.png"))
        return {"output": f("out.png"), "preexec": small_files}

    def linked_full(f):
        full_disk(f(""))
        os.link(put_earlier(f("out.png")), f("other.png"))
        fill(f(""))
        return {"output": f("out.png"), "input": noise}

    def single_full(f):
        full_disk(f(""))
        put_earlier(f("out.png"))
        fill(f(""))
        return {"output": f("out.png"), "input": noise}

    for name, prepare, want_exit, message, kept in [
        ("a read-only file is refused and left as it is", read_only, 1, "it is read-only",
         lambda f: shows(f("out.png"), earlier) and owner_and_mode(f("out.png"))[2] == 0o444),
        ("another user's private file keeps its owner, group and mode", private_file_of_another, 0, None,
         lambda f: shows(f("out.png"), enlarged)
         and owner_and_mode(f("out.png")) == (nobody.pw_uid, nobody.pw_gid, 0o640)),
        ("both names of a linked file show the new picture", linked, 0, None,
         lambda f: shows(f("out.png"), enlarged) and os.path.samefile(f("out.png"), f("other.png"))),
        ("a 250-character name", long_name, 0, None, lambda f: shows(f("p" * 246 + ".png"), enlarged)),
        ("a dangling link makes the file it names", dangling, 0, None,
         lambda f: os.path.islink(f("out.png")) and os.path.islink(f("hop.png")) and shows(f("made.png"), enlarged)),
        ("a link to a private picture is followed", link_to_private, 0, None,
         lambda f: os.path.islink(f("out.png")) and shows(f("kept.png"), enlarged)
         and owner_and_mode(f("kept.png"))[2] == 0o600),
        ("an extended attribute is kept", with_attribute, 0, None,
         lambda f: shows(f("out.png"), enlarged) and "user.origin" in os.listxattr(f("out.png"))),
        ("a writable file in a folder the user cannot write", locked_folder, 0, None,
         lambda f: shows(f("out.png"), enlarged)),
        ("a writable file of another user keeps its owner", writable_of_another, 0, None,
         lambda f: shows(f("out.png"), enlarged) and owner_and_mode(f("out.png")) == (0, 0, 0o666)),
        ("a failed write in place keeps the earlier picture", linked_too_large, 1, "File too large",
         lambda f: shows(f("out.png"), earlier) and os.path.samefile(f("out.png"), f("other.png"))),
        ("a full disk, written in place, keeps the earlier picture", linked_full, 1, "No space left on device",
         lambda f: shows(f("out.png"), earlier) and os.path.samefile(f("out.png"), f("other.png"))),
        ("a full disk, replaced, keeps the earlier picture", single_full, 1, "No space left on device",
         lambda f: shows(f("out.png"), earlier)),
    ]:
        folder = os.path.join(tmp, "case-" + prepare.__name__)
        os.makedirs(folder)
        f = functools.partial(os.path.join, folder)
        try:
            try:
                run = prepare(f)
            except Skip as why:
                print(f"skip {name}: {why}")
                continue
            before = set(os.listdir(folder))
            output = run["output"]
            check(name, x2 + [run.get("input", opaque), output], want_exit,
                  want_err=["cannot write " + output + ": " + message] if message else [],
                  unwanted=[" -> "] if run.get("before_the_work") else [],
                  preexec=run.get("preexec"), env_changes=run.get("env_changes"))
            left = set(os.listdir(folder)) - before - {os.path.basename(output), "made.png"}
            if not kept(f) or left:
                failures.append(name + ": the file afterwards")
                print(f"FAIL {name}: the file afterwards is not as it should be" + (f"; left: {left}" if left else ""))
        finally:
            os.chmod(folder, 0o755)
            while mounts:
                subprocess.run(["umount", mounts.pop()], check=False)

if failures:
    print(f"{len(failures)} failed: {', '.join(failures)}")
    sys.exit(1)
