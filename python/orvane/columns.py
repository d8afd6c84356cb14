"""How a table's column names are read as the module's fields, and the
header check that says what will not be read and how to mend what looks
wrong.

The rules and the messages are those of the command line (docs/cli.md,
"Naming an extract's columns" and "The header is checked against the
mode"), line for line: tests/header_cases.json holds this module and the
command line to the same answers. The mapping files are the command line's
too, and the shipped ones (examples/columns/*.txt) are read from the same
folder.
"""

import os
import pathlib
import re
import sys

_FAMILY_DIGITS = "NN"
_BYTE_ORDER_MARK = "\ufeff"
# Fewer letters than this say too little for a name to resemble another.
_LETTERS_THAT_TELL = 3
# A field of fewer letters is found, in order, in too many names; one of
# this many may lose one of them to an abbreviation.
_LETTERS_IN_ORDER = 6
# A spell key's stem shorter than this would be found in too many names.
_KEY_STEM_THAT_TELLS = 4
# The columns (or families) not read that are named; the others counted.
_NOT_READ_NAMED = 20
# How the letters of an identifier's name end.
_IDENTIFIER_ENDS = ("id", "key", "no")
_numbered = re.compile(r"^(.+)_([0-9]+)$")
_letters = re.compile(r"[^A-Za-z]")


class HeaderMismatchError(ValueError):
    """A header the mode cannot group as it stands. Its text is the command
    line's lines about the header, one a line, the last naming the fix;
    `lines` holds them."""

    def __init__(self, lines):
        # The text alone, as pickling (a Dask worker's) makes it again.
        lines = lines.split("\n") if isinstance(lines, str) else list(lines)
        super().__init__("\n".join(lines))
        self.lines = lines


def _folded(text):
    # ASCII only, as the command line folds.
    return text.translate(_FOLD)


_FOLD = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _letters_of(text):
    return _folded(_letters.sub("", text))


def _letters_in_order(field, name):
    """How many of field's letters name's hold in order, of name's first
    _LONGEST_SPELT letters."""
    theirs = _letters_of(field)
    row = [0] * (len(theirs) + 1)
    for c in _letters_of(name)[:_LONGEST_SPELT]:
        diagonal = 0
        for j in range(1, len(theirs) + 1):
            above = row[j]
            row[j] = diagonal + 1 if c == theirs[j - 1] else max(row[j], row[j - 1])
            diagonal = above
    return row[len(theirs)]


# The resemblances tried, in order, before the fallbacks for code families
# and required fields.
_SHIPPED, _SPELT, _AFFIX, _ABBREVIATED = range(4)

_plain_word = re.compile(r"[A-Za-z0-9_=./:-]+")


def _shell_word(word):
    """A word as a shell reads it back, quoted unless it is plain, so that
    a suggested option can be pasted."""
    if word.isascii() and _plain_word.fullmatch(word):
        return word
    return "'" + word.replace("'", "'\\''") + "'"


def _is_number(text):
    return bool(text) and all("0" <= c <= "9" for c in text)


