"""Example requests turned into frames of episodes, and the columns an
answer gives for them read the plain way, one episode at a time."""

import json

import pandas as pd

KEY = "SpellKey"


def as_frame_spells(request):
    """The requests of the spells a frame makes of `request`'s rows: the
    request itself, or for a spell without an "Id" (whose rows have no
    key) one request per episode."""
    spell = request["Spell"]
    if spell.get("Id"):
        return [request]
    return [dict(request, Spell=dict(spell, Episodes=[episode]))
            for episode in spell.get("Episodes", [])]


def request_rows(request):
    """One row per episode of `request`: its text items as cells, its lists
    as list cells under NAME_1 (a multi-valued column whatever NAME is),
    JSON numbers and other values left out, as the module leaves them."""
    spell = request["Spell"]
    rows = []
    for episode in spell.get("Episodes", []):
        # A spell without "Id" and one with an empty "Id" answer alike in
        # every column the frame gets; their rows have no key.
        row = {KEY: spell.get("Id", "")}
        for name, value in episode.items():
            if isinstance(value, str):
                row[name] = value
            elif isinstance(value, list):
                row[f"{name}_1"] = [v for v in value if isinstance(v, str)]
        rows.append(row)
    return rows


def text(member):
    """An answer's text as the frame holds it: absent and empty alike NA."""
    return member or pd.NA


def answer_rows(answer):
    """The output columns of each episode of `answer`."""
    rows = []
    for episode in answer["Episodes"]:
        rows.append({
            "ServiceLine": episode.get("ServiceLine"),
            "DominantServiceLine": text(episode.get("DominantServiceLine")),
            "DominantNpoc": text(episode.get("DominantNpoc")),
            "Success": episode["Success"],
            "SpellDominantServiceLine": text(answer.get("DominantServiceLine")),
            "SpellDominantNpoc": text(answer.get("DominantNpoc")),
            "SpellSuccess": answer["Success"],
            "Errors": episode.get("Errors", []) + answer.get("Errors", []),
        })
    return rows


def records(frame):
    return frame.to_dict("records")


def frame_of(rows, index=None):
    return pd.DataFrame(rows, index=index)


def parse_lines(lines):
    return [json.loads(line) for line in lines]
