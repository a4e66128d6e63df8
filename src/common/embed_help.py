"""Compiles a module's help-text file into the C++ table the module kit reads.

A help-text file holds one entry per documented object:

    @@ Grover.cir
    Grover.cir(self, q_input=None, ...)

    Build the full search circuit...
    <one empty line>

The line "@@ <key>" opens an entry; its text is every following line up to the
next "@@ " line, without the one empty line that must close each entry. So a
text that ends with a newline is followed by two empty lines. Keys are the
qualified names the kit looks up ("<module>", "iter_num", "Grover",
"Grover.cir").

usage: embed_help.py INPUT.help OUTPUT.cpp
"""
import sys


def entries(text, path):
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()  # the file's final newline ends its last line
    out, key, body = [], None, []

    def close():
        if key is None:
            return
        if not body or body[-1] != "":
            sys.exit(f"{path}: entry '{key}' must end with one empty line")
        out.append((key, "\n".join(body[:-1])))

    for number, line in enumerate(lines, 1):
        if line.startswith("@@ "):
            close()
            key, body = line[3:].strip(), []
            if not key:
                sys.exit(f"{path}:{number}: empty key")
        elif key is None:
            if line.strip():
                sys.exit(f"{path}:{number}: text before the first '@@ key' line")
        else:
            body.append(line)
    close()
    keys = [k for k, _ in out]
    dup = {k for k in keys if keys.count(k) > 1}
    if dup:
        sys.exit(f"{path}: duplicate keys {sorted(dup)}")
    return out


def c_string(s):
    parts = []
    for b in s.encode("utf-8"):
        c = chr(b)
        if c == "\\":
            parts.append("\\\\")
        elif c == '"':
            parts.append('\\"')
        elif c == "\n":
            parts.append('\\n"\n    "')
        elif 32 <= b < 127 and c != "?":  # '?' avoided: trigraphs
            parts.append(c)
        else:
            parts.append("\\%03o" % b)
    return '"' + "".join(parts) + '"'


def main():
    src, dst = sys.argv[1], sys.argv[2]
    with open(src, encoding="utf-8") as f:
        items = entries(f.read(), src)
    rows = ",\n".join(f"    {{{c_string(k)},\n    {c_string(t)}}}" for k, t in items)
    code = (
        f"// Generated from {src.rsplit('/', 1)[-1]} by embed_help.py; edit that file instead.\n"
        '#include "kit.hpp"\n\n'
        "static const tvx::HelpEntry kEntries[] = {\n" + rows + "\n};\n\n"
        "const tvx::HelpTable tvx_module_help = {kEntries, sizeof kEntries / sizeof kEntries[0]};\n"
    )
    try:
        with open(dst, encoding="utf-8") as f:
            if f.read() == code:
                return
    except OSError:
        pass
    with open(dst, "w", encoding="utf-8") as f:
        f.write(code)


if __name__ == "__main__":
    main()
