#!/usr/bin/env python3
"""Makes a manual page, or a bash or zsh completion, from a program's own --help.

usage: make-docs.py man|bash|zsh PROGRAM VERSION OUTPUT

The help is the command line parser's: a description line, "Usage:", then sections such as
"Positionals:", "Options:" and "Subcommands:" whose entries are indented two spaces. For a program
with subcommands each subcommand's --help becomes a section of the page.
"""
import re
import subprocess
import sys
from datetime import date


def run_help(program, *args):
    out = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=60)
    return out.stdout


def parse(text):
    """Answers (description, usage, {section: [(names, text)]}, footer lines)."""
    lines = text.splitlines()
    desc, usage, sections, footer = [], "", {}, []
    current = None
    for line in lines:
        if line.startswith("Usage:"):
            usage = line[len("Usage:"):].strip()
            current = "__after_usage"
            continue
        m = re.match(r"^([A-Z][A-Za-z ]*):\s*$", line)
        if m and current is not None:
            current = m.group(1)
            sections[current] = []
            continue
        if current is None:
            if line.strip():
                desc.append(line.strip())
            continue
        if current == "__after_usage":
            continue
        if not line.strip():
            continue
        if line.startswith("  "):
            body = line.strip()
            entries = sections[current]
            # An entry's text either follows its names after two or more spaces or sits alone on the
            # next, deeper indented line.
            parts = re.split(r"\s{2,}", body, maxsplit=1)
            if line.startswith("    ") and entries and len(line) - len(line.lstrip()) > 20:
                names, text_ = entries[-1]
                entries[-1] = (names, (text_ + " " + body).strip())
            else:
                entries.append((parts[0], parts[1] if len(parts) > 1 else ""))
        else:
            footer.append(line.strip())
            current = "__footer"
            sections.setdefault("__footer", [])
    return " ".join(desc), usage, {k: v for k, v in sections.items() if not k.startswith("__")}, footer


def option_names(names):
    """The option words of an entry such as "-o,--output TEXT=ContactSheet.jpg"."""
    head = names.split(" ")[0]
    return [n for n in re.split(r",\s*", head) if n.startswith("-")]


def roff(text):
    return text.replace("\\", "\\\\").replace("-", "\\-").replace("'", "\\(aq")


def man_sections(sections, out):
    for title, entries in sections.items():
        if title == "Subcommands":
            continue
        out.append(f".SS {roff(title)}")
        for names, text in entries:
            out.append(".TP")
            out.append(f".B {roff(names)}")
            out.append(roff(text) if text else "")


def make_man(program, version):
    name = program.rsplit("/", 1)[-1]
    desc, usage, sections, footer = parse(run_help(program))
    out = [f'.TH {name.upper()} 1 "{date.today().isoformat()}" "{name} {version}" "User Commands"',
           ".SH NAME", f"{roff(name)} \\- {roff(desc)}", ".SH SYNOPSIS", f".B {roff(usage)}",
           ".SH OPTIONS"]
    man_sections(sections, out)
    subs = sections.get("Subcommands", [])
    if subs:
        out.append(".SH COMMANDS")
        for sub, _ in subs:
            sdesc, susage, ssections, _ = parse(run_help(program, sub))
            out.append(f".SS {roff(sub)}")
            out.append(roff(sdesc))
            out.append(".PP")
            out.append(f".B {roff(susage)}")
            for title, entries in ssections.items():
                out.append(".PP")
                out.append(f"\\fI{roff(title)}\\fR")
                for names, text in entries:
                    out.append(".TP")
                    out.append(f".B {roff(names)}")
                    out.append(roff(text) if text else "")
    if footer:
        out.append(".SH FORMATS" if footer[0].startswith("Formats") else ".SH NOTES")
        for line in footer:
            out.append(roff(line))
            out.append(".br")
    return "\n".join(out) + "\n"


def command_table(program):
    _, _, sections, _ = parse(run_help(program))
    top = [n for names, _ in sections.get("Options", []) for n in option_names(names)]
    subs = {}
    for sub, _ in sections.get("Subcommands", []):
        _, _, ss, _ = parse(run_help(program, sub))
        subs[sub] = [n for names, _ in ss.get("Options", []) for n in option_names(names)]
    return top, subs


def make_bash(program):
    name = program.rsplit("/", 1)[-1]
    top, subs = command_table(program)
    cases = "\n".join(f'    {s}) opts="{" ".join(o)}" ;;' for s, o in subs.items())
    return f"""# bash completion for {name} (generated from its --help)
_{name.replace('-', '_')}() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} sub="" i opts
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in {'|'.join(subs) or '__none__'}) sub=${{COMP_WORDS[i]}}; break ;; esac
  done
  case $sub in
{cases}
    *) opts="{' '.join(top)} {' '.join(subs)}" ;;
  esac
  if [[ $cur == -* || -z $sub ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  fi
  [[ ${{#COMPREPLY[@]}} -eq 0 ]] && COMPREPLY=($(compgen -f -- "$cur"))
  return 0
}}
complete -o filenames -F _{name.replace('-', '_')} {name}
"""


def make_zsh(program):
    name = program.rsplit("/", 1)[-1]
    top, subs = command_table(program)
    lines = [f"#compdef {name}", f"# zsh completion for {name} (generated from its --help)",
             f"_{name.replace('-', '_')}() {{", "  local -a subcommands", "  subcommands=("]
    for s in subs:
        lines.append(f"    '{s}'")
    top_words = " ".join(repr(o) for o in top) or "''"
    lines += ["  )", "  if (( CURRENT == 2 )); then",
              f"    _describe 'command' subcommands; _values 'option' {top_words}",
              "    return", "  fi", "  case $words[2] in"]
    for s, opts in subs.items():
        lines.append(f"    {s}) _arguments '*:file:_files' {' '.join(repr(o) for o in opts)} ;;")
    lines += ["    *) _files ;;", "  esac", "}", f'_{name.replace("-", "_")} "$@"']
    return "\n".join(lines) + "\n"


def main():
    kind, program, version, output = sys.argv[1:5]
    text = {"man": lambda: make_man(program, version), "bash": lambda: make_bash(program),
            "zsh": lambda: make_zsh(program)}[kind]()
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
