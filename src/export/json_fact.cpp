/*
 * Builds the fact by appending to one buffer in order: json_text writes the braces, and
 * append_report turns each report into a pair of keys of which exactly one is null.
 */
#include <stdio.h>
#include <string.h>

#include "export/json_fact.h"
#include "export/text.h"

/* One report's two keys: its text and a null error, or the reverse. */
static void
append_report(char (&text)[export_text_size], size_t *len, const char *name,
    const char *report, size_t n, const char *message)
{
	// The longest piece here, the null version_error, takes 24 bytes and a NUL; a name over 14
	// bytes would be cut and break the JSON.
	char key[32];
	(void)snprintf(key, sizeof(key), "\"%s\": ", name);
	append_string(text, len, key);
	// An empty log is still a report: it gives "" and a null error.
	if (report != nullptr) {
		append_string(text, len, "\"");
		append_quoted(text, len, report, n, true);
		(void)snprintf(key, sizeof(key), "\", \"%s_error\": null", name);
		append_string(text, len, key);
		return;
	}
	(void)snprintf(key, sizeof(key), "null, \"%s_error\": \"", name);
	append_string(text, len, key);
	append_quoted(text, len, message, strlen(message), true);
	append_string(text, len, "\"");
}

size_t
json_text(char (&text)[export_text_size], const char *version, size_t n,
    const char *version_message, const char *log, const char *log_message)
{
	size_t len = 0;
	append_string(text, &len, "{");
	/* The version loses the line end that the tool gives it. */
	append_report(text, &len, "version", n > 0 ? version : nullptr, n > 0 ? n - 1 : 0,
	    version_message);
	append_string(text, &len, ", ");
	append_report(text, &len, "log", log, log != nullptr ? strlen(log) : 0, log_message);
	append_string(text, &len, "}\n");
	return len;
}
