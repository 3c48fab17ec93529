// Bytes shown as text, so that a stray line break, terminator or quote cannot hide in a message.
#pragma once

#include <string>
#include <string_view>

// Quoted, with \n, \t, \\, \" and \xHH escapes for everything else outside printable ASCII.
std::string QuoteBytes(std::string_view bytes);
