// Local catalogue store for development and tests: a read-only SPARQL query
// endpoint over an in-memory RDF dataset, answering like a Fuseki dataset's
// query service.
//
//   java CatalogueStore [--port N] [--port-file F] [--dataset NAME] FILE...
//
// FILE... are TriG or Turtle files (syntax chosen by file extension), loaded
// once at start; TriG named graphs are kept, Turtle triples go to the default
// graph. Queries are answered at /{dataset}/query: GET with ?query=, POST with
// a form-encoded body (field "query") or with an application/sparql-query
// body. SELECT and ASK results are written as application/sparql-results+json.
// A query that does not parse gets 400 with a text body; any other path 404.
// The server binds to 127.0.0.1 only; --port 0 picks a free port, and
// --port-file receives the bound port once the server is listening.

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.Executors;
import org.apache.jena.query.Dataset;
import org.apache.jena.query.DatasetFactory;
import org.apache.jena.query.Query;
import org.apache.jena.query.QueryExecution;
import org.apache.jena.query.QueryFactory;
import org.apache.jena.query.QueryParseException;
import org.apache.jena.query.ResultSetFormatter;
import org.apache.jena.riot.RDFDataMgr;
import org.apache.jena.riot.RiotException;
import org.apache.jena.system.Txn;

public final class CatalogueStore {
    private static final String RESULTS_JSON = "application/sparql-results+json; charset=utf-8";
    private static final String TEXT = "text/plain; charset=utf-8";

