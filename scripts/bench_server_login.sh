#!/usr/bin/env bash
# Runs bench_server_login (login and connect) against a PostgreSQL server of its own.
exec "$(dirname "$0")/bench_with_postgres.sh" bench_server_login "$@"
