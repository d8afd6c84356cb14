#!/usr/bin/env python3
"""Writes the man page and the bash completion of orvane from what the
program itself prints for `--help`, so that neither can drift from it.

The commands are read from each help's "Subcommands:" section, the options
and the values an option allows (`--mode TEXT:{APC,NAC}`) from its
"Options:" section, and the exit codes from its "Exit codes:" line. What is
written by hand (the description's body, EXAMPLES, FILES, SEE ALSO) is the
template; it names
where the generated parts go (@NAME@, @SYNOPSIS@, @DESCRIPTION@,
@COMMANDS@, @OPTIONS@, @EXIT_STATUS@) and the installation's folders (@DATADIR@, ...).

  help_pages.py --orvane build/orvane --template docs/orvane.1.in \
      --man orvane.1 --completion orvane.bash-completion \
      --set VERSION=1.1.0 --set DATADIR=/usr/share ...
"""

import argparse
import os
import re
import subprocess
import sys


class Entry:
    """One line of an "Options:", "Positionals:" or "Subcommands:" list."""

    def __init__(self, head, text):
        self.head = head
        self.text = text
        first, _, rest = head.partition(" ")
        self.spellings = first.split(",")
        self.argument = rest.strip()
        allowed = re.search(r":\{([^}]*)\}", self.argument)
        self.values = allowed.group(1).split(",") if allowed else []


class Help:
    """The parts of one command's --help text."""

    def __init__(self, words, text):
        self.words = words
        self.description = []
        self.usage = ""
        self.sections = {}
        self.footer = []
        self.exit_codes = ""
        section = None
        before_usage = True
        for line in text.splitlines():
            if before_usage:
                if line.startswith("Usage: "):
                    self.usage = line[len("Usage: "):].strip()
                    before_usage = False
                elif line.strip():
                    self.description.append(line.strip())
                continue
            heading = re.fullmatch(r"(\w[\w ]*):", line)
            if heading:
                section = self.sections.setdefault(heading.group(1), [])
            elif section is not None and re.match(r"  \S", line):
                head, _, text = line[2:].partition("  ")
                section.append(Entry(head.strip(), text.strip()))
            elif section is not None and line.startswith("   ") and section:
                entry = section[-1]
                entry.text = (entry.text + " " + line.strip()).strip()
            elif line.strip():
                section = None
                if line.startswith("Exit codes: "):
                    self.exit_codes = line[len("Exit codes: "):].strip()
                else:
                    self.footer.append(line.strip())
            else:
                section = None

    @property
    def title(self):
        return " ".join(["orvane"] + self.words)

    def names(self, section):
        return [e.spellings[0] for e in self.sections.get(section, [])]

    def options(self):
        return [e for e in self.sections.get("Options", [])
                if "--help" not in e.spellings]


def read_help(orvane, words):
    result = subprocess.run([orvane] + words + ["--help"], capture_output=True,
                            text=True, timeout=60)
    if result.returncode != 0:
        sys.exit(f"help_pages: {' '.join(['orvane'] + words)} --help failed "
                 f"({result.returncode}): {result.stderr.strip()}")
    return Help(words, result.stdout)


def all_helps(orvane):
    """Every command's help, breadth first from `orvane` itself."""
    helps, queue = [], [[]]
    while queue:
        words = queue.pop(0)
        help_text = read_help(orvane, words)
        helps.append(help_text)
        queue += [words + [name] for name in help_text.names("Subcommands")]
    return helps


