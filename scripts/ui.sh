#!/usr/bin/env bash
# The web front end in ui/.
#   ui.sh setup   Node.js >= 20.19 (a fresh Debian 12 has only 18) and the locked packages (npm ci)
#   ui.sh build   the production build in ui/dist (embedded by the native program)
#   ui.sh test    production build, lint, type check, unit tests, browser tests
set -euo pipefail
cd "$(dirname "$0")/.."

node_ok() {
  node -e 'const [a,b]=process.versions.node.split(".").map(Number);process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null
}

setup() {
  local pkgs=""
  command -v npm >/dev/null || pkgs="nodejs npm"
  [ -x /usr/bin/chromium ] || pkgs="$pkgs chromium"
  if [ -n "$pkgs" ]; then
    apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $pkgs ca-certificates netbase
  fi
  # Node 20 from the npm registry runs Debian's npm fine.
  node_ok || { npm install -g --no-fund --no-audit node@20.20.2; hash -r; }
  node_ok || { echo "the front end needs Node >= 20.19, found $(node --version 2>&1)" >&2; exit 1; }
  (cd ui && npm ci --no-fund --no-audit)
}

build() {
  (cd ui && npm run build)
}

run_tests() {
  cd ui
  [ -d node_modules ] || npm ci --no-fund --no-audit
  # dist/ first: the native build embeds it whatever the checks below find.
  npm run build
  npm run lint
  npm run typecheck
  npx vitest run
  npx playwright test
}

case "${1:-}" in
  setup) setup ;;
  build) build ;;
  test) run_tests ;;
  *) echo "usage: $0 setup|build|test" >&2; exit 2 ;;
esac
