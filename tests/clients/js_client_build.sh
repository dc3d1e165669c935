#!/usr/bin/env bash
# The TypeScript client, ready for its tests: its pinned packages (npm ci,
# only when the lock file changed since the last install) and the compiler's
# output in dist/.
set -euo pipefail
cd "${1:?usage: js_client_build.sh CLIENTS_JS_DIR}"
exec 9>.npm-install.lock
flock 9
if ! cmp -s package-lock.json node_modules/.kestrane-installed-lock; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.kestrane-installed-lock
fi
node_modules/.bin/tsc -p .