class ColumnMapping:
    """FROM=TO rules: a column named FROM is read as TO, an empty TO leaves
    it out, and FROM ending in NN names a numbered family. A name of its own
    wins over a family, a longer family prefix over a shorter one; failing
    an exact match, a rule matches with case aside when it alone does."""

    def __init__(self):
        self.exact = {}
        # (prefix ahead of the digits, field), longest prefix first.
        self.families = []
        # The exact rules' sources by their folded names, made when asked.
        self._by_folded = None

    def add(self, rule):
        """One rule as FROM=TO; ValueError for a text that is not one."""
        if not isinstance(rule, str) or "=" not in rule or rule.startswith("="):
            raise ValueError(
                f'"{rule}" is not a column rule: write FROM=TO (FROM the '
                "extract's header, TO the field name, or nothing to leave "
                "the column out)")
        source, target = rule.split("=", 1)
        self._put(source, target)

    def _put(self, source, target):
        self._by_folded = None
        if len(source) > len(_FAMILY_DIGITS) and source.endswith(_FAMILY_DIGITS):
            prefix = source[:-len(_FAMILY_DIGITS)]
            for i, (known, _) in enumerate(self.families):
                if known == prefix:
                    self.families[i] = (prefix, target)
                    break
            else:
                self.families.append((prefix, target))
            self.families.sort(key=lambda f: -len(f[0]))
        else:
            self.exact[source] = target

    def load(self, path):
        """The rules of a file, one a line; blank lines and lines starting
        with '#' are skipped. ValueError naming the line for one that is not
        a rule, or both lines that give one FROM; OSError when the file
        cannot be read."""
        with open(path, "rb") as f:
            data = f.read()
        # A FROM given twice would let the later line win without a word.
        given = {}
        for number, line in enumerate(data.split(b"\n"), 1):
            if line.endswith(b"\r"):
                line = line[:-1]
            if number == 1 and line.startswith(b"\xef\xbb\xbf"):
                line = line[3:]
            if not line or line.startswith(b"#"):
                continue
            text = line.decode("utf-8", "surrogateescape")
            try:
                self.add(text)
            except ValueError as error:
                raise ValueError(f"{path} line {number}: {error}") from None
            source = text.split("=", 1)[0]
            if source in given:
                raise ValueError(
                    f"{path} lines {given[source]} and {number} both give a "
                    f'rule for "{source}", so which one holds cannot be told; '
                    "keep one of them")
            given[source] = number
        return self

    def add_all(self, other):
        for source, target in other.exact.items():
            self._put(source, target)
        for prefix, target in other.families:
            self._put(prefix + _FAMILY_DIGITS, target)

    def __bool__(self):
        return bool(self.exact or self.families)

    def rename(self, name):
        """(ruled, the name the column is read under, the rule as FROM=TO)."""
        if name in self.exact:
            return True, self.exact[name], f"{name}={self.exact[name]}"

        def member(prefix, folded):
            head = name[:len(prefix)]
            return len(name) > len(prefix) and \
                (_folded(head) == _folded(prefix) if folded else head == prefix) \
                and _is_number(name[len(prefix):])

        def family(prefix, target):
            read = target + "_" + name[len(prefix):] if target else target
            return True, read, f"{prefix}{_FAMILY_DIGITS}={target}"

        for prefix, target in self.families:
            if member(prefix, False):
                return family(prefix, target)
        # Case aside (PostgreSQL folds unquoted names to lower case), only
        # when one rule alone matches.
        if self._by_folded is None:
            self._by_folded = {}
            for source in self.exact:
                self._by_folded.setdefault(_folded(source), []).append(source)
        matching = self._by_folded.get(_folded(name), [])
        if len(matching) == 1:
            source = matching[0]
            return True, self.exact[source], f"{source}={self.exact[source]}"
        if matching:
            return False, name, ""
        found = []
        for prefix, target in self.families:
            if found and len(prefix) < len(found[0][0]):
                break
            if member(prefix, True):
                found.append((prefix, target))
        if len(found) == 1:
            return family(*found[0])
        return False, name, ""


def mapping_of(columns):
    """A ColumnMapping from group_frame's `columns=`: a dict of FROM to TO
    (None or "" leaving a column out; FROM may end in NN), a path to a
    mapping file, or a ColumnMapping."""
    mapping = ColumnMapping()
    if columns is None:
        return mapping
    if isinstance(columns, ColumnMapping):
        mapping.add_all(columns)
        return mapping
    if isinstance(columns, (str, os.PathLike)):
        return mapping.load(os.fspath(columns))
    if not hasattr(columns, "items"):
        raise TypeError("columns= takes a dict of column names, or the path "
                        f"of a mapping file, not {type(columns).__name__}")
    for source, target in columns.items():
        if target is not None and not isinstance(target, str):
            raise ValueError(f"columns= maps {source!r} to {target!r}; an item "
                             "name is a text (or None to leave the column out)")
        # A frame's labels need not be texts; a rule names one by its text.
        source = source if isinstance(source, str) else str(source)
        if not source:
            raise ValueError(f"columns= has {source!r}, which is not a column name")
        mapping._put(source, target or "")
    return mapping


def shipped_folder():
    """The folder of shipped mapping files: the checkout's, or an installed
    copy; None when neither is there."""
    here = pathlib.Path(__file__).resolve().parent
    candidates = [here.parents[1] / "examples" / "columns"]
    for prefix in (sys.prefix, "/usr/local", "/usr"):
        candidates.append(pathlib.Path(prefix) / "share/orvane/examples/columns")
    for folder in candidates:
        if folder.is_dir():
            return folder
    return None


_shipped = None


