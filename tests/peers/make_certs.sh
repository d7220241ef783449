#!/usr/bin/env bash
# The test certificates (see make_certs.js beside this script, which makes
# them) for the tests and benchmarks that call a command.
set -euo pipefail
exec node "$(dirname "$0")/make_certs.js" "${1:?usage: make_certs.sh DIR}"
