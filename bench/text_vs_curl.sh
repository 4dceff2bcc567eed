#!/usr/bin/env bash
# Times `wendlow text` as a whole process against a local chat-completion
# server, beside curl sending the same request to the same server, and prints
# the median of each and their ratio (goal: wendlow at most 1.3 times curl).
#   bench/text_vs_curl.sh [RUNS]   (default 50; build/wendlow must exist)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-50}
WENDLOW=${WENDLOW:-$PWD/build/wendlow}
[[ -x $WENDLOW ]] || { echo "build $WENDLOW first (cmake --build build)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/wendlow-bench.XXXXXX")
cleanup() {
  [[ -n ${SERVER_PID:-} ]] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A chat-completion server on a free loopback port; it keeps the last request
# body so that curl can send exactly what wendlow sent.
cat >"$WORK/server.py" <<'PY'
import http.server, json, sys
work = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(work + "/body.json", "wb") as f:
            f.write(body)
        text = json.loads(body)["messages"][1]["content"]
        reply = json.dumps({"choices": [{"index": 0, "message": {"role": "assistant",
                            "content": "Hallo Welt: " + text}, "finish_reason": "stop"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(work + "/port", "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
PY
/usr/bin/python3 "$WORK/server.py" "$WORK" &
SERVER_PID=$!
for _ in $(seq 100); do [[ -s $WORK/port ]] && break; sleep 0.05; done
PORT=$(cat "$WORK/port")
URL="http://127.0.0.1:$PORT/v1/chat/completions"

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config"
unset ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy
mkdir -p "$XDG_CONFIG_HOME/wendlow"
cat >"$XDG_CONFIG_HOME/wendlow/config.toml" <<TOML
provider = "ai"
source_lang = "en"
target_lang = "de"
ocr_langs = "eng"
ai_base_url = "http://127.0.0.1:$PORT/v1"
ai_model = "bench-model"
ai_key = "sk-bench"
libre_url = "https://translate.fedilab.app"
libre_key = ""
proxy_url = ""
font_size = 16.0
TOML

TEXT="Hello world, this is a short sentence to translate."
out=$("$WENDLOW" text "$TEXT")
[[ $out == "Hallo Welt: $TEXT" ]] || { echo "unexpected wendlow output: $out" >&2; exit 1; }
cp "$WORK/body.json" "$WORK/body.wendlow"
run_curl() {
  curl -sS -o /dev/null -X POST -H "Authorization: Bearer sk-bench" -H "Content-Type: application/json" \
    --data-binary @"$WORK/body.wendlow" "$URL"
}
run_curl
cmp -s "$WORK/body.json" "$WORK/body.wendlow" || { echo "curl did not send the same body" >&2; exit 1; }

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
: >"$WORK/wendlow.times"
: >"$WORK/curl.times"
for ((i = 0; i < RUNS; i++)); do
  # Alternate the two so that drift in the machine's load hits both alike.
  t0=$(now_us); "$WENDLOW" text "$TEXT" >/dev/null; t1=$(now_us)
  echo $((t1 - t0)) >>"$WORK/wendlow.times"
  t0=$(now_us); run_curl; t1=$(now_us)
  echo $((t1 - t0)) >>"$WORK/curl.times"
done

median() { sort -n "$1" | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
W=$(median "$WORK/wendlow.times")
C=$(median "$WORK/curl.times")
awk -v w="$W" -v c="$C" -v n="$RUNS" 'BEGIN {
  printf "runs each:       %d\n", n
  printf "wendlow text:    %.2f ms (median)\n", w / 1000
  printf "curl:            %.2f ms (median)\n", c / 1000
  printf "ratio:           %.2f (goal <= 1.30)\n", w / c
}'
