# The --json report of the bench scripts, sourced by them (not run on its own). With --json the
# script's text report and progress go to stderr and stdout carries one JSON object at the end.
#   bench_json_start FILE          turns the mode on: stdout now goes to stderr, FILE collects figures
#   bench_json_put KEY TYPE VALUE  one figure; KEY is a dotted path ("apachebench.0.relay_rps": a part
#                                  made of digits only is an array index), TYPE is num, int, bool or
#                                  str; a num or int that does not parse ("n/a", "?", "") becomes null
#   bench_json_print               writes the object to the original stdout
#   bench_json_progress TEXT       a progress line on stderr (the text report shows none of it)
# Without bench_json_start, the others do nothing.

bench_json_file=""

bench_json_start() {
    bench_json_file=$1
    : >"$bench_json_file"
    exec 3>&1 1>&2
}

bench_json_progress() {
    [ -z "$bench_json_file" ] || echo "$*" >&2
}

bench_json_put() {
    [ -n "$bench_json_file" ] || return 0
    # Tabs and line ends would break the record format; no figure has them.
    printf '%s\t%s\t%s\n' "$1" "$2" "$(printf '%s' "$3" | tr '\t\n' '  ')" >>"$bench_json_file"
}

bench_json_print() {
    [ -n "$bench_json_file" ] || return 0
    python3 - "$bench_json_file" >&3 <<'PY'
import json, math, sys

def value(kind, text):
    if kind == "str":
        return text
    if kind == "bool":
        return text in ("1", "true", "yes")
    try:
        v = int(text) if kind == "int" else float(text)
    except ValueError:
        return None
    return v if not (isinstance(v, float) and (math.isnan(v) or math.isinf(v))) else None

def listify(node):
    if not isinstance(node, dict):
        return node
    node = {k: listify(v) for k, v in node.items()}
    if node and all(k.isdigit() for k in node):
        return [node[k] for k in sorted(node, key=int)]
    return node

root = {}
with open(sys.argv[1]) as f:
    for line in f:
        key, kind, text = line.rstrip("\n").split("\t", 2)
        parts = key.split(".")
        node = root
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        node[parts[-1]] = value(kind, text)
json.dump(listify(root), sys.stdout, indent=2)
sys.stdout.write("\n")
PY
}
