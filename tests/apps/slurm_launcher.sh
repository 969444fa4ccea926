#!/usr/bin/env bash
# scripts/tarvane-slurm against stand-ins for sbatch, scancel, sinfo and tarvane_slabs that record
# the arguments they get: what each job is submitted with (its memory, CPUs, dependency, and the
# paths as arguments of the job script, never in its text), the job script run as Slurm runs it,
# the resume command it prints, and the jobs it cancels when sbatch refuses a later step. Needs no
# cluster; tests/apps/slurm_cluster.sh runs the launcher on a real one.
#
#   tests/apps/slurm_launcher.sh <sourceDirectory>
set -euo pipefail

launcher=$(realpath "$1")/scripts/tarvane-slurm
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvane_launcher.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Names a shell would run or split: nothing may come of them but the paths themselves.
hostile='d$(touch PWNED1)x '\''q" s;`touch PWNED2`;$HOME'
mkdir -p "$work/stubs" "$work/calls" "$work/data $hostile" "$work/bin $hostile"
params="$work/data $hostile/parameters.xml"
program="$work/bin $hostile/tarvane_slabs"
touch "$params"
export STUB_CALLS="$work/calls"

# sbatch: records its arguments (NUL-separated) and the job script it was given, prints the next
# id as --parsable does, and refuses when an argument equals $STUB_REFUSE.
cat > "$work/stubs/sbatch" << 'EOF'
#!/bin/bash
n=$(ls "$STUB_CALLS" | grep -c '^sbatch\.' || true)
for argument in "$@"; do
  [ "$argument" != "${STUB_REFUSE:-}" ] || { echo "sbatch: error: the stand-in refuses $argument" >&2; exit 1; }
  [ -f "$argument" ] && [ ! -e "$STUB_CALLS/script.$n" ] && cp "$argument" "$STUB_CALLS/script.$n"
done
printf '%s\0' "$@" > "$STUB_CALLS/sbatch.$n"
echo "$((101 + n));testcluster"
EOF
cat > "$work/stubs/scancel" << 'EOF'
#!/bin/bash
echo "$*" >> "$STUB_CALLS/scancel"
EOF
# Nodes of the default partition (marked *) with 16 and 8 CPUs, of partition "small" with 6 and 4.
cat > "$work/stubs/sinfo" << 'EOF'
#!/bin/bash
case " $* " in
  *" -p small "*) printf '6\n4\n' ;;
  *) printf '16 main*\n8 main*\n2 small\n' ;;
esac
EOF
# tarvane_slabs: 3 views and 5 slabs and the plan's memory of each job (100.5 MiB, 1.5 GiB,
# 512 KiB), of a series of $STUB_PAIRS pairs when set, and every other call recorded.
cat > "$program" << 'EOF'
#!/bin/bash
case "$2" in
  --plan) [ -z "${STUB_PAIRS:-}" ] || echo "pairs $STUB_PAIRS"
          printf 'views 3\nslabs 5\nmemory --weights 105381888\nmemory --slabs 1610612736\nmemory --assemble 524288\n'
          exit 0 ;;
esac
printf '%s\0' "$@" > "$STUB_CALLS/program"
EOF
chmod +x "$work/stubs/"* "$program"

# The arguments of sbatch call $1 of the last run, one per line of the array "submitted".
submitted=()
readCall() { mapfile -d '' submitted < "$work/calls/sbatch.$1"; }
has() { local a; for a in "${submitted[@]}"; do [ "$a" = "$1" ] && return 0; done; return 1; }
lacks() { ! has "$1"; }

