"""Plain-text utilities of the Ironharbour text toolkit."""

import re
import unicodedata

from servicekit import arguments, failure, success

WORD = re.compile(r"\w+(?:['’-]\w+)*")
EMAIL = re.compile(r"[\w.+-]+@[\w-]+(?:\.[\w-]+)+")


def word_count(request):
    """Count the words, characters and lines of "text"."""
    text = arguments(request).get("text")
    if not isinstance(text, str):
        return failure("text must be a string")
    return success({
        "words": len(WORD.findall(text)),
        "characters": len(text),
        "lines": len(text.splitlines()),
    })


def slugify(request):
    """Turn "text" into a lower-case ASCII slug for URLs and file names."""
    values = arguments(request)
    text = values.get("text")
    separator = values.get("separator", "-")
    max_length = values.get("max_length")
    if not isinstance(text, str):
        return failure("text must be a string")
    if separator not in ("-", "_", "."):
        return failure('separator must be one of "-", "_" or "."')
    if max_length is not None and (type(max_length) is not int or max_length < 1):
        return failure("max_length must be a positive integer")
    ascii_text = unicodedata.normalize("NFKD", text).encode("ascii", "ignore").decode("ascii")
    slug = separator.join(re.findall(r"[a-z0-9]+", ascii_text.lower()))
    if max_length is not None:
        slug = slug[:max_length].rstrip(separator)
    return success({"slug": slug})


def redact_emails(request):
    """Replace every e-mail address in "text" with "replacement"."""
    values = arguments(request)
    text = values.get("text")
    replacement = values.get("replacement", "[email]")
    if not isinstance(text, str) or not isinstance(replacement, str):
        return failure("text and replacement must be strings")
    redacted, count = EMAIL.subn(replacement, text)
    return success({"text": redacted, "redactions": count})
