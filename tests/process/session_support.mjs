// What the client session scripts share, apart from the client they drive.
import { existsSync, readFileSync } from "node:fs";

const CAPABILITY = "https://ironharbour.example/ns/capability#";
const PRIVACY = "https://ironharbour.example/ns/privacy#";

// The gateway call both sessions make: the e-mail redaction service, chosen
// by capability and a semantic constraint.
export const GATEWAY_CALL = {
  name: "vk_call_service",
  arguments: {
    protocol: "vk.service.call.v1",
    selection: {
      capability: CAPABILITY + "text-redaction",
      constraints: [{ predicate: PRIVACY + "redacts", value: { kind: "json", data: PRIVACY + "EmailAddress" } }],
    },
    inputs: [{ key: "text", value: { kind: "json", data: "Write to ops@example.org." } }],
    parameters: [],
    context: {},
  },
};

// Records every message `transport` writes and reads from now on.
export function recordWire(transport) {
  const wire = { sent: [], received: [] };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => { wire.sent.push(message); return send(message, options); };
  const read = transport.onmessage;
  transport.onmessage = (message, extra) => { wire.received.push(message); read?.(message, extra); };
  return wire;
}

// Whether the sleeping service wrote its process ids to `path` within 20 s.
export function serviceStarted(path) {
  return new Promise((resolve) => {
    const started = Date.now();
    const poll = setInterval(() => {
      if (existsSync(path) || Date.now() - started > 20000) {
        clearInterval(poll);
        resolve(existsSync(path));
      }
    }, 20);
  });
}

// Whether the processes whose ids the sleeping service wrote to PID_PATH have
// all ended (gone, or zombies left to whoever adopted them) within 30 s.
export async function processesEnded(path) {
  const pids = readFileSync(path, "utf8").split(/\s+/).filter(Boolean);
  const alive = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/stat`, "utf8").split(")").pop().trim()[0] !== "Z";
    } catch {
      return false;
    }
  };
  const giveUp = Date.now() + 30000;
  while (pids.some(alive) && Date.now() < giveUp) await new Promise((resolve) => setTimeout(resolve, 20));
  return !pids.some(alive);
}
