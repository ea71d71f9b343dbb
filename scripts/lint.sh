#!/usr/bin/env bash
# Checks the C++ sources against .clang-format and .clang-tidy.
#
# Usage: scripts/lint.sh [BUILD_DIR]
#
# BUILD_DIR (default build) must hold a compile_commands.json from a g++
# configure of this tree. clang-format and clang-tidy are the clang 16 tools
# that scripts/setup.sh installs; clang 16 spells C++23 as c++2b and needs the
# same concepts macro as the fuzz build to see std::expected in libstdc++ 12.
set -euo pipefail
case ${1:-} in -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build="${1:-build}"

for tool in clang-format-16 clang-tidy-16 run-clang-tidy-16; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done
[[ -f $build/compile_commands.json ]] || { echo "lint: no $build/compile_commands.json (configure first)" >&2; exit 1; }

# Every check .clang-tidy turns off has its one-line reason in the comment
# above Checks, and every reason there names a check that is turned off.
off=$(grep -E '^ +-[a-z][a-z0-9.-]*,?$' .clang-tidy | tr -d ' ,' | sort)
reasoned=$(grep -oE '^# +-[a-z][a-z0-9.-]*: ' .clang-tidy | sed -E 's/^# +//; s/: $//' | sort)
if [[ $off != "$reasoned" ]]; then
  echo "lint: .clang-tidy turns these checks off without a reason, or gives a reason for one left on:" >&2
  diff <(echo "$off") <(echo "$reasoned") >&2 || true
  exit 1
fi

mapfile -t sources < <(git ls-files -- '*.cpp' '*.hpp')
echo "lint: clang-format, ${#sources[@]} files" >&2
clang-format-16 --dry-run --Werror "${sources[@]}"

# Units clang-tidy already found clean, exactly as they are now, are not
# checked again (scripts/tidy_unchanged.py says how it knows).
scripts/tidy_unchanged.py "$build" "$build/clang-tidy.log" \
  -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L ||
  { cat "$build/clang-tidy.log"; exit 1; }
echo "lint: clean" >&2
