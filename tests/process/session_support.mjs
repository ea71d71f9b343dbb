// What the client session scripts share, apart from the client they drive.
import { readFileSync } from "node:fs";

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
