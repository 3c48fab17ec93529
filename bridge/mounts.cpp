// Reading the kernel's list of mounts.
#include "mounts.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// mountinfo writes space, tab, newline and backslash as \ and three octal digits.
std::string Unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

}  // namespace

std::vector<TMount> ParseMounts(const std::string& mountInfo) {
  std::istringstream lines(mountInfo);
  std::vector<TMount> mounts;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    TMount mount;
    std::string root;
    std::string options;
    fields >> mount.Id >> mount.Parent >> mount.Device >> root >> mount.Point >> options;
    for (std::string optional; fields >> optional && optional != "-";) {
    }
    fields >> mount.Type >> mount.Source;
    if (!fields) continue;
    mount.Point = Unescape(mount.Point);
    mount.Source = Unescape(mount.Source);
    mounts.push_back(mount);
  }
  return mounts;
}

std::vector<TMount> ReadMounts(const std::string& path) {
  std::ifstream file(path);
  return ParseMounts(std::string(std::istreambuf_iterator<char>(file), {}));
}

const TMount* TopAt(const std::vector<TMount>& mounts, const std::string& point) {
  const TMount* top = nullptr;
  for (const TMount& mount : mounts) {
    if (mount.Point != point) continue;
    bool covered = false;
    for (const TMount& other : mounts) {
      covered = covered || (other.Point == point && other.Parent == mount.Id);
    }
    if (!covered) top = &mount;
  }
  return top;
}
