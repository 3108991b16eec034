# A throw-away PostgreSQL server for the service benchmarks, sourced by them (not run on its own):
# initdb and pg_ctl of Debian's postgresql package in a temporary folder, reached only through a
# unix socket in that folder (no TCP port), as the service's PostgreSQL tests start theirs. As root
# the server runs as "nobody", since initdb refuses root.
#   pg_scratch_start NAME   starts it; sets pg_scratch_uri to the postgresql:// URI of an empty database
#   pg_scratch_stop         fast shutdown and removal of the folder (call it from the EXIT trap)

pg_scratch_dir=""
pg_scratch_uri=""
pg_scratch_bin=""
pg_scratch_as=()

pg_scratch_start() {
    local name=$1 version
    for version in $(ls /usr/lib/postgresql 2>/dev/null | sort -rn); do
        if [ -x "/usr/lib/postgresql/$version/bin/initdb" ] && [ -x "/usr/lib/postgresql/$version/bin/pg_ctl" ]; then
            pg_scratch_bin=/usr/lib/postgresql/$version/bin
            break
        fi
    done
    if [ -z "$pg_scratch_bin" ]; then
        echo "$name: PostgreSQL is not installed (scripts/install-deps.sh --test installs it);" \
            "or set RELAYVANE_BENCH_PG=postgresql://... to a database the bench may empty" >&2
        return 1
    fi
    pg_scratch_dir=$(mktemp -d /tmp/rvbench-pg-XXXXXX)
    if [ "$(id -u)" = 0 ]; then
        chown nobody "$pg_scratch_dir"
        pg_scratch_as=(runuser -u nobody --)
    fi
    # Durability is not what a bench server is for; enough connections for two instances' workers.
    # Run from the folder: the server's user may not be allowed into the caller's.
    if ! (cd "$pg_scratch_dir" && "${pg_scratch_as[@]}" "$pg_scratch_bin/initdb" -D "$pg_scratch_dir/data" -U relayvane -A trust -E UTF8 \
            --locale=C --no-sync >"$pg_scratch_dir/initdb.log" 2>&1) ||
        ! (cd "$pg_scratch_dir" && "${pg_scratch_as[@]}" "$pg_scratch_bin/pg_ctl" -D "$pg_scratch_dir/data" -l "$pg_scratch_dir/server.log" -w \
            -t 120 -o "-k $pg_scratch_dir -c listen_addresses= -c fsync=off -c synchronous_commit=off \
-c full_page_writes=off -c max_connections=300" start >/dev/null 2>&1); then
        echo "$name: the throw-away PostgreSQL server did not start:" >&2
        tail -n 20 "$pg_scratch_dir"/*.log >&2 2>/dev/null || true
        return 1
    fi
    pg_scratch_uri="postgresql:///postgres?host=$pg_scratch_dir&user=relayvane"
}

pg_scratch_stop() {
    [ -n "$pg_scratch_dir" ] || return 0
    if [ -f "$pg_scratch_dir/data/postmaster.pid" ]; then
        (cd "$pg_scratch_dir" && "${pg_scratch_as[@]}" "$pg_scratch_bin/pg_ctl" -D "$pg_scratch_dir/data" -m fast -w -t 60 \
            stop >/dev/null 2>&1) ||
            kill -KILL "$(head -n 1 "$pg_scratch_dir/data/postmaster.pid")" 2>/dev/null || true
    fi
    rm -rf "$pg_scratch_dir"
    pg_scratch_dir=""
}
