#!/usr/bin/env bash
# Checks the C++ files a change touches against .clang-format. The change is what differs
# from the merge base with main (origin/main first), or, on main itself, from the previous
# commit; uncommitted edits count too. FORMAT_BASE=<rev> names another base. Skips, with a
# note, when clang-format or git is missing or no base can be found (a shallow clone).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "format check skipped: clang-format is not installed"
  exit 0
fi
if ! command -v git >/dev/null 2>&1 || ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "format check skipped: not a git work tree"
  exit 0
fi

base="${FORMAT_BASE:-}"
if [ -z "$base" ]; then
  for ref in origin/main main; do
    if git rev-parse --verify -q "$ref^{commit}" >/dev/null; then
      base="$(git merge-base HEAD "$ref" 2>/dev/null || true)"
      [ -n "$base" ] && break
    fi
  done
  # On main itself the merge base is HEAD: the change is the last commit.
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    if git rev-parse --verify -q "HEAD~1^{commit}" >/dev/null; then
      base="HEAD~1"
    else
      echo "format check skipped: no earlier commit to compare with"
      exit 0
    fi
  fi
fi

# Committed and uncommitted changes since the base, and new files not yet added.
mapfile -t files < <({
  git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' '*.cc' '*.hpp'
  git ls-files --others --exclude-standard -- '*.cpp' '*.h' '*.cc' '*.hpp'
} | sort -u)
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "format check failed (run clang-format -i on these files):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format check passed: ${#files[@]} changed C++ file(s) since $(git rev-parse --short "$base")"