def shipped_mappings():
    """[(path, ColumnMapping)] of the shipped folder, in name order."""
    global _shipped
    if _shipped is None:
        folder = shipped_folder()
        found = []
        if folder is not None:
            for path in sorted(str(p) for p in folder.glob("*.txt")):
                try:
                    found.append((path, ColumnMapping().load(path)))
                except (OSError, ValueError):
                    continue
        _shipped = found
    return _shipped


class ModeFields:
    """What the schema says of one mode's input episode fields, and the
    shapes of every mode's input fields."""

    def __init__(self, schema, mode):
        self.mode = mode
        self.names, self.required = [], []
        self.multi, self.single = set(), set()
        self.upper = {}
        for entry in schema["SpellEpisode"]["Modes"]:
            for key in ("InputSpellFields", "InputEpisodeFields"):
                for field in entry.get(key, []):
                    name = field.get("Name")
                    if field.get("Type") == "stringarray":
                        self.multi.add(name)
                    elif field.get("Type") == "string":
                        self.single.add(name)
                    if key != "InputEpisodeFields" or entry.get("Name") != mode:
                        continue
                    self.names.append(name)
                    if field.get("required") == "true":
                        self.required.append(name)
                    if name != "Id":
                        self.upper[name] = field.get("uppercase") == "true"


class Column:
    """One table column as a request item: its position, the item name, and
    its role ("Key", "Single", "Multi" or "Ignored")."""

    def __init__(self, position, header):
        self.position = position
        self.header = header
        self.role = "Ignored"
        self.name = ""
        # Multi: the digits of its number ("" for the item's own name), and
        # where its value stands among the item's values.
        self.number = ""
        self.rank = 0

    @property
    def multi(self):
        return self.role == "Multi"


def _split_numbered(name):
    match = _numbered.match(name)
    return (match.group(1), match.group(2)) if match else (None, None)


def _family_from(header):
    return header.rstrip("0123456789") + _FAMILY_DIGITS


def _common_start(letters, name):
    """How many letters name's begin with of letters, when two or more."""
    theirs = _letters_of(name)
    common = 0
    while common < len(letters) and common < len(theirs) and \
            letters[common] == theirs[common]:
        common += 1
    return common if common >= 2 else 0


def _underscored(name):
    """A name's words joined by underscores, as the shipped mappings write
    them: "ProviderSpellNumber" and "Provider Spell Number" are
    "Provider_Spell_Number", "NHSNumber" "NHS_Number"."""
    def upper(c):
        return "A" <= c <= "Z"

    def lower(c):
        return "a" <= c <= "z"

    def digit(c):
        return "0" <= c <= "9"

    def letter(c):
        return upper(c) or lower(c)

    words = []
    for i, c in enumerate(name):
        if c in " -._":
            if words and words[-1] != "_":
                words.append("_")
            continue
        if i > 0:
            before = name[i - 1]
            if (lower(before) and upper(c)) or \
                    (upper(before) and upper(c) and i + 1 < len(name) and lower(name[i + 1])) or \
                    (letter(before) and digit(c)) or (digit(before) and letter(c)):
                if words and words[-1] != "_":
                    words.append("_")
        words.append(c)
    if words and words[-1] == "_":
        words.pop()
    return "".join(words)


def _numbered_stem(name):
    """The name of "Diagnosis 1", "SecondaryDiagnosis2" without its number,
    or "": numbered without the underscore that makes a family."""
    stem = name.rstrip("0123456789")
    if stem == name or not stem:
        return ""
    if stem[-1] != " " and not (stem[-1].isascii() and stem[-1].isalpha()):
        return ""
    return stem.rstrip(" ")


def _numbered_one(name):
    digits = name[len(name.rstrip("0123456789")):]
    return digits.lstrip("0") == "1"


def _number_value(digits):
    """The digits without their leading zeros: "01" and "1" are one number."""
    return digits.lstrip("0") or "0"


