"""The README says what the code does: the names its module table offers import from the modules it
names, the QAOA driver's optimizer list is the one the driver accepts, and its Skyvane examples run as
pasted."""
import ast
import importlib
import os
import re
import shlex
import signal
import subprocess
import sys

import pytest

from helpers import interpreter_env, readme


def section(title):
    """The README's text from the heading `title` to the next heading of its level or above."""
    text = readme()
    heading = re.search(rf"^(#+) {re.escape(title)}\n", text, re.M)
    end = re.compile(rf"^#{{1,{len(heading.group(1))}}} ", re.M).search(text, heading.end())
    return text[heading.end():end.start() if end else len(text)]


def code_blocks(title, language):
    """The code blocks of that language in the section `title`, in order."""
    return re.findall(rf"^```{language}\n(.*?)^```", section(title), re.M | re.S)


def module_table():
    """The rows of the module table as (modules, names): the modules of the first column (a bare name
    after the first is a module of the same package) and the names in backquotes of the second."""
    rows = []
    for line in section("The algorithms").splitlines():
        cells = line.strip("|").split("|")
        if len(cells) != 2 or not cells[0].strip().startswith("`"):
            continue
        first, *siblings = re.findall(r"`([^`]+)`", cells[0])
        package = first.rpartition(".")[0]
        rows.append(([first] + [f"{package}.{name}" for name in siblings], re.findall(r"`([^`]+)`", cells[1])))
    return rows


def test_the_module_table_offers_names_its_modules_hold():
    rows = module_table()
    assert len(rows) >= 16 and all(names for _, names in rows), rows
    missing = []
    for module_names, names in rows:
        modules = [importlib.import_module(name) for name in module_names]
        for name in names:
            if name.startswith("tarvex_alg."):  # a module named in the text
                importlib.import_module(name)
                continue
            owner, _, attribute = name.rpartition(".")  # a name, or Class.method
            holders = [getattr(m, owner, None) if owner else m for m in modules]
            if not any(hasattr(h, attribute) for h in holders if h is not None):
                missing.append((module_names, name))
    assert missing == []


def test_the_qaoa_driver_lists_every_optimizer_it_accepts():
    from tarvex_alg.QAOA import QAOA, p_1
    bullet = re.search(r"^- `optimizer`: (.*?)(?=^- )", section("The QAOA driver"), re.M | re.S).group(1)
    listed = re.findall(r'"([^"]+)"', bullet)
    with pytest.raises(ValueError) as info:
        QAOA(problem=p_1(0)).run(layer=1, optimizer="no such method")
    accepted = re.findall(r"'([^']+)'", str(info.value).partition("expected one of")[2])
    assert len(listed) == len(set(listed)) and sorted(listed) == sorted(accepted), (listed, accepted)


def test_the_skyvane_example_runs_as_pasted(capsys):
    example, = [code for code in code_blocks("The Skyvane job service", "python") if "LocalServer(" in code]
    exec(compile(example, "README.md", "exec"), {})
    sampled, listed = capsys.readouterr().out.splitlines()
    assert sorted(eval(sampled)) == ["00", "11"] and sorted(eval(listed)) == ["00", "01", "10", "11"]


def test_the_skyvane_server_recipe_serves_a_client_in_another_process(tmp_path, monkeypatch, capsys):
    # The first shell's lines as written, `python` being this interpreter and the port a free one; then the
    # second shell's client, in the same directory.
    commands, = code_blocks("The Skyvane job service", "sh")
    client, = [code for code in code_blocks("The Skyvane job service", "python") if "skyvane.key" in code]
    make_key, serve = commands.strip().splitlines()
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "python").write_text(f'#!/bin/sh\nexec {shlex.quote(sys.executable)} "$@"\n')
    (tmp_path / "bin" / "python").chmod(0o755)
    env = interpreter_env()
    env.pop("TARVEX_SKYVANE_KEYS", None)  # the key file alone
    env["PATH"] = f"{tmp_path / 'bin'}{os.pathsep}{env.get('PATH', '')}"
    subprocess.run(["sh", "-c", make_key], cwd=tmp_path, env=env, check=True, timeout=60)
    assert (tmp_path / "skyvane.key").stat().st_mode & 0o077 == 0  # for its owner's eyes only
    assert "--port 8765" in serve and "http://127.0.0.1:8765" in client
    server = subprocess.Popen(shlex.split(serve.replace("--port 8765", "--port 0")), cwd=tmp_path, env=env,
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        url = re.search(r"listening on (http://\S+) ", line).group(1)
        shown = re.search(r'first shell shows "([^"]+)"', section("The Skyvane job service")).group(1)
        assert line.rstrip("\n") == shown.replace("http://127.0.0.1:8765", url)
        monkeypatch.chdir(tmp_path)
        exec(compile(client.replace("http://127.0.0.1:8765", url), "README.md", "exec"), {})
        printed = ast.literal_eval(capsys.readouterr().out)
        one_run, = [ast.literal_eval(text) for text in code_blocks("The Skyvane job service", "text")]
        assert sorted(printed) == sorted(one_run) == ["0", "1"] and sum(one_run.values()) == 1
        assert all(abs(share - 0.5) < 0.1 for share in list(printed.values()) + list(one_run.values()))
    finally:
        server.send_signal(signal.SIGINT)  # Ctrl-C in its shell
        assert server.wait(timeout=30) == 0
        server.stdout.close()