    public static void main(String[] args) throws Exception {
        int port = 3030;
        String portFile = null;
        String datasetName = "catalogue";
        List<String> files = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--port" -> port = number(value(args, ++i));
                case "--port-file" -> portFile = value(args, ++i);
                case "--dataset" -> datasetName = value(args, ++i);
                default -> {
                    if (args[i].startsWith("--")) fail("unknown option " + args[i]);
                    files.add(args[i]);
                }
            }
        }
        if (!datasetName.matches("[A-Za-z0-9._-]+")) fail("dataset name must match [A-Za-z0-9._-]+");
        if (port < 0 || port > 65535) fail("port out of range: " + port);

        Dataset dataset = DatasetFactory.createTxnMem();
        for (String file : files) {
            try {
                Txn.executeWrite(dataset, () -> RDFDataMgr.read(dataset, file));
            } catch (RiotException e) {
                fail("cannot load " + file + ": " + e.getMessage());
            }
        }

        String endpoint = "/" + datasetName + "/query";
        // Clients keep their connection from one query to the next. The
        // server writes a response's headers and its body apart; with Nagle's
        // algorithm on, the body would wait for the client's delayed
        // acknowledgement of the headers (40 ms on Linux) on every query but a
        // connection's first. Read once, when the server class is first used.
        System.setProperty("sun.net.httpserver.nodelay", "true");
        HttpServer server = null;
        try {
            server = HttpServer.create(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), port), 16);
        } catch (IOException e) {
            fail("cannot listen on 127.0.0.1:" + port + ": " + e.getMessage());
        }
        server.createContext("/", exchange -> {
            try (exchange) {
                if (!exchange.getRequestURI().getPath().equals(endpoint)) {
                    respond(exchange, 404, TEXT, "not found: " + exchange.getRequestURI().getPath() + "\n");
                } else {
                    answer(exchange, dataset);
                }
            } catch (RuntimeException | IOException e) {
                System.err.println("request failed: " + e);
            }
        });
        server.setExecutor(Executors.newFixedThreadPool(4));
        server.start();

        int bound = server.getAddress().getPort();
        if (portFile != null) {
            Path target = Path.of(portFile);
            Path partial = Path.of(portFile + ".partial");
            Files.writeString(partial, bound + "\n");
            Files.move(partial, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        }
        System.err.printf("catalogue store: %d file(s) loaded, listening on http://127.0.0.1:%d%s%n",
                files.size(), bound, endpoint);
    }

    private static void answer(HttpExchange exchange, Dataset dataset) throws IOException {
        String method = exchange.getRequestMethod();
        String queryText;
        try {
            if (method.equals("GET")) {
                queryText = formField(exchange.getRequestURI().getRawQuery(), "query");
            } else if (method.equals("POST")) {
                String body = new String(exchange.getRequestBody().readAllBytes(), StandardCharsets.UTF_8);
                String type = String.valueOf(exchange.getRequestHeaders().getFirst("Content-Type"));
                if (type.toLowerCase(Locale.ROOT).startsWith("application/x-www-form-urlencoded")) {
                    queryText = formField(body, "query");
                } else if (type.toLowerCase(Locale.ROOT).startsWith("application/sparql-query")) {
                    queryText = body;
                } else {
                    respond(exchange, 415, TEXT, "unsupported content type: " + type + "\n");
                    return;
                }
            } else {
                exchange.getResponseHeaders().set("Allow", "GET, POST");
                respond(exchange, 405, TEXT, "method not allowed: " + method + "\n");
                return;
            }
        } catch (IllegalArgumentException e) {
            respond(exchange, 400, TEXT, "malformed form data: " + e.getMessage() + "\n");
            return;
        }
        if (queryText == null) {
            respond(exchange, 400, TEXT, "missing parameter: query\n");
            return;
        }

        Query query;
        try {
            query = QueryFactory.create(queryText);
        } catch (QueryParseException e) {
            respond(exchange, 400, TEXT, "parse error: " + e.getMessage() + "\n");
            return;
        }
        if (!query.isSelectType() && !query.isAskType()) {
            respond(exchange, 400, TEXT, "only SELECT and ASK queries are supported\n");
            return;
        }

        ByteArrayOutputStream json = new ByteArrayOutputStream();
        try {
            Txn.executeRead(dataset, () -> {
                try (QueryExecution execution = QueryExecution.dataset(dataset).query(query).build()) {
                    if (query.isSelectType()) {
                        ResultSetFormatter.outputAsJSON(json, execution.execSelect());
                    } else {
                        ResultSetFormatter.outputAsJSON(json, execution.execAsk());
                    }
                }
            });
        } catch (RuntimeException e) {
            respond(exchange, 500, TEXT, "query execution failed: " + e + "\n");
            return;
        }
        respond(exchange, 200, RESULTS_JSON, json.toByteArray());
    }

    // The decoded value of the first field called name in a form-encoded text, or null.
    private static String formField(String form, String name) {
        if (form == null) return null;
        for (String pair : form.split("&")) {
            int eq = pair.indexOf('=');
            String key = URLDecoder.decode(eq < 0 ? pair : pair.substring(0, eq), StandardCharsets.UTF_8);
            if (key.equals(name)) {
                return eq < 0 ? "" : URLDecoder.decode(pair.substring(eq + 1), StandardCharsets.UTF_8);
            }
        }
        return null;
    }

    private static void respond(HttpExchange exchange, int status, String type, String body) throws IOException {
        respond(exchange, status, type, body.getBytes(StandardCharsets.UTF_8));
    }

    private static void respond(HttpExchange exchange, int status, String type, byte[] body) throws IOException {
        exchange.getResponseHeaders().set("Content-Type", type);
        exchange.sendResponseHeaders(status, body.length == 0 ? -1 : body.length);
        try (OutputStream out = exchange.getResponseBody()) {
            out.write(body);
        }
    }

    private static int number(String text) {
        try {
            return Integer.parseInt(text);
        } catch (NumberFormatException e) {
            fail("not a port number: " + text);
            return -1;
        }
    }

    private static String value(String[] args, int i) {
        if (i >= args.length) fail("option " + args[i - 1] + " needs a value");
        return args[i];
    }

    private static void fail(String message) {
        System.err.println("catalogue store: " + message);
        System.exit(2);
    }
}
