#!/usr/bin/env bash
# End-to-end tests of plenvar.exe under Wine on trees made from the Linux
# side, which can hold names that no Windows program could make: trailing
# dots and spaces, device names, separators and colons inside a name, paths
# far past MAX_PATH. Run by CTest in the Windows build with the exe's path;
# needs wine and winepath on PATH and the Wine prefix that .ci/windows set up.
set -euo pipefail
source "$(dirname "$0")/wine_server.sh"
exe=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/plenvar-wine-XXXXXX")
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the tool on a Linux directory by its absolute Z: path, from a working
# directory of the test's own; sets out, err and status (CRs stripped).
sweep() {
  local root_windows
  root_windows=$(winepath -w "$1" 2>/dev/null)
  status=0
  (cd "$scratch/cwd" && wine "$exe" "$root_windows" >"$scratch/out" 2>"$scratch/err" </dev/null) ||
    status=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
  shown_root=$root_windows
}

expect_gone() { for f in "$@"; do [[ ! -e $f && ! -L $f ]] || fail "$f was not removed"; done; }
expect_kept() { for f in "$@"; do [[ -e $f || -L $f ]] || fail "$f was removed"; done; }

mkdir -p "$scratch/cwd"

# --- Names that Win32 path rules would trim or turn into devices -----------
root=$scratch/names
mkdir -p "$root/x." "$root/y " "$root/plain"
touch "$root/x./a.obj" "$root/x./keep.txt" "$root/y /b.pdb" "$root/plain/c.ilk"
devices=(PRN.dep NUL.obj con.log aux.tmp lpt1.ilk COM1.obj)
for name in "${devices[@]}"; do touch "$root/$name"; done
touch "$root/dotted.obj." "$root/spaced.obj "  # not garbage: the extension is "." or ".obj "
sweep "$root"
[[ $out == "Deleting garbage in: $shown_root"$'\n'"Items deleted: 9" ]] || fail "names: out: $out"
[[ -z $err ]] || fail "names: err: $err"
[[ $status == 0 ]] || fail "names: status $status"
expect_gone "$root/x./a.obj" "$root/y /b.pdb" "$root/plain/c.ilk"
for name in "${devices[@]}"; do expect_gone "$root/$name"; done
expect_kept "$root/x./keep.txt" "$root/dotted.obj." "$root/spaced.obj "

# --- Names holding separators or a colon never lead out of the tree --------
root=$scratch/hostile/root
mkdir -p "$root/..\\vdir" "$root/z:q" "$scratch/hostile/vdir"
touch "$root/..\\victim.obj" "$root/..\\vdir/inner.obj" "$root/z:q/inner.obj" "$root/mine.obj"
touch "$scratch/hostile/victim.obj" "$scratch/hostile/vdir/inside.pdb" "$scratch/cwd/zz.obj"
sweep "$root"
[[ $out == "Deleting garbage in: $shown_root"$'\n'"Items deleted: 1" ]] || fail "hostile: out: $out"
[[ $status == 1 ]] || fail "hostile: status $status"
lines=$(grep -c '^Error. Cannot check ' <<<"$err" || true)
[[ $lines == 3 ]] || fail "hostile: expected 3 check failures: $err"
expect_gone "$root/mine.obj"
expect_kept "$scratch/hostile/victim.obj" "$scratch/hostile/vdir/inside.pdb" "$scratch/cwd/zz.obj"
expect_kept "$root/..\\victim.obj" "$root/..\\vdir/inner.obj" "$root/z:q/inner.obj"

# --- Paths past MAX_PATH ---------------------------------------------------
root=$scratch/long
deep=$root
for _ in $(seq 8); do deep=$deep/$(printf 'd%.0s' $(seq 60)); done  # about 500 characters
mkdir -p "$deep"
touch "$deep/deep.obj" "$deep/deep.cpp"
sweep "$root"
[[ $out == "Deleting garbage in: $shown_root"$'\n'"Items deleted: 1" ]] || fail "long: out: $out err: $err"
[[ $status == 0 ]] || fail "long: status $status"
expect_gone "$deep/deep.obj"
expect_kept "$deep/deep.cpp"

# Deeper, as far as Wine itself goes: it maps a handle back to a Linux path,
# so past Linux's 4,096 bytes it answers "Invalid handle". Windows has no
# such limit for opens relative to a handle.
root=$scratch/longer
deep=$root
for _ in $(seq 15); do deep=$deep/$(printf 'e%.0s' $(seq 200)); done  # about 3,100 characters
mkdir -p "$deep"
touch "$deep/deeper.pdb"
sweep "$root"
[[ $out == "Deleting garbage in: $shown_root"$'\n'"Items deleted: 1" ]] || fail "longer: out: $out err: $err"
expect_gone "$deep/deeper.pdb"

