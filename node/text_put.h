// Building fixed lines in place, without printf: the status line and the service manager's
// status text.
// - Each function writes at `out` (no terminating zero) and returns the position after what it
//   wrote; the caller sizes the buffer for the longest line it builds.
#pragma once

// The characters of `text`, up to its zero.
char *text_put(char *out, const char *text);

// `value` in decimal, at least `min_digits` digits (leading zeros); with `grouped`, a comma
// before every three digits from the right ("12,345").
char *text_put_unsigned(char *out, unsigned long long value, int min_digits, bool grouped);
