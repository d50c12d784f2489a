"""Calls given arguments they do not take: a TypeError with one sentence that
names the call, the keyword it does not know and the nearest one it does
(colour for color), and never the arrays' contents, which pybind11's own
message prints whole."""

import difflib
import functools


def _split_top_level(text):
    """The comma-separated parts of a signature, commas inside brackets kept."""
    parts, depth, current = [], 0, []
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    if "".join(current).strip():
        parts.append("".join(current).strip())
    return parts


def parameters(function):
    """The parameter names of a pybind11 function, in order, from the
    signature line that pybind11 puts first in its docstring ("self" and the
    "*" that starts the keyword-only ones left out)."""
    doc = (function.__doc__ or "").strip()
    first = doc.splitlines()[0] if doc else ""
    name = getattr(function, "__name__", "")
    if not first.startswith(name + "("):
        return []
    inside = first[len(name) + 1:first.rfind(")")]
    names = []
    for part in _split_top_level(inside):
        word = part.split(":")[0].split("=")[0].strip()
        if word and word not in ("self", "*", "/"):
            names.append(word)
    return names


def _type_name(value):
    return type(value).__name__


def explain(name, known, args, kwargs):
    """The sentence for a call of `name` whose arguments did not fit."""
    unknown = [k for k in kwargs if k not in known]
    if unknown:
        sentences = []
        for keyword in unknown:
            near = difflib.get_close_matches(keyword, known, n=1, cutoff=0.5)
            if near:
                sentences.append(f"{name}() got an unexpected keyword argument '{keyword}'; "
                                 f"did you mean '{near[0]}'?")
            else:
                sentences.append(f"{name}() got an unexpected keyword argument '{keyword}' "
                                 f"(it takes {', '.join(known)})")
        return "; ".join(sentences)
    given = [_type_name(a) for a in args] + [f"{k}={_type_name(v)}" for k, v in kwargs.items()]
    return (f"{name}() does not take these arguments ({', '.join(given)}); "
            f"it takes {', '.join(known)}")


def checked(function, name, method=False):
    """`function` with its argument errors told as explain() tells them."""
    known = parameters(function)
    marker = f"{function.__name__}(): incompatible"

    @functools.wraps(function)
    def call(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except TypeError as e:
            if not str(e).startswith(marker):
                raise
            shown = args[1:] if method else args
            raise TypeError(explain(name, known, shown, kwargs)) from None

    call.__wrapped__ = function
    return call
