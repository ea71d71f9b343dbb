// Drives the server through the stock MCP TypeScript client, as an MCP host
// would, and prints what the client saw as one JSON object on standard output.
//
//   node sdk_session.mjs SERVER SERVER_ENV_JSON [PID_PATH]
//
// SERVER is the server's binary, started over stdio with SERVER_ENV_JSON as
// its whole environment, or the URL of a server already listening, reached
// over Streamable HTTP (SERVER_ENV_JSON is then unused). With PID_PATH (the
// catalogue then holds the sleeping service sleep_with_grandchild), the
// session ends with a call of that service aborted through the client's
// signal once the service has written its process ids there, and the call
// after it, then with a call of it given up by the client's request time-out,
// and the call after that. Every step's outcome is
// recorded, failures included (as {"thrown": {...}}), so that the caller can
// check each of them; the script itself fails only if it cannot run at all.
import { existsSync } from "node:fs";
import { GATEWAY_CALL, processesEnded, recordWire, serviceStarted } from "./session_support.mjs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError, ResultSchema } from "@modelcontextprotocol/sdk/types.js";

const [server, environment, pidPath] = process.argv.slice(2);

const transport = /^https?:\/\//.test(server)
  ? new StreamableHTTPClientTransport(new URL(server))
  : new StdioClientTransport({ command: server, args: [], env: JSON.parse(environment), stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });

const client = new Client({ name: "sdk-session", version: "1.0.0" });
const clientErrors = [];
client.onerror = (error) => clientErrors.push(String(error));

// The step's result, or what it threw.
async function step(run) {
  try {
    return await run();
  } catch (error) {
    return { thrown: { mcp: error instanceof McpError, code: error.code ?? null, message: error.message, data: error.data ?? null } };
  }
}

const seen = {};
// Short timeouts: every answer here comes back in well under a second, and a
// reply the client cannot read would otherwise cost a minute per step.
const options = { timeout: 20000 };
seen.connect = await step(async () => { await client.connect(transport, options); return "connected"; });
if (seen.connect !== "connected") {
  seen.stderr = stderr;
  process.stdout.write(JSON.stringify(seen) + "\n");
  process.exit(0);
}
// Every message the client writes and reads once connected.
const wire = recordWire(transport);
seen.serverVersion = client.getServerVersion() ?? null;
seen.serverCapabilities = client.getServerCapabilities() ?? null;
seen.instructions = client.getInstructions() ?? null;
seen.listTools = await step(() => client.listTools({}, options));
seen.catalogueCall = await step(() => client.callTool(
  { name: "text_slugify", arguments: { text: "Hello, Wörld: MCP over stdio!" } }, undefined, options));
seen.gatewayCall = await step(() => client.callTool(GATEWAY_CALL, undefined, options));
seen.refusedCall = await step(() => client.callTool(
  { name: "document_reading_stats", arguments: { text: "Some words." } }, undefined, options));
seen.unknownTool = await step(() => client.callTool({ name: "no_such_tool", arguments: {} }, undefined, options));
seen.ping = await step(() => client.ping(options));
seen.identity = await step(() => client.request({ method: "runtime/identity" }, ResultSchema, options));
if (pidPath) {
  // A call of a service that sleeps for a minute, aborted once the service
  // runs; then the next call, which must not wait for the sleeper.
  const abort = new AbortController();
  const sleeping = step(() => client.callTool({ name: "sleep_with_grandchild", arguments: { value: pidPath } }, undefined,
                                              { ...options, timeout: 120000, signal: abort.signal }));
  seen.serviceStarted = await serviceStarted(pidPath);
  abort.abort("the user pressed stop");
  seen.cancelledCall = await sleeping;
  seen.afterCancel = await step(() => client.callTool(
    { name: "text_slugify", arguments: { text: "Next one" } }, undefined, options));
  // Ended by the cancel itself, while the client is still connected.
  seen.serviceEnded = seen.serviceStarted && await processesEnded(pidPath);
  // The same service given up by the client's own request time-out, which
  // cancels as the signal does; then the next call. Its process ids go to
  // PID_PATH-timeout, if it started before the time-out.
  const timedOutPath = `${pidPath}-timeout`;
  seen.timedOutCall = await step(() => client.callTool(
    { name: "sleep_with_grandchild", arguments: { value: timedOutPath } }, undefined, { ...options, timeout: 3000 }));
  seen.afterTimeout = await step(() => client.callTool(
    { name: "text_slugify", arguments: { text: "After time-out" } }, undefined, options));
  seen.timedOutServiceEnded = !existsSync(timedOutPath) || await processesEnded(timedOutPath);
}
await client.close();
seen.wire = wire;
seen.clientErrors = clientErrors;
seen.stderr = stderr;
process.stdout.write(JSON.stringify(seen) + "\n");