# Runs the launcher with the options given (after --slabs 3, unless slabOption says otherwise);
# its status, standard output and error in $status, $out and $err.
launch() {
  rm -f "$work"/calls/*
  status=0
  out=$(cd "$work" && PATH="$work/stubs:$PATH" TARVANE_SLABS="$program" STUB_REFUSE="${refuse:-}" \
          "$launcher" "$params" ${slabOption---slabs 3} "$@" 2> "$work/err") || status=$?
  err=$(cat "$work/err")
}

# The job script of sbatch call $1 run as Slurm runs array task $2; the program's arguments in
# "ran".
runTask() {
  readCall "$1"
  local n=${#submitted[@]} k
  for ((k = n - 1; k >= 0; k--)); do [[ "${submitted[k]}" != */tarvane-slurm.* ]] || break; done
  rm -f "$work/calls/program"
  SLURM_ARRAY_TASK_ID=$2 bash "$work/calls/script.$1" "${submitted[@]:k + 1}" || fail "job script $1 task $2 failed"
  mapfile -d '' ran < "$work/calls/program"
}

# Cases: name | sbatch options given | argument sbatch refuses | expected status | checks.
refuse="" launch --time=10
[ "$status" = 0 ] && [ "$out" = $'101\n102\n103' ] || fail "defaults: status $status, printed $out $err"
steps=("weights" "slabs" "assemble")
memory=("--mem=101M" "--mem=1536M" "--mem=1M")
for k in 0 1 2; do
  readCall "$k"
  n=${#submitted[@]}
  tail=("${submitted[@]:n - (k == 1 ? 5 : 3)}")
  [ "${tail[0]}" = "${steps[k]}" ] && [ "${tail[1]}" = "$program" ] && [ "${tail[2]}" = "$params" ] ||
    fail "the ${steps[k]} job's script arguments are not the step and the paths: ${tail[*]}"
  has "${memory[k]}" && has --kill-on-invalid-dep=yes && has --cpus-per-task=8 && has --time=10 ||
    fail "the ${steps[k]} job lacks its memory, the cancellation of dependents, a node's CPUs or --time: ${submitted[*]}"
  ! grep -q 'PWNED\|tarvane_launcher' "$work/calls/script.$k" ||
    fail "the job script holds a path: $(cat "$work/calls/script.$k")"
done
readCall 1
[ "${submitted[*]: -2}" = "5 3" ] && has --dependency=afterok:101 && has --array=0-2 || fail "the slab jobs: ${submitted[*]}"
readCall 2
has --dependency=afterok:102 || fail "the assembly waits for no slab jobs: ${submitted[*]}"
[ -z "$(find "$work" -name 'PWNED*')" ] || fail "a command in a folder name ran"

# The job script as Slurm runs it: task 1 of the slab array of 3 over 5 slabs does slabs 1 and 2.
readCall 1
n=${#submitted[@]}
SLURM_ARRAY_TASK_ID=1 bash "$work/calls/script.1" "${submitted[@]:n - 5}" || fail "the slab job script failed"
mapfile -d '' ran < "$work/calls/program"
[ "${ran[*]}" = "$params --slabs 1-2" ] && [ "${ran[0]}" = "$params" ] || fail "the slab job ran the program with: ${ran[*]}"

# The resume command it prints, pasted into a shell, submits the same jobs.
resume=$(grep -A1 "to resume" <<< "$err" | tail -n 1)
readCall 0
first=("${submitted[@]}")
rm -f "$work"/calls/*
(cd "$work" && PATH="$work/stubs:$PATH" bash -c "$resume" > /dev/null 2>&1) || fail "the resume command failed: $resume"
readCall 0
[ "${#first[@]}" = "${#submitted[@]}" ] || fail "the resume command submits other jobs: $resume"
for k in "${!first[@]}"; do
  [[ "${first[k]}" == */tarvane-slurm.* ]] || [ "${first[k]}" = "${submitted[k]}" ] ||
    fail "the resume command gives sbatch ${submitted[k]} for ${first[k]}"
done

# CPUs: the smallest node of the partition named; none added when the options ask for some.
for given in "-p small|--cpus-per-task=4" "--partition=small|--cpus-per-task=4" "-c 3|-c" "--cpus-per-task=2|--cpus-per-task=2"; do
  IFS='|' read -r options expected <<< "$given"
  refuse="" launch $options
  readCall 0
  has "$expected" && [ "$(printf '%s\n' "${submitted[@]}" | grep -c -- '^--cpus-per-task\|^-c')" = 1 ] ||
    fail "with $options the jobs ask for CPUs as: ${submitted[*]}"