def roff(text):
    """`text` as roff running text: backslashes escaped, no line that starts
    a request, and the hyphens of option names minus signs, at which a line
    is not broken."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<![\w-])--?[A-Za-z][\w-]*",
                  lambda m: m.group(0).replace("-", "\\-"), text)
    return re.sub(r"(?m)^([.'])", r"\\&\1", text)


def option_tag(entry):
    spellings = ", ".join("\\fB" + roff(s) + "\\fR" for s in entry.spellings)
    if entry.argument:
        spellings += " \\fI" + roff(entry.argument) + "\\fR"
    return spellings


def entries_roff(entries):
    return "".join(f".TP\n{option_tag(e)}\n{roff(e.text)}\n" for e in entries)


def exit_status_roff(codes):
    """"0 done; 1 a problem; 2 ..." as a list of codes."""
    out = ""
    for part in codes.rstrip(".").split("; "):
        code, _, meaning = part.partition(" ")
        out += f".TP\n.B {code}\n{roff(meaning)}\n"
    return out


def synopsis(helps):
    lines = []
    for h in helps:
        if h.sections.get("Subcommands") and h.words:
            continue
        usage = h.usage
        command = h.title
        rest = usage[len(command):] if usage.startswith(command) else usage
        rest = re.sub(r"\b([A-Z][A-Z_]+)\b", r"\\fI\1\\fR", roff(rest))
        lines.append(f"\\fB{roff(command)}\\fR{rest}")
    return "\n.br\n".join(lines) + "\n"


def command_roff(h, top):
    out = f".SS {h.title}\n"
    out += ".PP\n" + roff(" ".join(h.description)) + "\n"
    for name in ("Positionals", "Options"):
        entries = h.options() if name == "Options" else h.sections.get(name, [])
        if entries:
            out += f".PP\n{name}:\n.RS\n{entries_roff(entries)}.RE\n"
    if h.sections.get("Subcommands"):
        out += (".PP\nCommands: " +
                ", ".join(f"\\fB{roff(n)}\\fR" for n in h.names("Subcommands")) +
                " (each below).\n")
    for paragraph in h.footer:
        out += ".PP\n" + roff(paragraph) + "\n"
    if h.exit_codes and h.exit_codes != top.exit_codes:
        out += ".PP\nExit status:\n.RS\n" + exit_status_roff(h.exit_codes) + ".RE\n"
    return out


def man_page(helps, template, values):
    top = helps[0]
    parts = dict(values)
    parts["SYNOPSIS"] = synopsis(helps)
    # "orvane: groups hospital spells ..." is the page's NAME line.
    summary = " ".join(top.description)
    summary = re.sub(r"^orvane:\s*", "", summary).rstrip(".")
    parts["NAME"] = "orvane \\- " + roff(summary)
    parts["DESCRIPTION"] = "".join(".PP\n" + roff(p) + "\n" for p in top.footer)
    parts["COMMANDS"] = "".join(command_roff(h, top) for h in helps[1:])
    parts["OPTIONS"] = (
        ".PP\nEvery command also takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR, which "
        "prints its help and exits.\n" + entries_roff(top.options()))
    parts["EXIT_STATUS"] = exit_status_roff(top.exit_codes)

    def fill(match):
        name = match.group(1)
        if name not in parts:
            sys.exit(f"help_pages: the template names @{name}@, which is not known")
        return parts[name].rstrip("\n") if "\n" in parts[name] else parts[name]

    return re.sub(r"@([A-Z_]+)@", fill, template)


def completion(helps):
    cases, known = "", []
    for h in helps:
        path = " ".join(h.words)
        options = [s for e in h.sections.get("Options", []) for s in e.spellings
                   if s.startswith("-")]
        values = ""
        for e in h.sections.get("Options", []):
            if e.values:
                spellings = "|".join(e.spellings)
                values += f"        {spellings}) values=\"{' '.join(e.values)}\" ;;\n"
        cases += (f"    \"{path}\")\n"
                  f"      subs=\"{' '.join(h.names('Subcommands'))}\"\n"
                  f"      opts=\"{' '.join(options)}\"\n")
        if values:
            cases += f"      case \"$prev\" in\n{values}      esac\n"
        cases += "      ;;\n"
        if path:
            known.append(f"\"{path}\"")
    return f"""# bash completion for orvane, written from its --help texts.
_orvane() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="" path="" word subs="" opts="" values=""
  if [[ $COMP_CWORD -gt 0 ]]; then prev="${{COMP_WORDS[COMP_CWORD-1]}}"; fi
  for word in "${{COMP_WORDS[@]:1:COMP_CWORD-1}}"; do
    case "${{path:+$path }}$word" in
      {'|'.join(known)}) path="${{path:+$path }}$word" ;;
    esac
  done
  case "$path" in
{cases}  esac
  if [[ -n $values ]]; then
    COMPREPLY=($(compgen -W "$values" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    if [[ ${{#COMPREPLY[@]}} -eq 0 ]]; then
      COMPREPLY=($(compgen -f -- "$cur"))
    fi
  fi
}}
complete -o filenames -F _orvane orvane
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvane", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--completion", required=True)
    parser.add_argument("--set", action="append", default=[],
                        metavar="NAME=VALUE")
    args = parser.parse_args()
    values = dict(item.split("=", 1) for item in args.set)
    helps = all_helps(args.orvane)
    with open(args.template, encoding="utf-8") as f:
        template = f.read()
    for path, text in ((args.man, man_page(helps, template, values)),
                       (args.completion, completion(helps))):
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".new", path)


if __name__ == "__main__":
    main()