def order_numbered_columns(columns):
    """The command line's OrderNumberedColumns: ranks the values of each
    multi-valued item, the column named as the item first, then its
    numbered columns by their number wherever they stand; None when every
    item's order is plain, else the line saying which columns cannot be
    put in order and how to mend them."""
    items = {}
    for i, column in enumerate(columns):
        if column.role == "Multi":
            items.setdefault(column.name, []).append(i)
    for item, members in items.items():
        for at in members[1:]:
            if not columns[at].number:
                rule = _shell_word(f"{columns[at].header}={item}_0")
                return (f'column {at + 1} "{columns[at].header}" gives "{item}" '
                        f"a value without a number after column {members[0] + 1} "
                        f'"{columns[members[0]].header}", so the order of its '
                        "values cannot be told; move it before the numbered "
                        f"columns, or give it a number with --column {rule}")

        def order(i):
            number = columns[i].number
            value = _number_value(number) if number else ""
            return (bool(number), len(value), value)
        members.sort(key=order)
        for earlier, later in zip(members, members[1:]):
            one, other = columns[earlier].number, columns[later].number
            if not one or _number_value(one) != _number_value(other):
                continue
            first, second = sorted((earlier, later))
            rule = _shell_word(f"{columns[second].header}=")
            return (f'columns {first + 1} "{columns[first].header}" and '
                    f'{second + 1} "{columns[second].header}" are both value '
                    f'{_number_value(other)} of "{item}", so the order of its '
                    "values cannot be told; rename one of them, or leave one "
                    f"out with --column {rule}")
    for members in items.values():
        for rank, i in enumerate(members):
            columns[i].rank = rank
    return None


class _Unread:
    def __init__(self, position, family, name, numbered=False):
        self.columns = [position]
        self.family = family
        # A family by its names alone, read one column at a time.
        self.numbered = numbered
        self.name = name
        self.field = ""
        self.rule = ""
        self.left_out = False


class _Planned:
    def __init__(self):
        self.columns = []
        self.error = None
        self.key_found = False
        self.supplied = set()
        self.unread = []


