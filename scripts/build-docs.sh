#!/usr/bin/env bash
# Builds the handbook as a static website with MkDocs (Debian package mkdocs, which
# install-deps.sh installs): scripts/build-docs.sh [outputDirectory]
# README.md becomes the home page and docs/ the rest; links between them are rewritten for the
# site's layout, and MkDocs (--strict) refuses a page that links to a missing page.
# Default output: build/docs-site/html; open index.html in a browser.
set -euo pipefail
command -v mkdocs >/dev/null || { echo "mkdocs is missing: run ./scripts/install-deps.sh" >&2; exit 1; }

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
pages="$source_dir/build/docs-site/pages"
rm -rf "$pages"
mkdir -p "$pages"
cp -r "$source_dir/docs/." "$pages/"
sed -e 's#](docs/#](#g' "$source_dir/README.md" > "$pages/index.md"
find "$pages" -name '*.md' ! -path "$pages/index.md" -exec sed -i -e 's#\.\./\.\./README\.md#../index.md#g' {} +

args=(--strict --config-file "$source_dir/mkdocs.yml")
if [ $# -ge 1 ]; then
  args+=(--site-dir "$(mkdir -p "$1" && cd "$1" && pwd)")
fi
mkdocs build "${args[@]}"
