#!/usr/bin/env bash
# relayvane-service's own check round against its limit: PROXIES slow fake proxies on loopback (each
# answers every request after DELAY ms: the test page, a judge reply, 100 KiB for the speed test,
# and a refusal of CONNECT), one "check --once" round with THREADS workers. Prints checks per second
# beside the limit THREADS / (4 requests per proxy × DELAY); goal at least 0.8 of it. Measures,
# asserts nothing. The same round again on PostgreSQL, with one instance and with two sharing the
# database (limit doubled): on a throw-away server the bench starts in a temporary folder and stops
# at its end, or on RELAYVANE_BENCH_PG (a postgresql:// URI of a database the bench may empty).
#   usage: bench/service-checks.sh [--json] [PROXIES] [DELAY_MS] [THREADS]   (build dir: $RELAYVANE_BUILD_DIR or build/)
#   (1000 proxies, 200 ms and 50 workers by default)
#   --json  one JSON object on stdout with the inputs, every round's figures and each goal met or
#           not; the text report goes to stderr
set -euo pipefail
json=0
args=()
for arg in "$@"; do
    case "$arg" in
        --help|-h) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        --json) json=1 ;;
        -*) echo "service-checks: unknown option '$arg' (see --help)" >&2; exit 2 ;;
        *) args+=("$arg") ;;
    esac
done
proxies=${args[0]:-1000}
delay=${args[1]:-200}
threads=${args[2]:-50}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${RELAYVANE_BUILD_DIR:-$root/build}
service=$build/service/relayvane-service
[ -x "$service" ] || { echo "service-checks: build relayvane-service first ($service)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "service-checks: python3 is needed for the fake proxies" >&2; exit 1; }
command -v psql >/dev/null || { echo "service-checks: psql is needed to empty the PostgreSQL database" >&2; exit 1; }
. "$root/bench/pg-scratch.sh"
. "$root/bench/bench-json.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    pg_scratch_stop
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
[ "$json" = 0 ] || bench_json_start "$work/report.tsv"
bench_json_put proxies int "$proxies"
bench_json_put delay_ms int "$delay"
bench_json_put threads int "$threads"
bench_json_put requests_per_proxy int 4
pg=${RELAYVANE_BENCH_PG:-}
if [ -z "$pg" ]; then
    bench_json_put postgresql_server str throw-away
    pg_scratch_start service-checks
    pg=$pg_scratch_uri
else
    bench_json_put postgresql_server str RELAYVANE_BENCH_PG
fi

# The fake proxies: one asyncio process, PROXIES listening ports, their numbers written to a file.
cat >"$work/farm.py" <<'PY'
import asyncio, sys
count, delay, out = int(sys.argv[1]), int(sys.argv[2]) / 1000.0, sys.argv[3]
page = b"<html><body>bench keyword</body></html>"
big = b"z" * 102400
judge = b"Qm7RvK2pLc9WnT4z\ne\np\n0.2\ny\n"
async def serve(reader, writer):
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
        first = head.split(b"\r\n", 1)[0]
        length = 0
        for line in head.split(b"\r\n")[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        if length:
            await reader.readexactly(length)
        await asyncio.sleep(delay)
        if first.startswith(b"CONNECT"):
            writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        else:
            body = judge if b"type.php" in first else big if b"/big" in first else page
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        await writer.drain()
    except Exception:
        pass
    finally:
        writer.close()
async def main():
    servers = [await asyncio.start_server(serve, "127.0.0.1", 0, backlog=256) for _ in range(count)]
    with open(out, "w") as f:
        for s in servers:
            f.write("127.0.0.1:%d\n" % s.sockets[0].getsockname()[1])
    await asyncio.Event().wait()
asyncio.run(main())
PY
ulimit -n 65536 2>/dev/null || ulimit -n 4096 2>/dev/null || true
python3 "$work/farm.py" "$proxies" "$delay" "$work/ports.tmp" &
pids+=($!)
for _ in $(seq 1 300); do [ -s "$work/ports.tmp" ] && [ "$(wc -l <"$work/ports.tmp")" -ge "$proxies" ] && break; sleep 0.1; done
mv "$work/ports.tmp" "$work/proxies.txt"

# A service for the judge's health query (the fake proxies answer the judge test themselves).
"$service" --db "$work/judge.db" serve --listen 127.0.0.1:0 --no-check 2>"$work/judge.log" &
pids+=($!)
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^relayvane-service: serving .* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/judge.log" 2>/dev/null |
        head -n 1 || true)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "service-checks: the judge service did not start" >&2; exit 1; }
