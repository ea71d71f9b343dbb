"""Helpers shared by the Ironharbour catalogue functions.

A catalogue function receives the executor request (a dict) and returns a
result envelope (a dict); these helpers read the request's arguments and build
the envelope.
"""

RESULT_PROTOCOL = "vk.service.result.v1"


def arguments(request):
    """Map the key of every input and parameter of the request to its data."""
    values = {}
    for role in ("inputs", "parameters"):
        for argument in request["arguments"][role]:
            values[argument["key"]] = argument["value"]["data"]
    return values


def success(outputs):
    """A successful envelope carrying the given output values, by key."""
    return _envelope(True, outputs, [])


def failure(message):
    """A failed envelope with one error diagnostic."""
    return _envelope(False, {}, [{"severity": "error", "message": message}])


def _envelope(ok, outputs, diagnostics):
    return {
        "protocol": RESULT_PROTOCOL,
        "ok": ok,
        "outputs": [{"key": key, "value": {"data": data, "kind": "json"}} for key, data in outputs.items()],
        "diagnostics": diagnostics,
        "metadata": {},
    }
