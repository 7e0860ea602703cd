#!/usr/bin/env bash
# Runs bench_server_statement (SQL through the server) against a PostgreSQL server of its own.
exec "$(dirname "$0")/bench_with_postgres.sh" bench_server_statement "$@"
