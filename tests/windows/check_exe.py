#!/usr/bin/env python3
"""Reads the built ravelkin-updater.exe as Windows would and checks what a studio
ships: the PE header without a link time, no debug sections left in the .exe but
a .gnu_debuglink naming the symbols file beside it (with its CRC-32), and the
resources: dialog template 1, icon group 1, the application manifest (RT_MANIFEST
1) and the version block (RT_VERSION 1) with the project's version.
Usage: check_exe.py EXE VERSION   (VERSION: the project's, "1.2.3")
Exit 0: all as expected; 1: a difference (each one printed)."""
import struct
import sys
import xml.etree.ElementTree as ElementTree
import zlib
from pathlib import Path

RT_ICON, RT_DIALOG, RT_VERSION, RT_GROUP_ICON, RT_MANIFEST = 3, 5, 16, 14, 24
failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: {got!r}, expected {wanted!r}")


class PeFile:
    def __init__(self, data):
        self.data = data
        (pe_at,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe_at : pe_at + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        (self.machine, count, self.timestamp, symbols_at, symbol_count, optional_size, _) = (
            struct.unpack_from("<HHIIIHH", data, pe_at + 4))
        optional_at = pe_at + 24
        (magic,) = struct.unpack_from("<H", data, optional_at)
        if magic != 0x20B:
            raise ValueError("not a 64-bit (PE32+) image")
        # Data directory 2: the resources.
        self.resource_rva, _ = struct.unpack_from("<II", data, optional_at + 112 + 2 * 8)
        strings_at = symbols_at + 18 * symbol_count
        self.sections = []
        for i in range(count):
            at = optional_at + optional_size + 40 * i
            raw_name = data[at : at + 8].rstrip(b"\0")
            if raw_name.startswith(b"/"):  # a long name, in the COFF string table
                offset = strings_at + int(raw_name[1:])
                raw_name = data[offset : data.index(b"\0", offset)]
            _, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((raw_name.decode(), rva, raw_size, raw_at))

    def section(self, name):
        for section_name, _, raw_size, raw_at in self.sections:
            if section_name == name:
                return self.data[raw_at : raw_at + raw_size]
        return None

    def at_rva(self, rva):
        for _, start, raw_size, raw_at in self.sections:
            if start <= rva < start + raw_size:
                return raw_at + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """{(type, name): bytes} of the first language of each resource (ids only)."""
        base = self.at_rva(self.resource_rva)
        found = {}

        def entries(table_at):
            named, ids = struct.unpack_from("<HH", self.data, base + table_at + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + table_at + 16 + 8 * i)
                yield ident, target

        for kind, type_table in entries(0):
            for name, name_table in entries(type_table & 0x7FFFFFFF):
                _, leaf = next(entries(name_table & 0x7FFFFFFF))
                rva, size = struct.unpack_from("<II", self.data, base + leaf)
                found[(kind, name)] = self.data[self.at_rva(rva) : self.at_rva(rva) + size]
        return found


def version_node(data, at=0):
    """One node of a VS_VERSIONINFO tree: (key, value, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while data[key_end : key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_at:key_end].decode("utf-16-le")
    at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[at : at + value_bytes]
    if kind == 1:
        value = value.decode("utf-16-le").rstrip("\0")
    at = (at + value_bytes + 3) & ~3
    children = []
    while at < end:
        child, child_end = version_node(data, at)
        children.append(child)
        at = (child_end + 3) & ~3
    return (key, value, children), end


def check_version(body, version):
    numbers = [int(part) for part in version.split(".")] + [0]
    (key, fixed, children), _ = version_node(body)
    expect("version block key", key, "VS_VERSION_INFO")
    signature, _, ms, ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed, 0)
    expect("VS_FIXEDFILEINFO signature", hex(signature), hex(0xFEEF04BD))
    expect("file version", [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF], numbers)
    expect("product version",
           [product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF], numbers)
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                strings.update({name: text for name, text, _ in values})
    expect("ProductName", strings.get("ProductName"), "Ravelkin Updater")
    expect("FileDescription", strings.get("FileDescription"), "Ravelkin Updater")
    expect("FileVersion", strings.get("FileVersion"), version)
    expect("ProductVersion", strings.get("ProductVersion"), version)
    expect("OriginalFilename", strings.get("OriginalFilename"), "ravelkin-updater.exe")


def check_manifest(body, version):
    v1, v3 = "urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v3"
    root = ElementTree.fromstring(body)
    expect("manifest root", root.tag, f"{{{v1}}}assembly")
    identity = root.find(f"{{{v1}}}assemblyIdentity")
    expect("assembly version", identity is not None and identity.get("version"), version + ".0")
    level = root.find(f".//{{{v3}}}requestedExecutionLevel")
    expect("execution level", level is not None and (level.get("level"), level.get("uiAccess")),
           ("asInvoker", "false"))
    compatibility = "urn:schemas-microsoft-com:compatibility.v1"
    systems = {e.get("Id") for e in root.iter(f"{{{compatibility}}}supportedOS")}
    expect("supported Windows versions", systems, {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  # Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10 and 11
    })
    settings = {}
    for element in root.iter():
        if "}" in element.tag and element.tag.split("}")[0][1:].startswith(
                "http://schemas.microsoft.com/SMI/"):
            settings[element.tag] = (element.text or "").strip()
    smi = "http://schemas.microsoft.com/SMI"
    expect("dpiAware", settings.get(f"{{{smi}/2005/WindowsSettings}}dpiAware"), "true/pm")
    expect("dpiAwareness", settings.get(f"{{{smi}/2016/WindowsSettings}}dpiAwareness"),
           "PerMonitorV2, PerMonitor")
    expect("longPathAware", settings.get(f"{{{smi}/2016/WindowsSettings}}longPathAware"), "true")
    expect("activeCodePage", settings.get(f"{{{smi}/2019/WindowsSettings}}activeCodePage"),
           "UTF-8")
    controls = [e for e in root.iter(f"{{{v1}}}assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
    expect("Common Controls dependency",
           [(e.get("version"), e.get("publicKeyToken")) for e in controls],
           [("6.0.0.0", "6595b64144ccf1df")])


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    exe, version = Path(sys.argv[1]), sys.argv[2]
    pe = PeFile(exe.read_bytes())
    expect("machine", hex(pe.machine), hex(0x8664))
    expect("link time", pe.timestamp, 0)
    names = [name for name, _, _, _ in pe.sections]
    expect("debug sections left in the .exe", [n for n in names if n.startswith(".debug")], [])
    link = pe.section(".gnu_debuglink")
    if link is None:
        failures.append("no .gnu_debuglink section")
    else:
        name = link[: link.index(b"\0")].decode()
        expect("debug link", name, exe.name + ".debug")
        (crc,) = struct.unpack_from("<I", link, (len(name) + 1 + 3) & ~3)
        symbols = exe.with_name(name)
        if not symbols.is_file():
            failures.append(f"{symbols} is missing")
        else:
            expect("debug link CRC-32", crc, zlib.crc32(symbols.read_bytes()))
            symbol_sections = [n for n, _, _, _ in PeFile(symbols.read_bytes()).sections]
            expect("symbols file has .debug_info", ".debug_info" in symbol_sections, True)

    found = pe.resources()
    for kind, name, what in [(RT_DIALOG, 1, "dialog template 1"), (RT_GROUP_ICON, 1, "icon group 1"),
                             (RT_MANIFEST, 1, "manifest 1"), (RT_VERSION, 1, "version block 1")]:
        if (kind, name) not in found:
            failures.append(f"no {what} (type {kind}, id {name})")
    if (RT_MANIFEST, 1) in found:
        check_manifest(found[(RT_MANIFEST, 1)], version)
    if (RT_VERSION, 1) in found:
        check_version(found[(RT_VERSION, 1)], version)

    for failure in failures:
        print(failure)
    if not failures:
        print(f"{exe.name}: {exe.stat().st_size} bytes, resources and symbols as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
