"""Document utilities of the Ironharbour document forge."""

import math
import re

from servicekit import arguments, failure, success

HEADING = re.compile(r"^(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
FENCE = re.compile(r"^(```|~~~)")
WORD = re.compile(r"\w+(?:['’-]\w+)*")
SENTENCE_END = re.compile(r"[.!?]+(?:\s|$)")


def markdown_outline(request):
    """List the ATX headings of "markdown" down to "max_depth", skipping code blocks."""
    values = arguments(request)
    markdown = values.get("markdown")
    max_depth = values.get("max_depth", 6)
    if not isinstance(markdown, str):
        return failure("markdown must be a string")
    if type(max_depth) is not int or not 1 <= max_depth <= 6:
        return failure("max_depth must be an integer from 1 to 6")
    headings = []
    in_code = False
    for line in markdown.splitlines():
        if FENCE.match(line):
            in_code = not in_code
            continue
        match = None if in_code else HEADING.match(line)
        if match and len(match.group(1)) <= max_depth:
            headings.append({"level": len(match.group(1)), "text": match.group(2)})
    return success({"headings": headings})


def reading_stats(request):
    """Words, sentences and estimated reading time, in whole minutes, of "text"."""
    values = arguments(request)
    text = values.get("text")
    words_per_minute = values.get("words_per_minute", 200)
    if not isinstance(text, str):
        return failure("text must be a string")
    if type(words_per_minute) is not int or words_per_minute < 1:
        return failure("words_per_minute must be a positive integer")
    words = len(WORD.findall(text))
    return success({
        "words": words,
        "sentences": len(SENTENCE_END.findall(text)),
        "minutes": math.ceil(words / words_per_minute),
    })
