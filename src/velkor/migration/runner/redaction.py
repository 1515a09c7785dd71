"""Secrets kept out of everything the runner shows or writes.

``redact`` is applied where text leaves the runner: the terminal output
(``Output``), the JSON documents, the marker file, the lock's messages and
holder text, and the description of a store. It hides

- the password of a URL (``scheme://user:PASSWORD@host``, ``scheme+driver://...``),
  and all of the credentials of an ``s3://KEY:SECRET@bucket`` path;
- the value of a key named like a secret (password, passwd, pwd, secret,
  token, credentials, ``*_key`` such as ``aws_secret_access_key`` or
  ``api_key``) in a query string (after ``?``, ``;`` or ``&``), in a
  key=value connection string (``host=db password=...``), and in a quoted
  mapping (``"password": "..."``, ``'token': '...'``);
- the secrets of the environment (``AWS_SECRET_ACCESS_KEY``,
  ``AWS_SESSION_TOKEN``, ``PGPASSWORD``) wherever they appear verbatim.

The user name, host, database and the names of the keys stay, so that a
message still says where.
"""
from __future__ import annotations

import os
import re
from typing import Any

HIDDEN = "***"
# Secrets the storage libraries take from the environment.
ENVIRONMENT_SECRETS = ("AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "PGPASSWORD")
_SHORTEST_ENVIRONMENT_SECRET = 6  # a shorter value would hide ordinary words

_SECRET_NAME = (r"[A-Za-z0-9_-]*(?:password|passwd|secret|token|credentials?)[A-Za-z0-9_-]*"
                r"|pwd|apikey|[A-Za-z0-9_-]*[_-]key")
_SECRET_NAME_WHOLE = re.compile(rf"(?:{_SECRET_NAME})", re.IGNORECASE)
# scheme://user:password@ (the user kept), and s3://credentials@ (all hidden).
_URL_PASSWORD = re.compile(r"(?<![A-Za-z0-9+.-])([A-Za-z][A-Za-z0-9+.-]*://[^\s:/@'\"?#]*):([^\s'\"]*)@")
_S3_CREDENTIALS = re.compile(r"(?<![A-Za-z0-9+.-])(s3a?://)([^\s/@'\"]+)@", re.IGNORECASE)
# key=value: after the start, a space, ?, ; or &; a quoted value may have spaces around "=".
# A bare value ends at a space, a separator, or a colon that ends the message's clause.
_VALUE = r"""'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[^\s&;'",)]*?(?=:\s|[\s&;'",)]|$)"""
_ASSIGNMENT = re.compile(rf"""(?<![^\s?;&,(])({_SECRET_NAME})(\s*=\s*(?='|")|=)({_VALUE})""", re.IGNORECASE)
# "key": "value" and 'key': 'value', as JSON and Python's repr write them.
_QUOTED_ENTRY = re.compile(rf"""(["'])({_SECRET_NAME})\1(\s*:\s*)(["'])((?:(?!\4)[^\\]|\\.)*)\4""", re.IGNORECASE)


def is_secret_name(name: str) -> bool:
    """Whether a setting's name says that it holds a secret (``password``, ``api_key``, ``token``...)."""
    return _SECRET_NAME_WHOLE.fullmatch(name) is not None


def _quoted(value: str) -> str:
    return value[0] + HIDDEN + value[0] if value[:1] in ("'", '"') else HIDDEN


def redact(text: str) -> str:
    """``text`` with every secret it holds replaced by ``***``."""
    if not text:
        return text
    text = _hide_written(text)
    for name in ENVIRONMENT_SECRETS:
        value = os.environ.get(name, "")
        if len(value) >= _SHORTEST_ENVIRONMENT_SECRET:
            text = text.replace(value, HIDDEN)
    return text


def _hide_written(text: str) -> str:
    """``text`` with the secrets written into it hidden: passwords of URLs, values of secret keys."""
    text = _S3_CREDENTIALS.sub(lambda m: f"{m.group(1)}{HIDDEN}@", text)
    text = _URL_PASSWORD.sub(lambda m: f"{m.group(1)}:{HIDDEN}@", text)
    text = _ASSIGNMENT.sub(lambda m: f"{m.group(1)}{m.group(2)}{_quoted(m.group(3))}", text)
    text = _QUOTED_ENTRY.sub(lambda m: f"{m.group(1)}{m.group(2)}{m.group(1)}{m.group(3)}{m.group(4)}{HIDDEN}"
                                       f"{m.group(4)}", text)
    return text


def redact_data(value: Any) -> Any:
    """A JSON-like value with every text redacted, and the value of every key named like a secret hidden."""
    if isinstance(value, str):
        return redact(value)
    if isinstance(value, dict):
        return {key: HIDDEN if isinstance(key, str) and is_secret_name(key) and isinstance(item, str)
                else redact_data(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [redact_data(item) for item in value]
    return value


def holds_password(location: str) -> bool:
    """Whether a URL, connection string or path carries a password or credentials of its own."""
    return _hide_written(location) != location
