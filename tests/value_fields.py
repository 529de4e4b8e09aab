"""Every field of a value, as plain JSON-ready data, for comparing values
that were built apart (in another process, or rebuilt from a wire form)."""

import tarnwick as tw

ENUMS = (tw.Plane, tw.Layer, tw.Variant, tw.ProducerKind, tw.TaintDomain)


def every_field(value):
    """The class and getters of `value`, recursively, and what its private
    `_fields()` holds where it has one (the fields no getter shows)."""
    if isinstance(value, (list, tuple)):
        return [every_field(v) for v in value]
    if value is None or isinstance(value, (int, float, str, bool)):
        return value
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: every_field(v) for k, v in value.items()}
    if isinstance(value, ENUMS):
        return f"{type(value).__name__}.{value.value}"
    cls = type(value)
    names = sorted(
        n for n in dir(value) if not n.startswith("_") and not callable(getattr(value, n))
    )
    out = {"class": f"{cls.__module__}.{cls.__qualname__}"}
    out.update((n, every_field(getattr(value, n))) for n in names)
    if hasattr(value, "_fields"):
        out["_fields"] = every_field(value._fields())
    return out
