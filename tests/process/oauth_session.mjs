// Drives the server over Streamable HTTP through a stock MCP TypeScript
// client that authorizes itself by the client credentials grant, as a
// machine-to-machine MCP host would, and prints what it saw as one JSON
// object on standard output.
//
//   node oauth_session.mjs OPTIONS_JSON
//
// OPTIONS_JSON: {"family": "sdk" (the 1.x client) or "client" (the current
// one), "mode": "legacy" or a revision the current client is pinned to, such
// as "2026-07-28", "server": the server's URL, "issuer", "clientId",
// "clientSecret", "scope" (what the client asks for when nothing tells it),
// "seedScope" (optional: the client starts holding a token of this scope,
// obtained from the issuer beforehand, as a client that was granted less
// earlier would)}.
//
// The client starts without a token (or with the seed), meets the server's
// challenge, finds the authorization server through the server's metadata,
// gets a token for the server's resource, lists the tools and calls one.
// Every HTTP exchange the client makes is recorded (method, URL, status,
// challenge, the form fields of token requests but the secret, the claims of
// the tokens it got); every step's outcome is recorded, failures included;
// the script fails only if it cannot run.
import * as current from "@modelcontextprotocol/client";
import { ClientCredentialsProvider as SdkCredentials } from "@modelcontextprotocol/sdk/client/auth-extensions.js";
import { Client as SdkClient } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as SdkTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const options = JSON.parse(process.argv[2]);
const { family, mode, server, issuer, clientId, clientSecret, scope, seedScope } = options;

const claimsOf = (token) => JSON.parse(Buffer.from(token.split(".")[1] ?? "", "base64url").toString() || "null");

// Every exchange, in order; tokens the issuer handed out, with their claims.
const exchanges = [];
const tokens = [];
async function recordingFetch(input, init = {}) {
  const url = new URL(input instanceof Request ? input.url : String(input));
  const method = init.method ?? (input instanceof Request ? input.method : "GET");
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  const entry = { method, url: url.href, authorization: (headers.get("authorization") ?? "").split(" ")[0] || null };
  if (init.body instanceof URLSearchParams || (typeof init.body === "string" && url.pathname.endsWith("/token"))) {
    entry.form = Object.fromEntries(new URLSearchParams(String(init.body)));
    delete entry.form.client_secret;
  }
  const response = await fetch(input, init);
  entry.status = response.status;
  entry.challenge = response.headers.get("www-authenticate");
  if (entry.form?.grant_type && response.ok) {
    const granted = await response.clone().json();
    tokens.push({ value: granted.access_token, scope: granted.scope ?? null, claims: claimsOf(granted.access_token) });
  }
  exchanges.push(entry);
  return response;
}

// A token of `seedScope` for the server's resource, straight from the issuer.
async function seedToken() {
  const metadata = await (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
  const response = await fetch(metadata.token_endpoint, {
    method: "POST",
    headers: { authorization: `Basic ${Buffer.from(`${clientId}:${clientSecret}`).toString("base64")}`,
               "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ grant_type: "client_credentials", scope: seedScope, resource: server }),
  });
  const granted = await response.json();
  if (!response.ok) throw new Error(`seed token refused: ${JSON.stringify(granted)}`);
  tokens.push({ value: granted.access_token, scope: granted.scope ?? null, claims: claimsOf(granted.access_token),
                seeded: true });
  return { access_token: granted.access_token, token_type: "Bearer", scope: granted.scope, issuer };
}

const credentials = { clientId, clientSecret, scope, expectedIssuer: issuer };
let client;
let transport;
let provider;
if (family === "sdk") {
  provider = new SdkCredentials(credentials);
  transport = new SdkTransport(new URL(server), { authProvider: provider, fetch: recordingFetch });
  client = new SdkClient({ name: "oauth-session", version: "1.0.0" });
} else {
  provider = new current.ClientCredentialsProvider(credentials);
  transport = new current.StreamableHTTPClientTransport(new URL(server), { authProvider: provider, fetch: recordingFetch });
  const versionNegotiation = { mode: mode === "legacy" ? "legacy" : { pin: mode } };
  client = new current.Client({ name: "oauth-session", version: "1.0.0" }, { versionNegotiation });
}
const clientErrors = [];
client.onerror = (error) => clientErrors.push(String(error));

async function step(run) {
  try {
    return await run();
  } catch (error) {
    return { thrown: { name: error.name, code: error.code ?? null, message: error.message } };
  }
}

const seen = {};
const timeout = { timeout: 20000 };
if (seedScope) seen.seed = await step(async () => { provider.saveTokens(await seedToken()); return "seeded"; });
seen.connect = await step(async () => { await client.connect(transport, timeout); return "connected"; });
if (seen.connect === "connected") {
  seen.era = client.getProtocolEra?.() ?? "legacy";
  seen.listTools = await step(() => client.listTools({}, timeout));
  const call = { name: "text_slugify", arguments: { text: "Hello, OAuth!" } };
  seen.call = await step(() => (family === "sdk" ? client.callTool(call, undefined, timeout) : client.callTool(call, timeout)));
  await client.close();
}
seen.clientErrors = clientErrors;
seen.exchanges = exchanges;
seen.tokens = tokens;
process.stdout.write(JSON.stringify(seen) + "\n");
