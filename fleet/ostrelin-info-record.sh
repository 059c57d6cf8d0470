# shellcheck shell=sh disable=SC2154 # record is the script's that takes these
# The record's safe replacement, which the build writes into each script
# that writes the record (RAUC's hook, Mender's module), so that each runs
# on its own.  A script that takes these sets record, defines fail
# (message, exit 1) and removes $new, if set, when it ends.

# Fails unless PATH (a KIND) is root's and writable by root alone; with
# SHARED (a folder on the way), a link of root's passes, as does a folder
# that others may write to where it is sticky, since then nobody else may
# move root's names in it.
roots_alone() {
	# shellcheck disable=SC2046 # ls's fields, split on purpose
	set -- "$1" "$2" "${3:-}" $(ls -ldn -- "$1" 2>/dev/null)
	[ $# -ge 7 ] || fail "cannot look at $1"
	[ "$6" = 0 ] || fail "refusing $2 $1, which is not root's"
	case $3:$4 in
	shared:l* | shared:d????????t* | shared:d????????T*) ;;
	*:?????w* | *:????????w*) fail "refusing $2 $1, which others may write to" ;;
	*:*+) fail "refusing $2 $1, whose ACL may let others write to it" ;;
	esac
}

# Fails unless the record can be replaced safely: its folder a folder of
# root's that only root may write to, in folders of root's; the record, if
# there, a regular file of root's with no other name.
record_is_safe() {
	folder=${record%/*}
	if [ ! -d "$folder" ] || [ -L "$folder" ]; then
		fail "refusing the record's folder $folder, which is no folder"
	fi
	# The folders on the way as named and, past any link, as they are.
	real=$(cd -P -- "$folder" && pwd -P) || fail "cannot enter the record's folder $folder"
	for path in "$folder" "$real"; do
		above=
		rest=${path#/}
		while [ "${rest#*/}" != "$rest" ]; do
			above=$above/${rest%%/*}
			rest=${rest#*/}
			roots_alone "$above" folder shared
		done
	done
	roots_alone "$folder" "the record's folder"
	[ -e "$record" ] || [ -L "$record" ] || return 0
	if [ ! -f "$record" ] || [ -L "$record" ]; then
		fail "refusing the record $record, which is no regular file"
	fi
	roots_alone "$record" "the record"
	# shellcheck disable=SC2046 # ls's fields, split on purpose
	set -- $(ls -ldn -- "$record")
	[ "$2" = 1 ] || fail "refusing the record $record, which has another name"
}

# Makes $new, the record's next text, beside it with O_EXCL, so that
# nothing planted there is written through; once the record is safe.
record_begin() {
	record_is_safe
	new=$(mktemp "$record.XXXXXX") || fail "cannot make a new record beside $record"
}

# Puts $new, written, in the record's place, each step made durable.
record_commit() {
	{ sync "$new" && chmod 644 "$new" && mv -f "$new" "$record"; } ||
		fail "cannot write the record $record"
	new=
	sync "${record%/*}" || fail "cannot flush the record's folder ${record%/*}"
}
