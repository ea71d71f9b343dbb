#!/usr/bin/env bash
# Usage: scripts/build-store.sh
#
# Compiles the local catalogue store (tools/catalogue-store) into
# build/catalogue-store/ (or $CATALOGUE_STORE_BUILD_DIR):
#   classes/, resources/   the compiled store and the xerces message bundles
#                          (see below), packed into catalogue-store.jar
#   store.jsa              a class data sharing archive for a quick start
#   classpath              the run-time class path, one line
#   jvm-options            the run-time JVM options, one per line
# Does nothing when its inputs are unchanged since the last build.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${CATALOGUE_STORE_BUILD_DIR:-$root/build/catalogue-store}"
source_file="$root/tools/catalogue-store/CatalogueStore.java"
java_dir=/usr/share/java
javac="${JAVA_HOME:+$JAVA_HOME/bin/}javac"
jar_tool="${JAVA_HOME:+$JAVA_HOME/bin/}jar"
java="${JAVA_HOME:+$JAVA_HOME/bin/}java"

# Apache Jena ARQ from Debian's libapache-jena-java (jena-arq and the modules
# it builds on) and the run-time dependencies those modules declare, plus a
# logging binding that writes to standard error. Deliberately not every jar in
# $java_dir: other packages' jars (a second xerces among them) would shadow or
# conflict with classes Jena relies on. jcl-over-slf4j comes before httpclient
# so that commons-logging, named in httpclient's manifest, is never used.
jars=(
  jena-arq jena-core jena-base jena-iri
  slf4j-api slf4j-simple jcl-over-slf4j
  commons-cli commons-codec commons-compress commons-csv commons-io commons-lang3
  dexx.collection guava gson
  jackson-core jackson-databind jackson-annotations jsonld-java
  titanium-json-ld jakarta.json-api
  httpclient httpclient-cache httpcore
  protobuf thrift
)

mkdir -p "$out"
exec 9>"$out/.lock"
flock 9

library_path=""
for name in "${jars[@]}"; do
  if [[ ! -f "$java_dir/$name.jar" ]]; then
    echo "build-store: $java_dir/$name.jar is missing (install libapache-jena-java)" >&2
    exit 1
  fi
  library_path+="${library_path:+:}$java_dir/$name.jar"
done

# Start-up options: the store is short-lived and small, so a quick client
# compiler, a small serial-collected heap and class data sharing pay off.
options=(-XX:TieredStopAtLevel=1 -Xshare:auto -XX:+UseSerialGC -XX:-UsePerfData -Xms16m -Xmx256m
  -Xlog:cds=off -Xlog:cds+dynamic=off -Dorg.slf4j.simpleLogger.defaultLogLevel=warn)

stamp="$out/.inputs"
training_catalogue="$root/examples/catalogue/services.trig"
training_query="$root/tests/fixtures/catalogue-query.rq"
inputs="$(sha256sum "$source_file" "${BASH_SOURCE[0]}" "$java_dir/jena-core.jar" "$java_dir/jena-arq.jar" \
  | cut -d' ' -f1 | tr '\n' ' ')"
if [[ -f "$stamp" && -f "$out/classpath" && -f "$out/jvm-options" && "$(cat "$stamp")" == "$inputs" ]]; then
  exit 0
fi

rm -rf "$out/classes" "$out/resources" "$out/catalogue-store.jar" "$out/store.jsa" \
  "$out/classpath" "$out/jvm-options" "$stamp"
"$javac" --release 17 -Xlint:all,-path -Werror -cp "$library_path" -d "$out/classes" "$source_file"

# Debian's jena-core relocates its embedded xerces classes to the package
# "xerces" but leaves their message bundles under org/apache/jena/ext/xerces,
# so the classes fail to find them ("internal error" while building XSD
# datatypes). Copy the bundles to where the relocated classes look.
unpacked="$out/resources.tmp"
rm -rf "$unpacked"
mkdir -p "$unpacked"
unzip -q -o "$java_dir/jena-core.jar" 'org/apache/jena/ext/xerces/*.properties' -d "$unpacked"
mkdir -p "$out/resources/xerces/impl/msg" "$out/resources/xerces/impl/xpath/regex"
cp "$unpacked"/org/apache/jena/ext/xerces/impl/msg/*.properties "$out/resources/xerces/impl/msg/"
cp "$unpacked"/org/apache/jena/ext/xerces/impl/xpath/regex/*.properties "$out/resources/xerces/impl/xpath/regex/"
rm -rf "$unpacked"

# Class data sharing needs jars, not directories, on the class path.
"$jar_tool" --create --file "$out/catalogue-store.jar" -C "$out/classes" . -C "$out/resources" .
classpath="$out/catalogue-store.jar:$library_path"

# Record the classes that loading a catalogue and answering the catalogue query
# use in a shared archive. Best effort: without it the store only starts slower.
archive_classes() {
  local port_file="$out/training.port" pid port
  rm -f "$port_file"
  "$java" "${options[@]}" -XX:ArchiveClassesAtExit="$out/store.jsa" -cp "$classpath" CatalogueStore \
    --port 0 --port-file "$port_file" "$training_catalogue" </dev/null >"$out/training.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [[ -s $port_file ]] && break
    [[ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null || echo Z)" != Z ]] || break
    sleep 0.05
  done
  if [[ -s $port_file ]]; then
    port="$(cat "$port_file")"
    curl -fsS -o /dev/null --data-urlencode "query@$training_query" \
      "http://127.0.0.1:$port/catalogue/query" || true
    curl -fsS -o /dev/null "http://127.0.0.1:$port/catalogue/query?query=ASK%7B%7D" || true
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  rm -f "$port_file"
}
if [[ -f $training_catalogue && -f $training_query ]]; then
  archive_classes
fi
if [[ -s $out/store.jsa ]] &&
  ! "$java" "${options[@]}" -Xshare:on -XX:SharedArchiveFile="$out/store.jsa" -cp "$classpath" -version \
    >>"$out/training.log" 2>&1; then
  rm -f "$out/store.jsa"
fi
if [[ -s $out/store.jsa ]]; then
  options+=(-XX:SharedArchiveFile="$out/store.jsa")
else
  echo "build-store: no class data archive made (see $out/training.log); the store will start slower" >&2
fi

printf '%s\n' "$classpath" >"$out/classpath"
printf '%s\n' "${options[@]}" >"$out/jvm-options"
printf '%s' "$inputs" >"$stamp"
