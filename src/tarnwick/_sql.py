"""Classification of one SQL statement, behind the native `parse_sql_statement`.

The native function converts its argument and calls `classify_statement`; all
the parsing, the kinds and the messages live here. The parser speaks generic
SQL (sqlglot's default dialect, no vendor dialect), so the forms the stream
store runs itself pass: `:name` and `?` parameters, and keyword-like column
names such as `offset`.
"""

from __future__ import annotations

import itertools
import logging
import re
import threading

from sqlglot import exp
from sqlglot.dialects.dialect import Dialect
from sqlglot.errors import ErrorLevel, ParseError, TokenError, UnsupportedError
from sqlglot.parser import Parser
from sqlglot.tokens import Token, TokenType

# Limits on how deep a statement may nest. The parser descends recursively
# through parentheses, CASE and prefix operators, and the renderer through
# every level of the syntax tree. Without a bound of our own, a caller who
# raised the interpreter's recursion limit would let a few kilobytes of
# "((((..." run for seconds and grow without end; with the default limit the
# parser already gives up at a few dozen levels. So the text is measured
# before it is parsed (counting tokens is linear and never recurses), and the
# tree before it is rendered. Both bounds are far beyond hand-written or
# generated queries; the store's SQL engine itself refuses expression trees
# deeper than 1000 levels, so nothing it could run is refused here.
MAX_NESTING = 100
MAX_TREE_DEPTH = 1000
# The parser tries alternatives and backtracks, and some texts make it retry
# the same tokens exponentially often ("x FT JOIN c FT JOIN c ..." doubles its
# time with every join). Queries move over each token once or twice (a few
# short texts up to four times); a budget of steps per token, with a floor
# for short texts, ends such a search in time linear in the text.
MAX_STEPS_PER_TOKEN = 16
MIN_STEPS = 1000

_OPENERS = frozenset({TokenType.L_PAREN, TokenType.L_BRACKET, TokenType.L_BRACE})
_CLOSERS = frozenset({TokenType.R_PAREN, TokenType.R_BRACKET, TokenType.R_BRACE})
# A run of these nests one level per token (NOT NOT NOT x, - - - x).
_PREFIX_OPERATORS = frozenset({TokenType.NOT, TokenType.DASH, TokenType.PLUS, TokenType.TILDE})

_DIALECT = Dialect()
_LOGGER = logging.getLogger("sqlglot")

_NOT_ONE_STATEMENT = "SQL planner requires exactly one statement"
_TOO_DEEP = "the statement is nested too deeply ({})"


class _QuietWhileClassifying(logging.Filter):
    """Drops the parser's records (such as its notice when it falls back to
    reading a statement as a bare command) on the thread that is classifying;
    the module writes no log of its own, and other threads log as before."""

    def __init__(self) -> None:
        super().__init__()
        self.active = threading.local()

    def filter(self, record: logging.LogRecord) -> bool:
        return not getattr(self.active, "depth", 0)


_QUIET = _QuietWhileClassifying()


class _InvalidSql(ValueError):
    pass


def classify_statement(sql: str) -> dict[str, str]:
    """Returns {"kind": ..., "sql": ...} for the one statement in `sql`, or
    raises ValueError "invalid SQL: {reason}" or the one-statement error."""
    # Installed on each call, so that a later logging configuration that
    # resets the parser's logger cannot bring its records back.
    if _QUIET not in _LOGGER.filters:
        _LOGGER.addFilter(_QUIET)
    active = _QUIET.active
    active.depth = getattr(active, "depth", 0) + 1
    try:
        return _classify(sql)
    except _InvalidSql as error:
        raise ValueError(f"invalid SQL: {_printable(str(error))}") from None
    finally:
        active.depth -= 1


def _classify(sql: str) -> dict[str, str]:
    # The store's engine reads a NUL as the end of the text, so a statement
    # after it would be checked here but never run there.
    if "\0" in sql:
        raise _InvalidSql("the text contains a NUL character")
    tokens = _tokenize(sql)
    _check_nesting(tokens)
    _refuse_numbered_parameters(tokens)
    # Empty statements (a lone semicolon, perhaps with a comment) hold nothing.
    statements = [s for s in _parse(tokens, sql) if s is not None and not _is_empty(s)]
    for statement in statements:
        _check_tree_depth(statement)
    if len(statements) != 1:
        raise ValueError(_NOT_ONE_STATEMENT)
    statement = statements[0]
    kind = _kind(statement, _first_token(tokens))
    return {"kind": kind, "sql": _render(statement)}


