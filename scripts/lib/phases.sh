# Phase marks of a run, for the table `.ci/run` prints at its end. Sourced by the scripts.
# `vek_phase NAME` marks the start of NAME, which also ends the phase before it; the marks go to
# the file named by VEK_PHASE_LOG and nowhere when it is unset (a script run on its own).
vek_phase() {
  [[ -n ${VEK_PHASE_LOG:-} ]] || return 0
  printf '%s\t%s\n' "$(date +%s)" "$1" >>"$VEK_PHASE_LOG"
}

# Prints the wall time of every phase in VEK_PHASE_LOG, ending the last one now.
vek_phase_table() {
  [[ -s ${VEK_PHASE_LOG:-} ]] || return 0
  local end
  end=$(date +%s)
  awk -F'\t' -v end="$end" '
    { t[NR] = $1; name[NR] = $2 }
    END {
      printf "\n%-28s %9s\n", "phase", "wall time"
      for (i = 1; i <= NR; i++) {
        d = (i < NR ? t[i + 1] : end) - t[i]
        printf "%-28s %5d:%02d\n", name[i], d / 60, d % 60
      }
      d = end - t[1]
      printf "%-28s %5d:%02d\n", "total", d / 60, d % 60
    }' "$VEK_PHASE_LOG"
}
