# shellcheck shell=sh
# The stages of CI (.ci/run, .ci/inside): each runs in the background with
# its output in a file of its own, and its result goes to the results file
# (tests/lib.sh's record_result), from which .ci/run makes its table.

# Runs COMMAND as the stage NAME in the background, its output in
# $logs/NAME, bounded by $bound if set (as timeout takes it); its exit
# status and time are recorded when it ends.  A signal to the stage ends
# COMMAND too.
# With $slots set, a stage starts only once fewer than that many run.
stage() { # name command...
	local name="$1" start
	shift
	wait_for_slot
	start=$(date +%s)
	(
		rc=0
		# shellcheck disable=SC2086 # the bound is none or four words, split on purpose
		until_done TERM ${bound:+timeout --kill-after=30 "$bound"} "$@" >"${logs:?}/$name" 2>&1 </dev/null || rc=$?
		record_result "$name" "$rc" $(($(date +%s) - start))
		: >"$logs/$name.ended"
	) &
	stages="$stages $!"
	started=$((started + 1))
}
stages=
started=0

# Waits until fewer than $slots stages run (at once if slots is unset).
# A stage that has ended leaves NAME.ended beside its log, which a shell
# can count where it cannot tell a reaped child from a running one.
wait_for_slot() {
	[ -n "${slots:-}" ] || return 0
	while [ $((started - $(find "${logs:?}" -maxdepth 1 -name '*.ended' | wc -l))) -ge "$slots" ]; do
		sleep 1
	done
}

# Ends every stage that still runs.
stop() {
	for pid in $stages; do kill -TERM "$pid" 2>/dev/null || true; done
	wait
}

# The exit status that the stage NAME recorded, or 125 if it recorded none.
status_of() { # name
	awk -v n="$1" '{ s = $1; $1 = $2 = ""; sub(/^  /, "") } $0 == n { rc = s }
		END { print (rc == "" ? 125 : rc) }' "$OSTRELIN_RESULTS/results"
}

# The table of the results, each stage but the one NAMEd: NAME passed or
# failed, and its time (and a failure's exit status).
table() { # name
	awk -v skip="${1:-}" '
		{ rc = $1; seconds = $2; $1 = $2 = ""; sub(/^  /, "") }
		$0 == skip { next }
		rc == 0 { print "  " $0 " passed in " seconds " s"; next }
		{ print "  " $0 " failed in " seconds " s (exit status " rc \
			(rc == 124 ? ", as timeout ends a stage at its bound" : "") ")" }
	' "$OSTRELIN_RESULTS/results"
}
