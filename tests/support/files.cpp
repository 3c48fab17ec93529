// Whole-file and whole-pipe reads.
#include "support/files.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string ReadUntilClosed(int fileDesc) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fileDesc, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}