# --- Read-only garbage is removed ------------------------------------------
root=$scratch/readonly
mkdir -p "$root"
touch "$root/locked.pdb" "$root/locked.txt"
chmod 444 "$root/locked.pdb" "$root/locked.txt"
sweep "$root"
[[ $out == "Deleting garbage in: $shown_root"$'\n'"Items deleted: 1" ]] || fail "readonly: out: $out err: $err"
[[ $status == 0 ]] || fail "readonly: status $status"
expect_gone "$root/locked.pdb"
expect_kept "$root/locked.txt"

# --- The system drive's root is refused -----------------------------------
# In a Wine prefix of the test's own, with a home of its own, so that its C:
# and every link in it lead only into this scratch tree: a faulty build can
# sweep nothing else.
(
  export WINEPREFIX=$scratch/prefix HOME=$scratch/home
  failures=0
  mkdir -p "$HOME"
  trap 'wineserver -k || true' EXIT
  keep_wine_server
  drive_c=$WINEPREFIX/drive_c
  mkdir -p "$drive_c/work"
  touch "$drive_c/setup.log" "$drive_c/windows/temp/install.tmp" "$drive_c/work/a.obj" "$HOME/mine.pdb"
  # Judged by where Windows itself lies, whatever %SystemDrive% says.
  for argument in 'C:\' 'C:/' 'c:\.' 'C:\windows\..' '\\?\C:\' 'SystemDrive=' 'SystemDrive=D:'; do
    environment=()
    if [[ $argument == SystemDrive=* ]]; then
      environment=("$argument")
      argument='C:\'
    fi
    status=0
    (cd "$scratch/cwd" && env "${environment[@]}" wine "$exe" "$argument" >"$scratch/out" \
       2>"$scratch/err" </dev/null) || status=$?
    out=$(tr -d '\r' <"$scratch/out")
    err=$(tr -d '\r' <"$scratch/err")
    [[ $out == "Deleting garbage in: $argument" ]] || fail "system drive $argument: out: $out"
    [[ $err == "Error. Refusing to sweep the root directory of the system" ]] ||
      fail "system drive $argument: err: $err"
    [[ $status == 1 ]] || fail "system drive $argument: status $status"
  done
  expect_kept "$drive_c/setup.log" "$drive_c/windows/temp/install.tmp" "$drive_c/work/a.obj" \
    "$HOME/mine.pdb"
  status=0
  (cd "$scratch/cwd" && wine "$exe" 'C:\work' >/dev/null 2>&1 </dev/null) || status=$?
  [[ $status == 0 ]] || fail "a directory on the system drive: status $status"
  expect_gone "$drive_c/work/a.obj"
  exit "$failures"
) || failures=$((failures + $?))

# --- The root is opened as typed ---------------------------------------
# A name typed is a name: "d." and "e " are not "d" and "e". Each root holds
# one garbage file named after it; sweeping one must leave the others'.
root=$scratch/typed
mkdir -p "$scratch/typed/parent"
for name in d. d "e " e emoji-$'\xf0\x9f\x98\x80'; do
  mkdir -p "$root/parent/$name"
  touch "$root/parent/$name/mine.obj" "$root/parent/$name/keep.cpp"
