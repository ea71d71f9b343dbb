-- wrk script for scripts/bench-http.sh: every request is a current-era
-- tools/call of text_slugify (the sample catalogue) POSTed to /mcp with the
-- headers that era asks for. At the end it prints one JSON line: requests,
-- duration, errors, and the latency percentiles in microseconds.

wrk.method = "POST"
wrk.path = "/mcp"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
wrk.headers["Mcp-Method"] = "tools/call"
wrk.headers["Mcp-Name"] = "text_slugify"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"text_slugify",'
  .. '"arguments":{"text":"Hello World, MCP over HTTP"},'
  .. '"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",'
  .. '"io.modelcontextprotocol/clientCapabilities":{}}}}'

done = function(summary, latency, requests)
  local errors = summary.errors
  io.write(string.format(
    '{"requests":%d,"duration_us":%d,"status_errors":%d,"socket_errors":%d,'
      .. '"p50_us":%d,"p99_us":%d,"mean_us":%d}\n',
    summary.requests, summary.duration, errors.status,
    errors.connect + errors.read + errors.write + errors.timeout,
    latency:percentile(50), latency:percentile(99), latency.mean))
end
