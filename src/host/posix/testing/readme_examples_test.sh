#!/usr/bin/env bash
# The README's examples as the README shows them: the CMake target and the
# make rule, copied out of it, run the built tool on a scratch project; the
# preview's find command lists exactly what the tool then removes, on a tree
# with every edge of the rule. Run by CTest with the tool's path and the
# README's.
set -euo pipefail
tool=$(realpath "$1")
readme=$(realpath "$2")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plenvar-readme-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The fenced block that follows the line "<!-- tested: NAME -->".
example() { awk -v name="$1" -f "$(dirname "$0")/../../../testing/readme_example.awk" "$readme"; }

# The examples call the tool by name, as users have it on PATH.
mkdir -p "$scratch/bin"
ln -s "$tool" "$scratch/bin/plenvar"
export PATH="$scratch/bin:$PATH"

# A project's source tree after a build: what goes, and what stays.
make_project() {
  mkdir -p "$1/Debug" "$1/src"
  touch "$1/Debug/app.obj" "$1/Debug/app.pdb" "$1/Debug/app.tlog" "$1/src/main.cpp"
}
expect_swept() {
  local where=$1
  for gone in Debug/app.obj Debug/app.pdb Debug/app.tlog; do
    [[ ! -e $where/$gone ]] || fail "$2: $gone is still there"
  done
  [[ -e $where/src/main.cpp ]] || fail "$2: src/main.cpp was removed"
}

# --- CMake: add_custom_target ------------------------------------------------
snippet=$(example cmake)
[[ -n $snippet ]] || fail "the README has no CMake example"
project=$scratch/cmake-project
make_project "$project"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(example NONE)\n%s\n' "$snippet" \
  >"$project/CMakeLists.txt"
if cmake -S "$project" -B "$scratch/cmake-build" >"$scratch/log" 2>&1 &&
   cmake --build "$scratch/cmake-build" --target clean-ide-garbage >>"$scratch/log" 2>&1; then
  grep -q "Items deleted: 3" "$scratch/log" || fail "cmake: no count of 3: $(cat "$scratch/log")"
else
  fail "cmake: $(cat "$scratch/log")"
fi
expect_swept "$project" cmake

# --- make --------------------------------------------------------------------
snippet=$(example make)
[[ -n $snippet ]] || fail "the README has no make example"
project=$scratch/make-project
make_project "$project"
printf '%s\n' "$snippet" >"$project/Makefile"
if make -C "$project" clean-ide-garbage >"$scratch/log" 2>&1; then
  grep -q "Items deleted: 3" "$scratch/log" || fail "make: no count of 3: $(cat "$scratch/log")"
else
  fail "make: $(cat "$scratch/log")"
fi
expect_swept "$project" make
# Where the directory is gone, the rule fails rather than pass on status 0.
mkdir -p "$scratch/moved" && cp "$project/Makefile" "$scratch/moved/"
if (cd "$scratch/moved" && make -f Makefile clean-ide-garbage CURDIR="$scratch/nowhere" \
      >/dev/null 2>&1); then
  fail "make: a directory that is not there passed"
fi

# --- Preview: the find command lists what the tool removes ------------------
command=$(example preview)
[[ -n $command ]] || fail "the README has no preview command"
[[ $(grep -o '\bDIR\b' <<<"$command" | wc -l) == 1 ]] || fail "preview: DIR is not named once"
edge_tree() {
  local t=$1
  mkdir -p "$t/x.obj" "$t/Debug.tlog" "$t/.hidden" "$t/deep/er" "$2"
  touch "$t/a.obj" "$t/b.log" "$t/Proj.lastbuildstate" "$t/c.opensdf" "$t/.tmp" \
        "$t/build.cache.obj" "$t/moc.x.ilk" "$t/deep/er/z.idb" "$t/.hidden/h.pdb" \
        "$t/x.obj/a.ipch" "$t/Debug.tlog/inner.dep" "$t/s.sdf"
  touch "$t/A.OBJ" "$t/a.Obj" "$t/a.obj.txt" "$t/a.objx" "$t/x.tlogs" "$t/a" "$t/a." \
        "$t/x.obj/b.txt" "$t/notes.obj.bak"
  touch "$2/outside.pdb" "$2/inside.obj"
  ln -s "$2/outside.pdb" "$t/lib.pdb"      # a link to a file: the link goes
  ln -s "$2" "$t/linked.obj"               # a link to a directory: kept, not entered
  ln -s "$2" "$t/linked"
  ln -s "$t/nothing-here" "$t/dangling.log"  # a link to nothing: the name decides
  mkfifo "$t/pipe.tmp"
}
files_below() { (cd "$1" && find . -mindepth 1 ! -type d -print | sed 's|^\./||' | sort); }
for rooted in plain link; do
  tree=$scratch/preview-$rooted/tree
  edge_tree "$tree" "$scratch/preview-$rooted/outside"
  root=$tree
  if [[ $rooted == link ]]; then
    ln -s "$tree" "$scratch/preview-$rooted/root-link"
    root=$scratch/preview-$rooted/root-link
  fi
  DIR=$root bash -c "${command//DIR/\"\$DIR\"}" | sed "s|^$root/||" | sort >"$scratch/listed"
  files_below "$tree" >"$scratch/before"
  outside_before=$(files_below "$scratch/preview-$rooted/outside")
  "$tool" "$root" >"$scratch/out" 2>&1 || fail "preview ($rooted): the tool: $(cat "$scratch/out")"
  files_below "$tree" >"$scratch/after"
  comm -23 "$scratch/before" "$scratch/after" >"$scratch/removed"
  if ! diff "$scratch/listed" "$scratch/removed" >"$scratch/diff"; then
    fail "preview ($rooted): listed (<) against removed (>): $(cat "$scratch/diff")"
  fi
  [[ $(wc -l <"$scratch/removed") == 15 ]] ||
    fail "preview ($rooted): the tool removed $(wc -l <"$scratch/removed"), not 15"
  [[ $(files_below "$scratch/preview-$rooted/outside") == "$outside_before" ]] ||
    fail "preview ($rooted): something outside the tree went"
done

if ((failures > 0)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "The README's CMake, make and preview examples do as it says."
