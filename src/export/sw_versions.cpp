/*
 * Turns a version into a line of sw-versions and works that line into the file's text.
 * sw_versions_line gets its value from sw_versions_form, and merge_sw_versions copies the old text
 * around the finished line. Callers pass bytes and get lengths; no file is opened here.
 */
#include <stdio.h>
#include <string.h>

#include "export/sw_versions.h"
#include "export/text.h"
#include "export/words.h"

bool
sw_versions_name_ok(const char *name)
{
	const size_t n = strlen(name);
	if (n == 0 || n > sw_versions_name_max)
		return false;
	// Where char is signed, bytes from 0x80 up are negative and fail the first test.
	for (size_t i = 0; i < n; i++)
		if (name[i] <= ' ' || name[i] >= 0x7f)
			return false;
	return true;
}

size_t
sw_versions_form(const char *version, size_t n, char (&out)[sw_versions_form_size])
{
	size_t len = 0;
	// Goes on only while a four-byte escape and its NUL fit, so none is cut: "a b" becomes a\x20b,
	// 6 bytes.
	for (size_t i = 0; i < n && len + 4 < sizeof(out); i++) {
		const auto c = static_cast<unsigned char>(version[i]);
		if (c > ' ' && c < 0x7f && c != '\\')
			out[len++] = static_cast<char>(c);
		else
			len += static_cast<size_t>(snprintf(out + len, 5, "\\x%02x", c));
	}
	return len;
}

size_t
sw_versions_line(const char *name, const char *version, size_t n,
    char (&line)[sw_versions_line_size])
{
	char form[sw_versions_form_size];
	// N - 1 drops the line end and would wrap at N 0. The form may lack a NUL, so its length goes
	// to snprintf.
	const size_t form_len = sw_versions_form(version, n - 1, form);
	return static_cast<size_t>(snprintf(line, sizeof(line), "%s =%.*s\n", name,
	    static_cast<int>(form_len), form));
}

size_t
merge_sw_versions(const char *old, size_t old_len, const char *name, const char *line,
    size_t line_len, char (&text)[export_text_size])
{
	size_t len = 0;
	bool placed = false;
	for (size_t i = 0; i < old_len;) {
		const char *end = static_cast<const char *>(memchr(old + i, '\n', old_len - i));
		const size_t n = end != nullptr ? static_cast<size_t>(end - (old + i)) : old_len - i;
		if (!first_word_is(old + i, n, name)) {
			append(text, &len, old + i, n);
			/* A last line keeps its lack of a line end where nothing follows. */
			if (end != nullptr || line_len > 0)
				append_string(text, &len, "\n");
		} else if (!placed) {
			append(text, &len, line, line_len);
			placed = true;
		}
		// After a last line without a line end this is OLD_LEN + 1, which still ends the loop.
		i += n + 1;
	}
	if (!placed)
		append(text, &len, line, line_len);
	return len;
}