class _Planner:
    def __init__(self, header, key, fields, shipped):
        self.headers = ["" if h is None else str(h) for h in header]
        if self.headers and self.headers[0].startswith(_BYTE_ORDER_MARK):
            self.headers[0] = self.headers[0][len(_BYTE_ORDER_MARK):]
        self.key = key
        self.mode = fields
        self.mappings = shipped
        self.all = sorted(fields.multi | fields.single)

    def plan(self, mapping):
        plan = _Planned()
        count = len(self.headers)
        plan.columns = [Column(i, h) for i, h in enumerate(self.headers)]
        names = list(self.headers)
        left_out = [False] * count
        if mapping:
            for i, header in enumerate(self.headers):
                if header:
                    ruled, names[i], _ = mapping.rename(header)
                    left_out[i] = ruled and not names[i]
        key = self._key_column(names, left_out)
        plan.key_found = key is not None
        exact_fields = {n for i, n in enumerate(names)
                        if not left_out[i] and n in self.all}
        # A field's name case aside reads a column only when no other
        # column would be read so too.
        resolved, claims = list(names), {}
        for i in range(count):
            if left_out[i] or i == key:
                continue
            resolved[i] = self._resolved(names[i], exact_fields)
            if resolved[i] != names[i]:
                claims[resolved[i]] = claims.get(resolved[i], 0) + 1
        first_column = {}
        for i, column in enumerate(plan.columns):
            if left_out[i]:
                continue
            if i == key:
                name = self.key
            elif resolved[i] != names[i] and claims[resolved[i]] > 1:
                name = names[i]
            else:
                name = resolved[i]
            if not name:
                continue
            if name in first_column:
                plan.error = (
                    f"columns {first_column[name] + 1} and {i + 1} are both "
                    f'named "{name}": the later cell would silently replace '
                    "the earlier one; rename one of them")
                return plan
            first_column[name] = i
            base, _ = _split_numbered(name)
            if i == key:
                column.role, column.name = "Key", name
            elif name in self.mode.multi:
                column.role, column.name = "Multi", name
            elif base is not None and base not in self.mode.single:
                column.role, column.name = "Multi", base
                column.number = _split_numbered(name)[1]
            else:
                column.role, column.name = "Single", name
        plan.error = order_numbered_columns(plan.columns)
        if plan.error:
            return plan
        # A stem is a family's when two columns or more are numbered so,
        # one of them 1: PROCODE3 and PROCODE5 are two codes.
        stems = {}
        for column in plan.columns:
            if column.role != "Single" or column.name in self.mode.names:
                continue
            stem = _numbered_stem(column.name)
            if stem:
                members, first = stems.get(stem, (0, False))
                stems[stem] = (members + 1, first or _numbered_one(column.name))
        families, numbered = {}, {}
        for i, column in enumerate(plan.columns):
            if column.role not in ("Single", "Multi"):
                continue
            if column.name in self.mode.names:
                plan.supplied.add(column.name)
                continue
            if column.role == "Single":
                stem = _numbered_stem(column.name)
                if stem and stems[stem][0] > 1 and stems[stem][1]:
                    if stem in numbered:
                        numbered[stem].columns.append(i)
                    else:
                        numbered[stem] = _Unread(i, True, stem, numbered=True)
                        plan.unread.append(numbered[stem])
                    continue
            family = column.role == "Multi"
            if family and column.name in families:
                families[column.name].columns.append(i)
                continue
            unread = _Unread(i, family, column.name)
            if family:
                families[column.name] = unread
            plan.unread.append(unread)
        return plan

    def judge(self, plan):
        """(lines, mismatch, mendable, rules)."""
        lines, rules = [], []
        mismatch, mendable = False, True
        claimed = set()
        key_suggested = None
        if not plan.key_found:
            key_suggested = self._key_lookalike()
            line = (f'no spell key column "{self.key}" (name it with '
                    "--spell-key or spell_key=)")
            if key_suggested is not None:
                name = self.headers[key_suggested]
                line += (f'; did you mean "{name}"? --spell-key {_shell_word(name)} or '
                         f"--column {_shell_word(name + '=' + self.key)} reads it")
                rules.append(f"{name}={self.key}")
            else:
                mendable = False
            lines.append(line)
        missing = [f for f in self.mode.names if f not in plan.supplied]
        for unread in plan.unread:
            if unread.columns[0] == key_suggested:
                unread.left_out = True
        # Each rule is tried on every column before the next; a field that
        # several columns resemble under one rule goes to the one holding
        # most of its letters in order, the earlier on a tie.
        for rule in (_SHIPPED, _SPELT, _AFFIX, _ABBREVIATED):
            # A column that resembles no field under a rule resembles none
            # when fewer are left, so only those that lost one try again.
            trying = [u for u in plan.unread if not u.left_out and not u.field]
            while trying:
                best, proposing = {}, []
                for unread in trying:
                    field, reading = self._resemble(rule, unread, missing, claimed)
                    if not field:
                        continue
                    proposing.append(unread)
                    score = _letters_in_order(field, unread.name)
                    if field not in best or score > best[field][1]:
                        best[field] = (unread, score, reading)
                for field, (unread, _, reading) in best.items():
                    unread.field, unread.rule = field, reading
                    claimed.add(field)
                trying = [u for u in proposing if not u.field]
            if rule == _SHIPPED:
                self._follow(plan, missing)
        # A numbered family that resembles no field by name, where a
        # multi-valued field has no column: nearly always codes, which
        # leaving it unread would drop without a word. Of the free fields,
        # the one whose letters its name begins with most of (two at least),
        # else the first in the mode's order.
        for unread in plan.unread:
            if not unread.family or unread.left_out or unread.field:
                continue
            chosen, most = None, 0
            for field in missing:
                if field not in self.mode.multi or field in claimed:
                    continue
                score = _common_start(_letters_of(field), unread.name)
                if chosen is None or score > most:
                    chosen, most = field, score
            if chosen is None:
                continue
            unread.field = chosen
            unread.rule = _family_from(self.headers[unread.columns[0]]) + "=" + chosen
            claimed.add(chosen)
        # Last, a required field no column resembles more: a column whose
        # letters begin as the field's do.
        for field in self.mode.required:
            if field in plan.supplied or field in claimed or field in self.mode.multi:
                continue
            theirs = _letters_of(field)
            chosen, most = None, 0
            for unread in plan.unread:
                if unread.family or unread.left_out or unread.field or \
                        unread.columns[0] == key_suggested:
                    continue
                letters = _letters_of(unread.name)
                if len(letters) >= _LETTERS_THAT_TELL and \
                        len(theirs) >= _LETTERS_THAT_TELL and \
                        letters[:_LETTERS_THAT_TELL] == theirs[:_LETTERS_THAT_TELL]:
                    score = _letters_in_order(field, unread.name)
                    if chosen is None or score > most:
                        chosen, most = unread, score
            if chosen is not None:
                chosen.field = field
                chosen.rule = self.headers[chosen.columns[0]] + "=" + field
                claimed.add(field)
        # Last of all, a field no column claimed before, read from a column
        # whose name is a shipped mapping's name for it with a word before
        # or after, cut off by a separator (STARTAGE_CALC; never PAGE_NO or
        # MESSAGE).
        for unread in plan.unread:
            if unread.family or unread.left_out or unread.field or \
                    unread.columns[0] == key_suggested:
                continue
            field = self._shipped_part(unread, missing, claimed)
            if field:
                unread.field = field
                unread.rule = self.headers[unread.columns[0]] + "=" + field
                claimed.add(field)
        not_read, unnamed = [], 0
        for unread in plan.unread:
            if unread.columns[0] == key_suggested:
                continue
            first = self.headers[unread.columns[0]]
            last = self.headers[unread.columns[-1]]
            if not unread.field:
                # A wide extract's other columns would make a line of thousands.
                if len(not_read) == _NOT_READ_NAMED:
                    unnamed += 1
                    continue
                not_read.append(f'"{first}"' + (f' to "{last}"' if len(unread.columns) > 1 else ""))
                continue
            mismatch = True
            rules.append(unread.rule)
            if len(unread.columns) == 1:
                line = f'column {unread.columns[0] + 1} "{first}"'
                if unread.name != first:
                    line += f' (read as "{unread.name}")'
                line += (f' looks like "{unread.field}", which no column '
                         f"supplies; --column {_shell_word(unread.rule)} reads it")
            else:
                line = (f'the {len(unread.columns)} columns "{first}" to "{last}" '
                        f"({unread.columns[0] + 1} to {unread.columns[-1] + 1}"
                        + ("" if unread.numbered else f', read as "{unread.name}"')
                        + f') look like "{unread.field}", '
                        f"which no column supplies; --column {_shell_word(unread.rule)} reads them")
            lines.append(line)
        for field in self.mode.required:
            if field in plan.supplied or field in claimed:
                continue
            mismatch, mendable = True, False
            lines.append(f'no column supplies "{field}", which mode '
                         f"{self.mode.mode} requires")
        if not_read:
            lines.append(f"not read, as mode {self.mode.mode} has no field like "
                         "them: " + ", ".join(not_read)
                         + (f" and {unnamed} more" if unnamed else ""))
        return lines, mismatch, mendable, rules

    def ruled(self, mapping):
        return sum(1 for h in self.headers if h and mapping.rename(h)[0])

    def _key_column(self, names, left_out):
        for i, name in enumerate(names):
            if not left_out[i] and name == self.key:
                return i
        for i, header in enumerate(self.headers):
            if header == self.key:
                return i
        key = _folded(self.key)
        found = [i for i, (name, header) in enumerate(zip(names, self.headers))
                 if (not left_out[i] and _folded(name) == key) or _folded(header) == key]
        return found[0] if len(found) == 1 else None

    def _resolved(self, name, exact_fields):
        if not name or name in self.all:
            return name
        folded = self._folded_field(name, exact_fields)
        if folded:
            return folded
        base, digits = _split_numbered(name)
        if base is not None and base not in self.all:
            field = self._folded_field(base, exact_fields)
            if field:
                return field + "_" + digits
        return name

    def _folded_field(self, name, exact_fields):
        matching = [f for f in self.all if _folded(f) == _folded(name)]
        if len(matching) != 1 or matching[0] in exact_fields:
            return None
        return matching[0]

    def _field_of(self, name):
        resolved = self._resolved(name, set())
        base, _ = _split_numbered(resolved)
        if resolved not in self.mode.multi and base is not None and \
                base not in self.mode.single:
            return base
        return resolved

    def _follow(self, plan, missing):
        """A family the shipped mappings read as a multi-valued field that a
        column before it was read as adds its values after that column's:
        the one family after it."""
        if not any(not u.family and u.field in self.mode.multi for u in plan.unread):
            return
        followed = set()
        for family in plan.unread:
            if not family.family or family.left_out or family.field:
                continue

            def open_(field):
                return field in missing and field in self.mode.multi and \
                    field not in followed and \
                    any(not other.family and other.field == field and
                        other.columns[0] < family.columns[0] for other in plan.unread)

            field, reading, _ = self._shipped(family, open_)
            if field:
                family.field, family.rule = field, reading
                followed.add(field)

    def _shipped_part(self, unread, missing, claimed):
        """The single-valued field without a column that a shipped mapping
        reads the part of the column's name before a separator as, or the
        part after one, else a required one the name holds as a word; ""
        for none."""
        header = self.headers[unread.columns[0]]
        parts = []
        for i in range(1, len(header) - 1):
            if header[i] in "_ ":
                parts += [header[:i], header[i + 1:]]
        for _, mapping in self.mappings:
            for part in parts:
                ruled, name, _ = mapping.rename(part)
                if not ruled or not name:
                    continue
                field = self._field_of(name)
                if field in self.mode.single and field != self.key and \
                        field not in claimed and field in missing:
                    return field
        # Or a required field's whole name as a word of its own, of three
        # letters at least: PAGE_NO has no word AGE, and ID and NO are out.
        for word in _underscored(header).split("_"):
            for field in self.mode.required:
                if len(field) >= _LETTERS_THAT_TELL and _folded(word) == _folded(field) and \
                        field in self.mode.single and field != self.key and \
                        field not in claimed and field in missing:
                    return field
        return ""

    def _shipped(self, unread, open_):
        """(field, rule, left_out): what the shipped mappings make of the
        column, a field open_ allows; one that leaves the column out settles
        it only when none reads it as a field that has no column."""
        header = self.headers[unread.columns[0]]
        ruled_any, left_out = False, False
        for _, mapping in self.mappings:
            ruled, name, reading = mapping.rename(header)
            if not ruled:
                continue
            ruled_any = True
            if not name:
                left_out = True
                continue
            field = self._field_of(name)
            if open_(field):
                return field, reading, left_out
        # A name in words joined otherwise (CamelCase, spaces) is looked up
        # as the mappings write it, and read by a rule for its own name.
        words = _underscored(header)
        if ruled_any or words == header:
            return "", "", left_out
        for _, mapping in self.mappings:
            ruled, name, _ = mapping.rename(words)
            if not ruled:
                continue
            if not name:
                left_out = True
                continue
            field = self._field_of(name)
            if open_(field):
                return field, (_family_from(header) if unread.family else header) + "=" + field, \
                    left_out
        return "", "", left_out

    def _resemble(self, rule, unread, missing, claimed):
        """(field, rule that reads it so) under resemblance rule, or ("", "")."""
        header = self.headers[unread.columns[0]]

        def open_(field):
            return field in missing and field not in claimed and \
                (not unread.family or field in self.mode.multi)

        def rule_for(field):
            return (_family_from(header) if unread.family else header) + "=" + field

        if rule == _SHIPPED:
            field, reading, left_out = self._shipped(unread, open_)
            if not field:
                unread.left_out = left_out
            return field, reading
        candidates = [f for f in missing if open_(f)]
        found = ""
        letters = _letters_of(unread.name)
        if rule == _SPELT:
            found = nearest_spelling(unread.name, candidates) or ""
        elif rule == _AFFIX:
            best = 0
            for field in candidates:
                theirs = _letters_of(field)
                shorter = min(len(letters), len(theirs))
                if shorter < _LETTERS_THAT_TELL or shorter <= best:
                    continue
                if letters.startswith(theirs) or theirs.startswith(letters) or \
                        letters.endswith(theirs):
                    best, found = shorter, field
        else:
            # An abbreviation: starts as the field does and holds all its
            # letters in order, or all but one; the field missing fewest.
            fewest = 2
            for field in candidates:
                theirs = _letters_of(field)
                if len(theirs) < _LETTERS_IN_ORDER or not letters or letters[0] != theirs[0]:
                    continue
                lost = len(theirs) - _letters_in_order(field, letters)
                if lost < fewest:
                    fewest, found = lost, field
        return (found, rule_for(found)) if found else ("", "")

    def _key_lookalike(self):
        for _, mapping in self.mappings:
            for i, header in enumerate(self.headers):
                ruled, name, _ = mapping.rename(header)
                if not ruled:
                    ruled, name, _ = mapping.rename(_underscored(header))
                if ruled and _folded(name) == _folded(self.key):
                    return i
        spelt = nearest_spelling(self.key, self.headers)
        if spelt:
            return self.headers.index(spelt)
        stem = _letters_of(self.key)
        for end in _IDENTIFIER_ENDS:
            if stem.endswith(end) and len(stem) > len(end):
                stem = stem[:-len(end)]
                break
        if len(stem) >= _KEY_STEM_THAT_TELLS:
            for i, header in enumerate(self.headers):
                if stem in _letters_of(header):
                    return i
        # Else the one column named as an identifier (ATTEND_ID, ATTENDKEY)
        # that is neither a field nor read as another name by a shipped
        # mapping.
        found = []
        for i, header in enumerate(self.headers):
            letters = _letters_of(header)
            if not any(len(letters) >= len(end) + 2 and letters.endswith(end)
                       for end in _IDENTIFIER_ENDS):
                continue
            if any(_folded(f) == _folded(header) for f in self.all):
                continue
            if any(ruled and _folded(name) != _folded(self.key)
                   for ruled, name, _ in (m.rename(header) for _, m in self.mappings)):
                continue
            found.append(i)
        return found[0] if len(found) == 1 else None


