"""The registry of the prefix, read through `reg export` (UTF-16, unlike `reg query`)."""

import re
import tempfile
from pathlib import Path

from .processes import logDir, wine
from .prefix import windowsPath

# What `import rig` gives the stories.
__all__ = [
    "parseRegExport",
    "regValues",
    "regQuery",
]


_regEscapes = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "0": "\0"}


def _regString(quoted):
    """The text inside a .reg file's double quotes, escapes undone."""
    out, i = [], 0
    while i < len(quoted):
        c = quoted[i]
        if c == "\\" and i + 1 < len(quoted):
            out.append(_regEscapes.get(quoted[i + 1], quoted[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _regData(text):
    if text.startswith('"') and text.endswith('"'):
        return _regString(text[1:-1])
    if text.startswith("dword:"):
        return int(text[6:], 16)
    m = re.match(r"hex(?:\(([0-9a-fA-F]+)\))?:(.*)$", text)
    if not m:
        return text
    data = bytes(int(b, 16) for b in m.group(2).replace(" ", "").split(",") if b)
    kind = int(m.group(1) or "3", 16)
    if kind in (1, 2, 7):  # REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ as UTF-16
        strings = data.decode("utf-16-le", errors="replace").rstrip("\0").split("\0")
        return strings if kind == 7 else strings[0]
    if kind == 0xB:
        return int.from_bytes(data, "little")
    return data


def parseRegExport(text, key):
    """The values of `key` itself (not of its subkeys) in the text of a .reg
    file as `reg export` writes it: {name: data}, the default value under
    the name "". Strings come back as str, REG_DWORD and REG_QWORD as int,
    REG_MULTI_SZ as a list, other types as bytes."""
    lines = text.replace("\r\n", "\n").split("\n")
    joined, pending = [], ""
    for line in lines:  # hex data continues on the next line after a backslash
        if pending:
            line = pending + line.lstrip()
        if line.endswith("\\") and not line.rstrip().endswith('"'):
            pending = line[:-1]
            continue
        pending = ""
        joined.append(line)
    values, inside = {}, False
    for line in joined:
        if line.startswith("["):
            inside = line.strip()[1:-1].lower() == key.lower()
            continue
        if not inside:
            continue
        m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(.*)$', line)
        if m:
            name = "" if m.group(1) == "@" else _regString(m.group(2))
            values[name] = _regData(m.group(3).strip())
    return values


_hives = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE", "HKCR": "HKEY_CLASSES_ROOT",
          "HKU": "HKEY_USERS", "HKCC": "HKEY_CURRENT_CONFIG"}


def regValues(key):
    """The values of a registry key as {name: data} (see parseRegExport), or
    None when the key does not exist. Read through `reg export`, which writes
    UTF-16: `reg query` prints through the OEM code page and loses every
    character outside it."""
    hive, _, rest = key.partition("\\")
    fullKey = _hives.get(hive.upper(), hive) + ("\\" + rest if rest else "")
    with tempfile.TemporaryDirectory(dir=logDir()) as tmp:
        target = Path(tmp) / "key.reg"
        result = wine("reg", "export", key, windowsPath(target), "/y")
        if result.returncode != 0 or not target.exists():
            return None
        data = target.read_bytes()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8", "replace")
    return parseRegExport(text, fullKey)


def regQuery(key, value=None):
    """The data of one registry value (name compared without regard to case,
    "" for the default value), or None when the key or the value does not
    exist. Without `value`: regValues(key), so None tells that the key does
    not exist."""
    values = regValues(key)
    if values is None or value is None:
        return values
    for name, data in values.items():
        if name.lower() == value.lower():
            return data
    return None