cat >"$work/sites.json" <<JSON
{"judges": ["http://127.0.0.1:$port/type.php"],
 "http": [{"url": "http://bench.invalid/page", "keyword": "bench keyword"}],
 "speed": ["http://bench.invalid/big"],
 "https": [{"url": "https://bench.invalid/", "keyword": "bench keyword"}]}
JSON
"$service" --db "$work/store.db" import "$work/proxies.txt" >/dev/null

check_args=(check --once --json --judge-url "http://127.0.0.1:$port" --sites "$work/sites.json"
            --check-threads "$threads" --timeout 10 --speed-timeout 10)
# One round with INSTANCES "check --once" processes side by side on STORE; prints "checked seconds".
round() {
    local store=$1 instances=$2 i start end
    local -a running=()
    start=$(date +%s.%N)
    for i in $(seq 1 "$instances"); do
        "$service" --db "$store" "${check_args[@]}" >"$work/round.$i.json" 2>/dev/null &
        running+=($!)
    done
    for i in "${running[@]}"; do wait "$i"; done
    end=$(date +%s.%N)
    python3 - "$start" "$end" "$work"/round.*.json <<'PY'
import json, sys
print(sum(json.load(open(f))["checked"] for f in sys.argv[3:]), float(sys.argv[2]) - float(sys.argv[1]))
PY
    rm -f "$work"/round.*.json
}
# label checked seconds key: the round's line, and its figures under KEY in the --json report.
report() {
    local out instances rate limit share met
    out=$(python3 - "$1" "$2" "$3" "$threads" "$delay" <<'PY'
import sys
label, checked, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
instances = 2 if "two" in label else 1
threads, delay = int(sys.argv[4]), int(sys.argv[5]) / 1000.0
limit = instances * threads / (4 * delay)
rate = checked / seconds if seconds > 0 else 0
print("  %-28s checked %5d in %6.1f s: %6.1f checks/s; limit %6.1f; share %.2f (goal 0.80)"
      % (label, checked, seconds, rate, limit, rate / limit))
print(instances, rate, limit, rate / limit, "true" if rate / limit >= 0.8 else "false")
PY
)
    head -n 1 <<<"$out"
    read -r instances rate limit share met < <(sed -n 2p <<<"$out")
    bench_json_put "$4.instances" int "$instances"
    bench_json_put "$4.checked" int "$2"
    bench_json_put "$4.seconds" num "$3"
    bench_json_put "$4.checks_per_s" num "$rate"
    bench_json_put "$4.limit_checks_per_s" num "$limit"
    bench_json_put "$4.share_of_limit" num "$share"
    bench_json_put "$4.goal_share_min" num 0.8
    bench_json_put "$4.goal_met" bool "$met"
}

echo "relayvane-service check round: $proxies fake proxies answering after $delay ms, $threads workers each (loopback)"
"$service" --db "$work/store.db" import "$work/proxies.txt" >/dev/null
read -r checked seconds < <(round "$work/store.db" 1)
report "SQLite, one instance" "$checked" "$seconds" sqlite_one_instance
one_rate=""
for instances in 1 2; do
    psql -q "$pg" -c "DROP TABLE IF EXISTS proxies, checks, sources, settings, relayvane_schema" \
        >/dev/null 2>&1
    "$service" --db "$pg" import "$work/proxies.txt" >/dev/null
    read -r checked seconds < <(round "$pg" "$instances")
    label="PostgreSQL, one instance"; key=postgresql_one_instance
    [ "$instances" = 2 ] && { label="PostgreSQL, two instances"; key=postgresql_two_instances; }
    report "$label" "$checked" "$seconds" "$key"
    rate=$(python3 -c "print($checked / $seconds if $seconds > 0 else 0)")
    if [ "$instances" = 1 ]; then one_rate=$rate; else
        python3 -c "print('  two instances / one: %.2f (goal 1.60)' % ($rate / $one_rate if $one_rate > 0 else 0))"
        read -r scale met < <(python3 -c "
q = $rate / $one_rate if $one_rate > 0 else 0
print(q, 'true' if q >= 1.6 else 'false')")
        bench_json_put postgresql_two_to_one_ratio num "$scale"
        bench_json_put postgresql_two_to_one_goal_min num 1.6
        bench_json_put postgresql_two_to_one_goal_met bool "$met"
    fi
done
psql -q "$pg" -c "DROP TABLE IF EXISTS proxies, checks, sources, settings, relayvane_schema" \
    >/dev/null 2>&1
bench_json_print