done

# A step sbatch refuses: the jobs submitted before it are cancelled, and the run stops with status 1.
for refused in "--job-name=tarvane-weights|weights|" "--job-name=tarvane-slabs|slab|101" \
               "--job-name=tarvane-assemble|assembly|101 102"; do
  IFS='|' read -r refuse step cancelled <<< "$refused"
  launch
  [ "$status" = 1 ] && [ -z "$out" ] || fail "a refused $step step: status $status, printed $out"
  if [ -n "$cancelled" ]; then
    [ "$(cat "$work/calls/scancel")" = "$cancelled" ] &&
      grep -qx "tarvane-slurm: sbatch did not take the $step jobs; cancelled the jobs submitted before them: $cancelled" <<< "$err" ||
      fail "a refused $step step cancelled $(cat "$work/calls/scancel" 2> /dev/null) and said: $err"
  else
    [ ! -e "$work/calls/scancel" ] && grep -qx "tarvane-slurm: sbatch did not take the $step jobs; nothing submitted" <<< "$err" ||
      fail "a refused first step said: $err"
  fi
done
refuse=""

# A series of 2 pairs: with --slabs 3, arrays over every pair's views, slab runs and assembly, then
# the end of the series; array task k works for pair k / (tasks per pair).
export STUB_PAIRS=2
launch
[ "$status" = 0 ] && [ "$out" = $'101\n102\n103\n104' ] || fail "a series: status $status, printed $out $err"
readCall 0; has --array=0-5 && [ "${submitted[*]: -4}" = "series-weights $program $params 3" ] || fail "series weights: ${submitted[*]}"
readCall 1; has --array=0-5 && has --dependency=afterok:101 && [ "${submitted[*]: -3}" = "3 5 3" ] || fail "series slabs: ${submitted[*]}"
readCall 2; has --array=0-1 && has --dependency=afterok:102 && has --mem=1M || fail "series assembly: ${submitted[*]}"
readCall 3; has --dependency=afterok:103 && [ "${submitted[*]: -3}" = "whole $program $params" ] && lacks --array=0-1 ||
  fail "the end of the series: ${submitted[*]}"
runTask 0 5
[ "${ran[*]}" = "$params --pair 1 --weights --view 2" ] || fail "weights task 5 of a series ran: ${ran[*]}"
runTask 1 4
[ "${ran[*]}" = "$params --pair 1 --slabs 1-2" ] || fail "slab task 4 of a series ran: ${ran[*]}"
runTask 2 1
[ "${ran[*]}" = "$params --pair 1 --assemble" ] || fail "assembly task 1 of a series ran: ${ran[*]}"
runTask 3 0
[ "${ran[*]}" = "$params" ] || fail "the end of the series ran: ${ran[*]}"

# Without --slabs: a task per pair with the most memory of the steps, then the end of the series.
slabOption="" launch
[ "$status" = 0 ] && [ "$out" = $'101\n102' ] || fail "a series without --slabs: status $status, printed $out $err"
readCall 0; has --array=0-1 && has --mem=1536M && has --job-name=tarvane-pairs || fail "the pair jobs: ${submitted[*]}"
readCall 1; has --dependency=afterok:101 || fail "the end of the series waits for no pair: ${submitted[*]}"
runTask 0 1
[ "${ran[*]}" = "$params --pair 1" ] || fail "pair task 1 ran: ${ran[*]}"
grep -q "to resume" <<< "$err" || fail "a series does not say how to resume: $err"
unset STUB_PAIRS
slabOption="" launch
[ "$status" = 2 ] && grep -q "^usage: tarvane-slurm" <<< "$err" || fail "one volume without --slabs: status $status, said $err"

echo "PASSED: jobs submitted with the paths as arguments, a node's CPUs and their memory; resume and cancellation; series"