def _tokenize(sql: str) -> list[Token]:
    try:
        return _DIALECT.tokenize(sql)
    except TokenError as error:
        _reraise_memory_error(error)
        raise _InvalidSql(_token_error_reason(error)) from None


def _parse(tokens: list[Token], sql: str) -> list[exp.Expr | None]:
    parser = _DIALECT.parser(error_level=ErrorLevel.IMMEDIATE)
    _limit_steps(parser, MAX_STEPS_PER_TOKEN * len(tokens) + MIN_STEPS)
    try:
        return parser.parse(tokens, sql)
    except _ParserGaveUp:
        raise _InvalidSql(
            f"the parser gave up: reading the text took more than {MAX_STEPS_PER_TOKEN} steps"
            " per token"
        ) from None
    except ParseError as error:
        _reraise_memory_error(error)
        if isinstance(error.__cause__, RecursionError):
            raise _InvalidSql(_TOO_DEEP.format("the parser ran out of recursion")) from None
        raise _InvalidSql(_parse_error_reason(error)) from None
    except MemoryError:
        raise
    except Exception as error:
        raise _InvalidSql(_parser_fault_reason(error)) from None


class _ParserGaveUp(Exception):
    """Not a ParseError, so that no trial parse inside the parser takes it for
    a failed alternative and backtracks on."""


def _limit_steps(parser: Parser, steps: int) -> None:
    # Every token the parser moves over, forwards or back, is one step.
    try:
        advance = parser._advance
    except AttributeError:
        return
    budget = [steps]

    def counted_advance(times: int = 1) -> None:
        budget[0] -= 1
        if budget[0] < 0:
            raise _ParserGaveUp
        advance(times)

    try:
        parser._advance = counted_advance
    except AttributeError:
        pass  # a compiled parser allows no hook: it goes unbounded


def _render(statement: exp.Expr) -> str:
    try:
        return _DIALECT.generate(statement, copy=False, unsupported_level=ErrorLevel.RAISE)
    except RecursionError:
        raise _InvalidSql(_TOO_DEEP.format("the renderer ran out of recursion")) from None
    except UnsupportedError as error:
        raise _InvalidSql(_clean(str(error))) from None
    except MemoryError:
        raise
    except Exception as error:
        raise _InvalidSql(_parser_fault_reason(error)) from None


def _parser_fault_reason(error: Exception) -> str:
    # Some malformed texts trip the parser over its own code (an attribute of
    # a missing node) instead of a parse error; they are no less invalid.
    if isinstance(error, RecursionError):
        return _TOO_DEEP.format("the parser ran out of recursion")
    return f"the parser cannot read this text ({type(error).__name__}: {_clean(str(error))})"


def _reraise_memory_error(error: BaseException) -> None:
    """The tokenizer turns every failure into its own error, out-of-memory
    included; that one is no verdict on the text, so it goes on as it was."""
    cause = error.__cause__
    while cause is not None:
        if isinstance(cause, MemoryError):
            raise cause
        cause = cause.__cause__


def _check_nesting(tokens: list[Token]) -> None:
    depth = 0  # open brackets and CASE expressions
    prefix_run = 0
    for token in tokens:
        kind = token.token_type
        if kind in _OPENERS or kind == TokenType.CASE:
            depth += 1
        elif kind in _CLOSERS or kind == TokenType.END:
            depth = max(depth - 1, 0)
        prefix_run = prefix_run + 1 if kind in _PREFIX_OPERATORS else 0
        if depth + prefix_run > MAX_NESTING:
            raise _InvalidSql(
                _TOO_DEEP.format(
                    f"more than {MAX_NESTING} levels of brackets, CASE or prefix operators"
                )
            )


def _refuse_numbered_parameters(tokens: list[Token]) -> None:
    # The generic dialect knows `?` and `:name` but not `?NNN`; left alone it
    # would fail on the digits with a message that does not say why.
    for mark, number in itertools.pairwise(tokens):
        if (
            mark.token_type == TokenType.PLACEHOLDER
            and number.token_type == TokenType.NUMBER
            and mark.end + 1 == number.start
        ):
            raise _InvalidSql(
                f"numbered parameters such as {mark.text}{number.text} are not supported"
                " (use ? or :name)"
            )


def _check_tree_depth(statement: exp.Expr) -> None:
    pending = [(statement, 1)]
    while pending:
        node, depth = pending.pop()
        if depth > MAX_TREE_DEPTH:
            raise _InvalidSql(
                _TOO_DEEP.format(f"its syntax tree is more than {MAX_TREE_DEPTH} levels deep")
            )
        pending.extend((child, depth + 1) for child in node.iter_expressions())


