#include <stdio.h>
#include <string.h>

#include "bootloader_reports.h"
#include "export_text.h"

/*
 * The texts are built in one fixed buffer: a version of 128 bytes and a
 * log of 4096, each byte written as six at the most (\u001b in JSON), and
 * two messages, fit in it with room to spare, so nothing is ever cut.
 */
static void
append(char (&text)[export_text_size], size_t *len, const char *s, size_t n)
{
	if (n > sizeof(text) - *len)
		n = sizeof(text) - *len;
	memcpy(text + *len, s, n);
	*len += n;
}

static void
append_string(char (&text)[export_text_size], size_t *len, const char *s)
{
	append(text, len, s, strlen(s));
}

/*
 * The length of the valid UTF-8 sequence at B[I] (RFC 3629: no overlong
 * forms, surrogates or code points above U+10FFFF), or 0.  A NUL is not
 * text either: it would vanish in any reader.
 */
static size_t
sequence(const unsigned char *b, size_t i, size_t n)
{
	const unsigned char c = b[i];
	if (c >= 0x01 && c <= 0x7f)
		return 1;
	size_t len;
	unsigned char lo = 0x80;
	unsigned char hi = 0xbf;
	if (c >= 0xc2 && c <= 0xdf)
		len = 2;
	else if (c >= 0xe0 && c <= 0xef)
		len = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		len = 4;
	else
		return 0;
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	if (i + len > n || b[i + 1] < lo || b[i + 1] > hi)
		return 0;
	for (size_t k = 2; k < len; k++)
		if (b[i + k] < 0x80 || b[i + k] > 0xbf)
			return 0;
	return len;
}

/*
 * BYTES as the text of a quoted value: a label's (Prometheus escapes only
 * the backslash, the quote and the newline there) or a JSON string's.
 */
static void
append_quoted(char (&text)[export_text_size], size_t *len, const char *bytes,
    size_t n, bool json)
{
	const auto *b = reinterpret_cast<const unsigned char *>(bytes);
	char escape[8];
	for (size_t i = 0; i < n;) {
		const size_t seq = sequence(b, i, n);
		if (seq == 0) {
			/* The mapped text's own backslash is escaped too. */
			(void)snprintf(escape, sizeof(escape), "\\\\x%02x", b[i]);
			append_string(text, len, escape);
			i++;
			continue;
		}
		if (seq > 1) {
			append(text, len, bytes + i, seq);
			i += seq;
			continue;
		}
		const unsigned char c = b[i++];
		if (c == '\\')
			append_string(text, len, "\\\\");
		else if (c == '"')
			append_string(text, len, "\\\"");
		else if (c == '\n')
			append_string(text, len, "\\n");
		else if (json && c == '\t')
			append_string(text, len, "\\t");
		else if (json && c == '\r')
			append_string(text, len, "\\r");
		else if (json && c < 0x20) {
			(void)snprintf(escape, sizeof(escape), "\\u%04x", c);
			append_string(text, len, escape);
		} else
			append(text, len, bytes + i - 1, 1);
	}
}

size_t
make_prometheus_text(char (&text)[export_text_size])
{
	char version[128];
	char message[bootloader_message_size];
	bootloader_failure failure;
	size_t len = 0;

	const size_t n = read_bootloader_version(version, message, &failure);
	if (failure == bootloader_ok) {
		append_string(text, &len,
		    "# HELP ostrelin_bootloader_info The bootloader's version, as ostrelin-info reports it; always 1.\n"
		    "# TYPE ostrelin_bootloader_info gauge\n"
		    "ostrelin_bootloader_info{version=\"");
		/* The label has no line end. */
		append_quoted(text, &len, version, n - 1, false);
		append_string(text, &len, "\"} 1\n");
	}
	append_string(text, &len,
	    "# HELP ostrelin_bootloader_version_success Whether ostrelin-info reported the bootloader's version (1) or not (0).\n"
	    "# TYPE ostrelin_bootloader_version_success gauge\n");
	append_string(text, &len, failure == bootloader_ok ?
		"ostrelin_bootloader_version_success 1\n" :
		"ostrelin_bootloader_version_success 0\n");
	/* Every reason each time, so that every state has the same series. */
	append_string(text, &len,
	    "# HELP ostrelin_bootloader_version_failure Why ostrelin-info did not report the bootloader's version: 1 for the reason it met, 0 for the others.\n"
	    "# TYPE ostrelin_bootloader_version_failure gauge\n");
	append_string(text, &len, failure == bootloader_empty ?
		"ostrelin_bootloader_version_failure{reason=\"empty\"} 1\n" :
		"ostrelin_bootloader_version_failure{reason=\"empty\"} 0\n");
	append_string(text, &len, failure == bootloader_missing ?
		"ostrelin_bootloader_version_failure{reason=\"missing\"} 1\n" :
		"ostrelin_bootloader_version_failure{reason=\"missing\"} 0\n");
	append_string(text, &len, failure == bootloader_unreadable ?
		"ostrelin_bootloader_version_failure{reason=\"unreadable\"} 1\n" :
		"ostrelin_bootloader_version_failure{reason=\"unreadable\"} 0\n");
	return len;
}

/* One report's two keys: its text and a null error, or the reverse. */
static void
append_report(char (&text)[export_text_size], size_t *len, const char *name,
    const char *report, size_t n, const char *message)
{
	char key[32];
	(void)snprintf(key, sizeof(key), "\"%s\": ", name);
	append_string(text, len, key);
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
make_json_text(char (&text)[export_text_size])
{
	char version[128];
	char log[4096 + 1];
	char message[bootloader_message_size];
	bootloader_failure failure;
	size_t len = 0;

	append_string(text, &len, "{");
	const size_t n = read_bootloader_version(version, message, &failure);
	/* The version loses the line end that the tool gives it. */
	append_report(text, &len, "version", n > 0 ? version : nullptr,
	    n > 0 ? n - 1 : 0, message);
	append_string(text, &len, ", ");
	const char *l = read_bootloader_log(log, message, &failure);
	append_report(text, &len, "log", l, l != nullptr ? strlen(l) : 0,
	    message);
	append_string(text, &len, "}\n");
	return len;
}
