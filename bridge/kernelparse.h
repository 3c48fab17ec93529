// How the kernel reads the text written to a sysfs attribute: numbers as kstrtol(buf, 0) reads
// them, words as sysfs_streq() compares them. Both see the written bytes as a C string, so a NUL
// byte ends the text early, and both accept one trailing line break.
#pragma once

// 0 with the number in value, or EINVAL / ERANGE as the kernel returns them. Base 0: "0x11" is
// hexadecimal, "021" octal, and a leading '+' or '-' is allowed.
int ParseKernelLong(const char* text, long& value);

// Whether text equals word, allowing one line break at the end of text.
bool SysfsStreq(const char* text, const char* word);
