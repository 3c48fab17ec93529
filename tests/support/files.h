// Reading files and pipes whole, for the tests and their helpers.
#pragma once

#include <string>

// The bytes of the file at path; "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// What fileDesc delivers until its writers have closed it (or it fails), however it is split.
std::string ReadUntilClosed(int fileDesc);
