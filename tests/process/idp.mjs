// An OAuth authorization server for the OAuth tests: oidc-provider on a
// loopback port, issuing JWT access tokens by the client credentials grant,
// bound by resource indicators to the resource the client names, plus a
// control port through which the test drives it.
//
//   node idp.mjs CONFIG_JSON
//
// CONFIG_JSON: {"clients": [{"client_id", "client_secret", "scope"}, ...],
// "scopes": ["tools:read", "tools:call", ...]}. Every resource indicator is a
// resource server that accepts the configured scopes; a token's audience is
// the resource the client asked for. Prints, one a line:
//
//   issuer http://127.0.0.1:PORT
//   control http://127.0.0.1:PORT
//   ready
//
// The control port answers:
//   GET  /counts   {"/path": requests the issuer port received, ...}
//   POST /rotate   a new RSA signing key; the old one stays published
//   POST /down     the issuer port stops listening (connections refused)
//   POST /up       the issuer port listens again, on the same port
//   POST /mint     {"claims": {...}, "key": KEY, "header": {...}}: a JWT the
//                  test shapes itself, as text. KEY is "rsa" (RS256, the
//                  current signing key), "pss" (PS256, the same key), "ec"
//                  (ES256, the published EC key), "stranger" (RS256 by a key
//                  never published, under a kid never used before), "none"
//                  (alg none, no signature) or "hs256-public" (HS256 keyed
//                  with the current RSA public key's PEM text). "header"
//                  fields replace the generated ones; a null removes one.
import { constants, createHmac, generateKeyPairSync, sign } from "node:crypto";
import { createServer } from "node:http";
import Provider from "oidc-provider";

const config = JSON.parse(process.argv[2] ?? "{}");
const scopes = config.scopes ?? ["tools:read", "tools:call"];

function rsaKey(kid) {
  const { privateKey, publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  return { kid, privateKey, publicKey };
}

const keys = {
  rsa: [rsaKey("rsa-1")],
  ec: { kid: "ec-1", ...generateKeyPairSync("ec", { namedCurve: "P-256" }) },
};
let strangers = 0;

function privateJwk(key) {
  return { ...key.privateKey.export({ format: "jwk" }), kid: key.kid, use: "sig" };
}

function provider(issuer) {
  const current = keys.rsa[0];
  const made = new Provider(issuer, {
    clients: (config.clients ?? []).map((client) => ({
      client_id: client.client_id,
      client_secret: client.client_secret,
      scope: client.scope ?? scopes.join(" "),
      grant_types: ["client_credentials"],
      response_types: [],
      redirect_uris: [],
      token_endpoint_auth_method: "client_secret_basic",
    })),
    jwks: { keys: [...keys.rsa.map(privateJwk), privateJwk(keys.ec)] },
    scopes,
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: (ctx, client, oneOf) => oneOf,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resourceIndicator) => ({
          audience: resourceIndicator,
          scope: scopes.join(" "),
          accessTokenTTL: 600,
          accessTokenFormat: "jwt",
          jwt: { sign: { alg: "RS256", kid: current.kid } },
        }),
      },
    },
  });
  made.on("server_error", (ctx, error) => process.stderr.write(`idp: ${error.stack}\n`));
  return made;
}

const counts = {};
let handler = null;
const issuerServer = createServer((request, response) => {
  const path = new URL(request.url, "http://x").pathname;
  counts[path] = (counts[path] ?? 0) + 1;
  handler(request, response);
});
await new Promise((resolve) => issuerServer.listen(0, "127.0.0.1", resolve));
const issuerPort = issuerServer.address().port;
const issuer = `http://127.0.0.1:${issuerPort}`;
handler = provider(issuer).callback();

const b64 = (data) => Buffer.from(typeof data === "string" ? data : JSON.stringify(data)).toString("base64url");

function mint({ claims = {}, key = "rsa", header = {} }) {
  const current = keys.rsa[0];
  const choices = {
    rsa: { alg: "RS256", kid: current.kid, sign: (data) => sign("sha256", data, current.privateKey) },
    pss: {
      alg: "PS256", kid: current.kid,
      sign: (data) => sign("sha256", data, { key: current.privateKey, padding: constants.RSA_PKCS1_PSS_PADDING,
                                              saltLength: 32 }),
    },
    ec: { alg: "ES256", kid: keys.ec.kid, sign: (data) => sign("sha256", data, { key: keys.ec.privateKey,
                                                                                 dsaEncoding: "ieee-p1363" }) },
    stranger: (() => {
      const stranger = rsaKey(`stranger-${++strangers}`);
      return { alg: "RS256", kid: stranger.kid, sign: (data) => sign("sha256", data, stranger.privateKey) };
    }),
    none: { alg: "none", kid: undefined, sign: () => Buffer.alloc(0) },
    "hs256-public": {
      alg: "HS256", kid: current.kid,
      sign: (data) => createHmac("sha256", current.publicKey.export({ format: "pem", type: "spki" })).update(data).digest(),
    },
  };
  let chosen = choices[key];
  if (typeof chosen === "function") chosen = chosen();
  if (!chosen) throw new Error(`unknown key ${key}`);
  const fields = { alg: chosen.alg, typ: "at+jwt", kid: chosen.kid, ...header };
  for (const [name, value] of Object.entries(fields)) if (value === null || value === undefined) delete fields[name];
  const signingInput = `${b64(fields)}.${b64(claims)}`;
  return `${signingInput}.${chosen.sign(Buffer.from(signingInput)).toString("base64url")}`;
}

async function readJson(request) {
  let body = "";
  for await (const chunk of request) body += chunk;
  return body ? JSON.parse(body) : {};
}

const control = createServer(async (request, response) => {
  const answer = (status, body, type = "application/json") => {
    response.writeHead(status, { "content-type": type });
    response.end(type === "application/json" ? JSON.stringify(body) : body);
  };
  try {
    const route = `${request.method} ${request.url}`;
    if (route === "GET /counts") return answer(200, counts);
    if (route === "POST /mint") return answer(200, mint(await readJson(request)), "text/plain");
    if (route === "POST /rotate") {
      keys.rsa.unshift(rsaKey(`rsa-${keys.rsa.length + 1}`));
      handler = provider(issuer).callback();
      return answer(200, { kid: keys.rsa[0].kid });
    }
    if (route === "POST /down") {
      await new Promise((resolve) => { issuerServer.close(resolve); issuerServer.closeAllConnections(); });
      return answer(200, {});
    }
    if (route === "POST /up") {
      await new Promise((resolve) => issuerServer.listen(issuerPort, "127.0.0.1", resolve));
      return answer(200, {});
    }
    return answer(404, { error: "no such control" });
  } catch (error) {
    return answer(500, { error: String(error) });
  }
});
await new Promise((resolve) => control.listen(0, "127.0.0.1", resolve));

process.stdout.write(`issuer ${issuer}\ncontrol http://127.0.0.1:${control.address().port}\nready\n`);
