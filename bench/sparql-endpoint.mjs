// A SPARQL query endpoint on a second engine, for the catalogue benchmark:
//
//   node bench/sparql-endpoint.mjs PORT FILE.trig...
//
// Loads the TriG files into an in-memory store, listens on 127.0.0.1:PORT
// (0 picks a free port) and prints the bound port once it is ready. Answers
// POST /query with a form-encoded "query" field in SPARQL JSON results;
// query errors are HTTP 400 with the engine's message.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import oxigraph from "oxigraph";

const [port, ...files] = process.argv.slice(2);
const store = new oxigraph.Store();
for (const file of files) store.load(readFileSync(file, "utf8"), { format: "application/trig" });

const server = createServer((request, response) => {
  const chunks = [];
  request.on("data", (chunk) => chunks.push(chunk));
  request.on("end", () => {
    const query = new URLSearchParams(Buffer.concat(chunks).toString("utf8")).get("query");
    if (request.method !== "POST" || query === null) {
      response.writeHead(400, { "Content-Type": "text/plain" }).end("POST a form with a query field\n");
      return;
    }
    let body;
    try {
      body = store.query(query, { results_format: "application/sparql-results+json" });
    } catch (error) {
      response.writeHead(400, { "Content-Type": "text/plain" }).end(`${error}\n`);
      return;
    }
    response.writeHead(200, { "Content-Type": "application/sparql-results+json" }).end(body);
  });
});
server.listen(Number(port), "127.0.0.1", () => console.log(server.address().port));
