// The bridge's messages on standard error: one place writes the program's name before each.
#pragma once

// Writes "corvane-bridge: ", the text format and its arguments make (as printf does), and a
// newline, in one piece.
void PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
