// Drives the server through the current MCP TypeScript client
// (@modelcontextprotocol/client), as an MCP host would, and prints what the
// client saw as one JSON object on standard output.
//
//   node client_session.mjs MODE SERVER SERVER_ENV_JSON PID_PATH
//
// MODE is the client's version negotiation: "legacy" (initialize), "auto"
// (server/discover first, initialize as the fall-back) or a revision the
// client is pinned to, such as "2026-07-28". SERVER is the server's binary,
// started over stdio with SERVER_ENV_JSON as its whole environment, or the
// URL of a server already listening, reached over Streamable HTTP
// (SERVER_ENV_JSON is then unused). PID_PATH is where the sleeping service writes its own
// process id and its child's, which is how this script knows it is running
// before it aborts the call. Every step's outcome is recorded, failures
// included (as {"thrown": {...}}); the script fails only if it cannot run.
import { GATEWAY_CALL, processesEnded, recordWire, serviceStarted } from "./session_support.mjs";
import { Client, ProtocolError, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

const [mode, server, environment, pidPath] = process.argv.slice(2);

const overHttp = /^https?:\/\//.test(server);
const transport = overHttp
  ? new StreamableHTTPClientTransport(new URL(server))
  : new StdioClientTransport({ command: server, args: [], env: JSON.parse(environment), stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });

const versionNegotiation = { mode: mode === "legacy" || mode === "auto" ? mode : { pin: mode } };
const client = new Client({ name: "client-session", version: "1.0.0" }, { versionNegotiation });
const clientErrors = [];
client.onerror = (error) => clientErrors.push(String(error));

async function step(run) {
  try {
    return await run();
  } catch (error) {
    return { thrown: { protocol: error instanceof ProtocolError, name: error.name, code: error.code ?? null,
                       message: error.message, data: error.data ?? null } };
  }
}

const seen = {};
// Short timeouts: every answer here but the sleeping call's comes back in well
// under a second, and that call sleeps for a minute.
const options = { timeout: 20000 };
seen.connect = await step(async () => { await client.connect(transport, options); return "connected"; });
if (seen.connect !== "connected") {
  seen.stderr = stderr;
  process.stdout.write(JSON.stringify(seen) + "\n");
  process.exit(0);
}
// Every message the client writes and reads once connected.
const wire = recordWire(transport);
seen.era = client.getProtocolEra() ?? null;
seen.protocolVersion = client.getNegotiatedProtocolVersion() ?? null;
seen.discover = client.getDiscoverResult() ?? null;
seen.serverVersion = client.getServerVersion() ?? null;
seen.serverCapabilities = client.getServerCapabilities() ?? null;
seen.instructions = client.getInstructions() ?? null;
seen.listTools = await step(() => client.listTools({}, options));
seen.catalogueCall = await step(() => client.callTool(
  { name: "text_slugify", arguments: { text: "Hello, Wörld: MCP over stdio!" } }, options));
seen.gatewayCall = await step(() => client.callTool(GATEWAY_CALL, options));
seen.refusedCall = await step(() => client.callTool(
  { name: "document_reading_stats", arguments: { text: "Some words." } }, options));
seen.unknownTool = await step(() => client.callTool({ name: "no_such_tool", arguments: {} }, options));

// A call of a service that sleeps, aborted once the service runs; then the
// next call, which must not wait for the sleeper.
const abort = new AbortController();
const sleeping = step(() => client.callTool(
  { name: "sleep_with_grandchild", arguments: { value: pidPath } }, { ...options, timeout: 120000, signal: abort.signal }));
seen.serviceStarted = await serviceStarted(pidPath);
abort.abort("the user pressed stop");
seen.cancelledCall = await sleeping;
seen.afterCancel = await step(() => client.callTool({ name: "text_slugify", arguments: { text: "Next one" } }, options));
// Ended by the cancel itself, while the client is still connected.
seen.serviceEnded = seen.serviceStarted && await processesEnded(pidPath);
await client.close();
seen.clientErrors = clientErrors;
seen.stderr = stderr;
seen.wire = wire;
process.stdout.write(JSON.stringify(seen) + "\n");