def _distance(a, b):
    """Edits between two byte strings, a swap of neighbours one."""
    d = [[0] * (len(b) + 1) for _ in range(len(a) + 1)]
    for i in range(len(a) + 1):
        d[i][0] = i
    for j in range(len(b) + 1):
        d[0][j] = j
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[-1][-1]


# Longer names are nobody's misspelling.
_LONGEST_SPELT = 128


def _bytes(text):
    return _folded(text).encode("utf-8", "surrogateescape")


def nearest_spelling(word, candidates):
    """The candidate closest in spelling to `word`, ASCII case aside and
    counted in UTF-8 bytes as the command line counts, or "" when none is
    within a third of the word's length (at least one edit)."""
    word_bytes = _bytes(word)
    if len(word_bytes) > _LONGEST_SPELT:
        return ""
    allowed = max(1, len(word_bytes) // 3)
    best, best_distance = "", allowed + 1
    for candidate in candidates:
        theirs = _bytes(candidate)
        if abs(len(theirs) - len(word_bytes)) > allowed:
            continue
        distance = _distance(word_bytes, theirs)
        if distance < best_distance:
            best, best_distance = candidate, distance
    return best


class HeaderPlan:
    """The columns' roles, the check's lines, whether the header does not
    fit (`mismatch`) and, when nothing can be grouped, `error`."""

    def __init__(self):
        self.columns = []
        self.lines = []
        self.mismatch = False
        self.error = None


def check_header(header, mapping, key, fields, shipped=None, accepting=False):
    """The command line's CheckHeader: plans the header under `mapping`
    and checks it against the mode of `fields` (a ModeFields); with
    `accepting` the last line says the frame is grouped all the same."""
    shipped = shipped_mappings() if shipped is None else shipped
    planner = _Planner(header, key, fields, shipped)
    plan = planner.plan(mapping)
    result = HeaderPlan()
    if plan.error:
        result.error = plan.error
        result.lines = [plan.error]
        return result
    lines, mismatch, _, _ = planner.judge(plan)
    result.columns, result.lines, result.mismatch = plan.columns, lines, mismatch
    if not mismatch and plan.key_found:
        return result
    # The fix: the shipped mapping (or none) and the rules with which the
    # header fits, fewest first, tried before they are offered.
    fix, fewest = None, 0
    most, most_ruled = None, 0
    for base in [None] + list(shipped):
        combined = ColumnMapping()
        if base is not None:
            combined.add_all(base[1])
            ruled = planner.ruled(base[1])
            if ruled > most_ruled:
                most, most_ruled = base[0], ruled
        combined.add_all(mapping)
        tried = planner.plan(combined)
        if tried.error:
            continue
        _, _, mendable, rules = planner.judge(tried)
        if not mendable:
            continue
        for rule in rules:
            combined.add(rule)
        mended = planner.plan(combined)
        if mended.error or not mended.key_found or planner.judge(mended)[1]:
            continue
        cost = len(rules) + (base is not None)
        if fix is not None and cost >= fewest:
            continue
        fewest = cost
        words = ([f"--columns {_shell_word(base[0])}"] if base is not None else []) + \
            [f"--column {_shell_word(rule)}" for rule in rules]
        fix = " ".join(words)
    line = f"the header does not fit mode {fields.mode}"
    grouped = accepting and plan.key_found
    if grouped:
        line += ", grouped all the same as --accept-header-mismatch asks; "
    elif not fix:
        line += f" (its fields: {', '.join(fields.names)}), so nothing was grouped; "
    else:
        line += ", so nothing was grouped; "
    if not fix:
        line += "name the columns with --columns FILE or --column FROM=TO"
        if most is not None:
            line += (f" ({most} has rules for {most_ruled} of its "
                     f"{len(planner.headers)} columns)")
    else:
        line += f"{fix} reads it"
    if plan.key_found and not grouped:
        line += ", or group anyway with --accept-header-mismatch"
    result.lines.append(line)
    if not plan.key_found:
        result.error = line
    return result