done
parent_windows=$(winepath -w "$root/parent" 2>/dev/null)
forward=${parent_windows//\\//}
# Each case: the argument, the working directory (under $root), the name
# of the one directory that must be swept.
cases=(
  "$parent_windows\\d.|parent|d."
  "$parent_windows\\e |parent|e "
  "\\\\?\\$parent_windows\\d.|parent|d."
  "\\\\.\\$parent_windows\\d.|parent|d."
  "//?/$forward/d.|parent|d."
  "//./$forward/e |parent|e "
  "\\\\.\\$parent_windows\\d|parent|d"
  "d.|parent|d."
  "e |parent|e "
  "${parent_windows:0:2}d.|parent|d."
  "$parent_windows\\emoji-"$'\xf0\x9f\x98\x80'"|parent|emoji-"$'\xf0\x9f\x98\x80'
)
for entry in "${cases[@]}"; do
  IFS='|' read -r argument cwd swept <<<"$entry"
  status=0
  (cd "$root/$cwd" && wine "$exe" "$argument" >"$scratch/out" 2>"$scratch/err" </dev/null) ||
    status=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
  [[ $out == "Deleting garbage in: $argument"$'\n'"Items deleted: 1" ]] ||
    fail "typed root '$argument': out: $(od -c <<<"$out" | head -5) err: $err"
  [[ -z $err && $status == 0 ]] || fail "typed root '$argument': status $status, err: $err"
  for name in d. d "e " e emoji-$'\xf0\x9f\x98\x80'; do
    if [[ $name == "$swept" ]]; then
      expect_gone "$root/parent/$name/mine.obj"
      touch "$root/parent/$name/mine.obj"
    else
      expect_kept "$root/parent/$name/mine.obj"
    fi
    expect_kept "$root/parent/$name/keep.cpp"
  done
done

# --- No entry below the root is reached by a full path ---------------------
# Every entry is opened through its directory's handle by its name alone, so
# Wine's file trace names the root's path once and no path below it.
root=$scratch/traced
mkdir -p "$root/sub/deeper"
touch "$root/a.obj" "$root/b.txt" "$root/sub/c.pdb" "$root/sub/deeper/d.tmp" "$root/sub/deeper/e.cpp"
root_windows=$(winepath -w "$root" 2>/dev/null)
(cd "$scratch/cwd" && WINEDEBUG=+file wine "$exe" "$root_windows" >/dev/null 2>"$scratch/trace" </dev/null) || true
expect_gone "$root/a.obj" "$root/sub/c.pdb" "$root/sub/deeper/d.tmp"
# The trace doubles every backslash; look for the root's path followed by
# one more component.
escaped=$(sed 's/\\/\\\\\\\\/g' <<<"$root_windows")
if grep -E -q -- "${escaped}\\\\\\\\[^\"]" "$scratch/trace"; then
  fail "an entry below the root was reached by a full path:"
  grep -E -- "${escaped}\\\\\\\\[^\"]" "$scratch/trace" | head -5 >&2
fi
grep -q -- "$escaped" "$scratch/trace" || fail "the trace never names the root: nothing was checked"

# --- A quoted root that ends in a backslash -----------------------------
# As a batch file's "%~dp0" and a build step's "$(SolutionDir)" give it, and
# as typed: the C runtime would read the last backslash and the quote as a
# quote. The lines go through batch files, which cmd runs as written.
root=$scratch/quoted
mkdir -p "$root/My Project/sub"
cp "$exe" "$root/plenvar.exe"
touch "$root/My Project/sub/a.obj" "$root/My Project/b.pdb" "$root/My Project/keep.cpp"
root_windows=$(winepath -w "$root" 2>/dev/null)
printf '@"%%~dp0plenvar.exe" "%%~dp0My Project\\"\r\n' >"$root/relative.bat"
printf '@"%s\\plenvar.exe" "%s\\My Project\\"\r\n' "$root_windows" "$root_windows" >"$root/typed.bat"
for batch in relative typed; do
  status=0
  (cd "$scratch/cwd" && wine cmd /c "$root_windows\\$batch.bat" >"$scratch/out" 2>"$scratch/err" \
     </dev/null) || status=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
  [[ $out == "Deleting garbage in: $root_windows\\My Project\\"$'\n'"Items deleted: 2" ]] ||
    fail "quoted root ($batch): out: $out err: $err"
  [[ $status == 0 ]] || fail "quoted root ($batch): status $status"
  expect_gone "$root/My Project/sub/a.obj" "$root/My Project/b.pdb"
  expect_kept "$root/My Project/keep.cpp"
  touch "$root/My Project/sub/a.obj" "$root/My Project/b.pdb"
done

# --- The README's batch file, as the README shows it ------------------------
# Beside the solution, it sweeps the folder it lies in ("%~dp0", which ends
# in a backslash), with plenvar found on PATH; what is left is said.
batch=$(awk -v name=batch -f "$(dirname "$0")/../../../testing/readme_example.awk" \
          "$(dirname "$0")/../../../../README.md")
[[ -n $batch ]] || fail "the README has no batch example"
root=$scratch/readme-batch
mkdir -p "$root/solution/Debug" "$root/bin"
cp "$exe" "$root/bin/plenvar.exe"
printf '%s\n' "$batch" | sed 's/$/\r/' >"$root/solution/clean.bat"
bin_windows=$(winepath -w "$root/bin" 2>/dev/null)
solution_windows=$(winepath -w "$root/solution" 2>/dev/null)
for left in none one; do
  touch "$root/solution/Debug/app.obj" "$root/solution/Debug/app.pdb" "$root/solution/main.cpp"
  [[ $left == one ]] && touch "$root/solution/Debug/q:r.obj"  # a name no Windows path holds
  status=0
  (cd "$scratch/cwd" && WINEPATH=$bin_windows wine cmd /c "$solution_windows\\clean.bat" \
     >"$scratch/out" 2>"$scratch/err" </dev/null) || status=$?
  out=$(tr -d '\r' <"$scratch/out")
  err=$(tr -d '\r' <"$scratch/err")
  expected="Deleting garbage in: $solution_windows\\"$'\n'"Items deleted: 2"
  [[ $left == one ]] && expected+=$'\n'"Some files were left; see the lines above."
  [[ $out == "$expected" ]] || fail "README batch ($left left): out: $out err: $err"
  expect_gone "$root/solution/Debug/app.obj" "$root/solution/Debug/app.pdb"
  expect_kept "$root/solution/main.cpp" "$root/solution/clean.bat" "$root/bin/plenvar.exe"
  rm -f "$root/solution/Debug/q:r.obj"
done

# --- Read-only hard links ---------------------------------------------------
# Read-only belongs to the file, not to one of its names: removing the
# garbage names of a file leaves the name that stays read-only. (FAT has no
# hard links.)
if [[ ${PLENVAR_VOLUME_PROFILE:-} != fat ]]; then
  root=$scratch/links
  mkdir -p "$root"
  echo kept >"$root/keep.txt"
  chmod 444 "$root/keep.txt"
  ln "$root/keep.txt" "$root/one.obj"
  ln "$root/keep.txt" "$root/two.pdb"
  touch "$root/alone.pdb"
  chmod 444 "$root/alone.pdb"
  sweep "$root"
  [[ $out == "Deleting garbage in: $shown_root"$'\n'"Items deleted: 3" ]] ||
    fail "hard links: out: $out err: $err"
  [[ $status == 0 ]] || fail "hard links: status $status"
  expect_gone "$root/one.obj" "$root/two.pdb" "$root/alone.pdb"
  [[ $(stat -c %a "$root/keep.txt") == 444 ]] ||
    fail "hard links: keep.txt is now $(stat -c %a "$root/keep.txt")"
fi

# --- Ctrl+C ----------------------------------------------------------------
# Wine hands a SIGINT to the program as Ctrl+C. The sweep stops between
# entries and still says how many it removed; the status is
# STATUS_CONTROL_C_EXIT, of which Linux sees the low byte.
root=$scratch/interrupted
for d in $(seq 40); do
  mkdir -p "$root/d$d"
  (cd "$root/d$d" && touch $(seq -f 'f%g.obj' 1000))
done
root_windows=$(winepath -w "$root" 2>/dev/null)
: >"$scratch/out"
(cd "$scratch/cwd" && exec wine "$exe" "$root_windows" >"$scratch/out" 2>"$scratch/err" </dev/null) &
sweeper=$!
for _ in $(seq 200); do
  grep -q 'Deleting garbage in' "$scratch/out" && break
  sleep 0.05
done
sleep 0.3
pkill -INT -f '\.exe .*\\interrupted$' || fail "Ctrl+C: no sweep to interrupt"
status=0
wait "$sweeper" || status=$?
out=$(tr -d '\r' <"$scratch/out")
left=$(find "$root" -type f | wc -l)
[[ $left -gt 0 ]] || fail "Ctrl+C: the sweep ended before it was interrupted"
[[ $out == "Deleting garbage in: $root_windows"$'\n'"Items deleted: $((40000 - left))" ]] ||
  fail "Ctrl+C: out: $out ($left left)"
[[ $status == $((0xC000013A & 0xFF)) ]] || fail "Ctrl+C: status $status"
rm -rf "$root"

# --- A long line goes out in one write ---------------------------------------
# Another writer to the same log cannot land inside a failure line, however
# long its path.
if command -v strace >/dev/null; then
  root=$scratch/longline
  deep=$root
  for _ in $(seq 10); do deep=$deep/$(printf 'g%.0s' $(seq 200)); done
  mkdir -p "$deep/q:r"
  root_windows=$(winepath -w "$root" 2>/dev/null)
  (cd "$scratch/cwd" && strace -f -qq -e trace=write -o "$scratch/writes" \
     wine "$exe" "$root_windows" >/dev/null 2>"$scratch/err" </dev/null) || true
  line_bytes=$(wc -c <"$scratch/err")
  writes=$(grep -E 'write\([0-9]+, "Error\. Cannot check ' "$scratch/writes" | grep -o '= [0-9]*$' | tr '\n' ' ')
  [[ $line_bytes -gt 2000 && $writes == "= $line_bytes " ]] ||
    fail "long line: $line_bytes bytes, written as: $writes"
else
  fail "long line: strace is needed to see the writes"
fi

if [[ $failures -gt 0 ]]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "all Wine sweep cases passed"
