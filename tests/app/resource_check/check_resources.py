#!/usr/bin/env python3
"""Compiles src/app/updater.rc with mingw-w64's windres and the real Windows
headers, and checks the binary resources field by field: dialog template 1
(standard form) and icon group 1; that the manifest and the version block are
there too (tests/windows/check_exe.py reads those from the built .exe).
Usage: check_resources.py [WINDRES]   (default: x86_64-w64-mingw32-windres)
Exit 0: all as expected; 1: a difference; 77: no windres here (skipped)."""
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[2] / "src" / "app"

RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 5, 14, 16, 24
failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: {got!r}, expected {wanted!r}")


def read_id(data, at):
    """An ordinal (0xFFFF, n) or a zero-terminated UTF-16 name; returns (value, next offset)."""
    (first,) = struct.unpack_from("<H", data, at)
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    if first == 0:
        return 0, at + 2
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


def resources(res):
    at = 0
    while at < len(res):
        size, header = struct.unpack_from("<II", res, at)
        kind, after = read_id(res, at + 8)
        name, after = read_id(res, after)
        after = (after + 3) & ~3
        _, _, language = struct.unpack_from("<IHH", res, after)
        body = res[at + header : at + header + size]
        if kind != 0:
            yield kind, name, language, body
        at = (at + header + size + 3) & ~3


def check_dialog(body):
    style, exstyle, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", body, 0)
    expect("dialog style", hex(style), hex(0x90C808C4))
    expect("dialog extended style", hex(exstyle), hex(0x00000101))
    expect("dialog controls", count, 2)
    expect("dialog position and size", (x, y, cx, cy), (0, 0, 164, 46))
    menu, at = read_id(body, 18)
    window_class, at = read_id(body, at)
    caption, at = read_id(body, at)
    expect("dialog menu", menu, 0)
    expect("dialog class", window_class, 0)
    expect("dialog caption", caption, "Ravelkin Updater")
    (points,) = struct.unpack_from("<H", body, at)
    face, at = read_id(body, at + 2)
    expect("dialog font", (points, face), (8, "MS Shell Dlg"))
    wanted = [
        (1, "msctls_progress32", "Text", (7, 7, 154, 14), 0x50000000),
        (2, 0x0082, 0, (9, 28, 148, 11), 0x50020000),
    ]
    for ident, cls, text, box, wanted_style in wanted:
        at = (at + 3) & ~3
        style, exstyle, x, y, cx, cy, got_id = struct.unpack_from("<IIhhhhH", body, at)
        got_class, at = read_id(body, at + 18)
        got_text, at = read_id(body, at)
        (extra,) = struct.unpack_from("<H", body, at)
        at += 2
        expect(f"control {ident} id", got_id, ident)
        # GNU windres stores a CONTROL's class name in upper case; Windows looks
        # window classes up regardless of case, so only the letters count.
        if isinstance(got_class, str) and isinstance(cls, str):
            expect(f"control {ident} class", got_class.lower(), cls.lower())
        else:
            expect(f"control {ident} class", got_class, cls)
        expect(f"control {ident} text", got_text, text)
        expect(f"control {ident} position and size", (x, y, cx, cy), box)
        expect(f"control {ident} style", hex(style), hex(wanted_style))
        expect(f"control {ident} extended style", hex(exstyle), hex(0x00000004))
        expect(f"control {ident} creation data", extra, 0)


def main():
    rc = shutil.which(sys.argv[1] if len(sys.argv) > 1 else "x86_64-w64-mingw32-windres")
    if rc is None:
        print("windres (mingw-w64) is not installed: skipped")
        return 77
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder) / "updater.res"
        # What the build gives the script: the configured manifest and the version.
        manifest = (SOURCE / "updater.manifest.in").read_text()
        (Path(folder) / "updater.manifest").write_text(manifest.replace("@RAVELKIN_MANIFEST_VERSION@", "1.2.3.0"))
        version = ["-DRAVELKIN_VERSION_MAJOR=1", "-DRAVELKIN_VERSION_MINOR=2", "-DRAVELKIN_VERSION_PATCH=3"]
        subprocess.run([rc, "-O", "res", "-I", folder, *version, "-o", str(out), "updater.rc"], cwd=SOURCE, check=True)
        res = out.read_bytes()
    found = {(kind, name): (language, body) for kind, name, language, body in resources(res)}
    expect("resources", sorted(found), sorted([(RT_DIALOG, 1), (RT_GROUP_ICON, 1), (RT_ICON, 1), (RT_ICON, 2), (RT_MANIFEST, 1), (RT_VERSION, 1)]))
    for key, (language, _) in found.items():
        expect(f"language of {key}", language, 0)
    if (RT_DIALOG, 1) in found:
        check_dialog(found[(RT_DIALOG, 1)][1])
    if (RT_GROUP_ICON, 1) in found:
        group = found[(RT_GROUP_ICON, 1)][1]
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        expect("icon group header", (reserved, kind, count), (0, 1, 2))
        for index, (size, length) in enumerate([(32, 2216), (16, 1384)]):
            w, h, colours, _, planes, bits, got_length, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
            expect(f"icon {index + 1}", (w, h, colours, planes, bits, got_length, ident), (size, size, 0, 1, 8, length, index + 1))
            image = found.get((RT_ICON, index + 1), (0, b""))[1]
            expect(f"icon {index + 1} image length", len(image), length)
            if len(image) >= 40:
                header = struct.unpack_from("<IiiHH", image, 0)
                expect(f"icon {index + 1} bitmap header", header, (40, size, 2 * size, 1, 8))
    for failure in failures:
        print("updater.rc:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
