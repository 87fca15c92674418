"""The README's list of what the module writes when the system refuses a
thread, a process or memory holds every such text of the sources, and
nothing the sources no longer write."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What marks a text of the sources as a refusal of the system's.
REFUSAL = re.compile(r"无法启动|启动失败|启动Python进程失败|启动 fulltest worker|could not start|cannot start|"
                     r"could not run the function|Failed to start the worker processes|failed to spawn thread|创建\S*线程\S*失败|"
                     r"线程池创建失败|Failed to create thread pool|cannot build its thread pool|refused the memory|"
                     r"无法加载 Parquet 模块|died of a limit|refused by a limit|workers go on|the run goes on with")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# Where a text goes on with something of its own: a format's field, an f-string's, the README's.
FIELD = re.compile(r"%[a-z]+|\{[^{}]*\}|…|\\n")
LIST_START = "Every text the module writes when the system refuses a thread, a process or memory:"


def fixed_parts(text):
    """The parts of a text around its fields, without the space and the colon at their ends."""
    parts = (part.strip(" :;,()") for part in FIELD.split(text))
    return [part for part in parts if len(part) > 2]


def source_texts(refusals_only=True):
    texts = set()
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".py"):
            continue
        for line in path.read_text(encoding="utf-8").splitlines():
            code = line.split("//")[0] if path.suffix != ".py" else line.split("#")[0]
            code = code.replace("'\"'", "")
            texts |= {text for text in LITERAL.findall(code) if not refusals_only or REFUSAL.search(text)}
    return texts


def readme_texts():
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = lines.index(LIST_START) + 1
    block = []
    for line in lines[start:]:
        if not line.strip():
            break
        block.append(line)
    return [text for text in re.findall(r'"([^"]+)"', " ".join(line.strip() for line in block))]


def test_the_readme_lists_every_refusal_the_sources_write_and_no_other():
    listed = readme_texts()
    written = source_texts()
    assert listed and written
    missing = sorted(part for text in written for part in fixed_parts(text)
                     if not any(part in entry for entry in listed))
    assert missing == [], "refusal texts of the sources that the README's list lacks"
    # A text the sources build from several pieces is found by its beginning, or by the
    # refusal it ends with (behind a mark of its own).
    every_text = source_texts(refusals_only=False)
    written_parts = {part for text in written for part in fixed_parts(text)}
    stale = sorted(part for entry in listed for part in fixed_parts(entry)
                   if not any(part[:16] in text for text in every_text)
                   and not any(part.endswith(refusal) for refusal in written_parts))
    assert stale == [], "texts of the README's list that no source writes"