def _is_empty(statement: exp.Expr) -> bool:
    return isinstance(statement, exp.Semicolon)


def _first_token(tokens: list[Token]) -> Token | None:
    return next((t for t in tokens if t.token_type != TokenType.SEMICOLON), None)


def _kind(statement: exp.Expr, first: Token | None) -> str:
    # WITH ... INSERT/UPDATE/DELETE parse to the data-changing statement.
    if isinstance(statement, exp.Insert):
        return "insert"
    if isinstance(statement, exp.Update):
        return "update"
    if isinstance(statement, exp.Delete):
        return "delete"
    if _is_query(statement):
        return "select"
    if first is not None and _opens_statement(first):
        return "unsupported"
    # The parser reads what no statement keyword opens as an expression, so
    # a misspelt keyword (SELEC) comes back as a bare column name.
    raise _InvalidSql("the text is an expression, not a statement")


def _opens_statement(token: Token) -> bool:
    parser = _DIALECT.parser_class
    return (
        token.token_type in parser.STATEMENT_PARSERS
        or token.token_type in _DIALECT.tokenizer_class.COMMANDS
        or (token.token_type == TokenType.VAR and token.text.upper() == "WHILE")
    )


def _is_query(statement: exp.Expr) -> bool:
    """A SELECT (with or without WITH), VALUES, a parenthesised query, or a
    set operation whose every operand is one; `1 UNION SELECT 2` is not."""
    pending = [statement]
    while pending:
        node = pending.pop()
        if isinstance(node, exp.SetOperation):
            pending += [node.this, node.expression]
        elif isinstance(node, exp.Subquery):
            pending.append(node.this)
        elif not isinstance(node, (exp.Select, exp.Values)):
            return False
    return True


_ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
_CLASS_REPR = re.compile(r"<class '(?:[\w.]+\.)?(\w+)'>")
_END_TOKEN_REPR = re.compile(r"<Token token_type: TokenType\.SENTINEL\b[^>]*>")
_TOKEN_REPR = re.compile(
    r"<Token token_type: TokenType\.\w+, text: (.*?), line: \d+, col: \d+, start: \d+, "
    r"end: \d+, comments: \[[^\]]*\]>"
)
_UNTERMINATED = re.compile(r"Missing (.+) from (\d+):\d+")
_UNREADABLE = re.compile(r"Error tokenizing '(.*)'", re.DOTALL)
_HIGHLIGHT_LIMIT = 40


def _clean(message: str) -> str:
    """The parser's messages carry terminal colour codes and Python reprs of
    its tokens and classes; what is left reads as plain text."""
    message = _ANSI_ESCAPE.sub("", message)
    message = _CLASS_REPR.sub(r"\1", message)
    message = _END_TOKEN_REPR.sub("the end of the text", message)
    return _TOKEN_REPR.sub(r'"\1"', message).strip()


def _printable(message: str) -> str:
    """The reason may quote the text, control characters and all."""
    return "".join(
        c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in message
    )


def _parse_error_reason(error: ParseError) -> str:
    if not error.errors:
        return _clean(str(error))
    first = error.errors[0]
    reason = _clean(str(first.get("description") or "syntax error")).rstrip(".")
    line, col = first.get("line"), first.get("col")
    if line is not None and col is not None:
        reason += f" at line {line}, column {col}"
    highlight = _clean(str(first.get("highlight") or ""))
    if highlight:
        if len(highlight) > _HIGHLIGHT_LIMIT:
            highlight = highlight[:_HIGHLIGHT_LIMIT] + "..."
        reason += f" near {highlight!r}"
    return reason


def _token_error_reason(error: TokenError) -> str:
    # The tokenizer wraps its specific complaint (an unterminated string, a
    # bad escape) in a generic one quoting the text around it.
    innermost = error
    cause = error.__cause__
    while isinstance(cause, TokenError):
        innermost, cause = cause, cause.__cause__
    reason = _clean(str(innermost))
    unterminated = _UNTERMINATED.match(reason)
    if unterminated:
        delimiter, line = unterminated.groups()
        return f"missing a closing {delimiter} for the one opened on line {line}"
    unreadable = _UNREADABLE.match(reason)
    if unreadable:
        return f"the text cannot be split into tokens near {unreadable.group(1)!r}"
    return reason or "the text cannot be split into tokens"
