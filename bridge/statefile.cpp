// Writing the level readout.
#include "statefile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "messages.h"

namespace {

// Writes text beside path and renames it over path: 0, or the errno of the step that failed. The
// copy is a new file of a name no one can guess (mkostemp: O_EXCL, mode 0600), so nothing put in
// its place beforehand is written through; the rename replaces a symbolic link at path itself.
int ReplaceFile(const std::string& path, const std::string& text) {
  // The scratch file shares path's directory, so the rename stays within one filesystem. mkostemp
  // fills in the X's in place, which gives rename and unlink the real name.
  std::string scratch = path + ".XXXXXX";
  const int fileDesc = mkostemp(scratch.data(), O_CLOEXEC);
  if (fileDesc < 0) return errno;
  int error = 0;
  // write may take only part of the text, so done marks where the next call resumes. EINTR changes
  // neither done nor error, and the loop simply tries again.
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t written = write(fileDesc, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      error = written == 0 ? EIO : errno;
    }
  }
  // The descriptor is closed even after a failed write, but the first error is the one kept.
  if (close(fileDesc) != 0 && error == 0) error = errno;
  if (error == 0 && rename(scratch.c_str(), path.c_str()) != 0) error = errno;
  // Whichever step failed, path still holds its former content.
  if (error != 0) unlink(scratch.c_str());
  return error;
}

std::string MaskText(unsigned long long mask) {
  char text[32];
  // Eight digits are a minimum: bit 17 alone gives 0x00020000, bit 40 alone 0x10000000000.
  std::snprintf(text, sizeof text, "0x%08llx\n", mask);
  return text;
}

}  // namespace

TMasks Masks(const TSysfsTree& tree) {
  TMasks masks;
  for (const auto& [number, line] : tree.Lines()) {
    const int offset = number - tree.Base();
    // Shifting a 64-bit value by 64 or more is undefined, so this check must precede the shift.
    if (offset >= 64) continue;
    const unsigned long long bit = 1ull << offset;
    if (line.Exported || line.Held) masks.Requested |= bit;
    if (line.IsOut) masks.Outputs |= bit;
    if (line.Level != 0) masks.Levels |= bit;
  }
  return masks;
}

std::string StateText(const TSysfsTree& tree) {
  std::string text = "chip base=" + std::to_string(tree.Base()) +
                     " ngpio=" + std::to_string(tree.Count()) + " label=" + tree.Label() + "\n";
  // Lines() is a map keyed by number, which gives the ascending order; without a chip at the base
  // it is empty.
  for (const auto& [number, line] : tree.Lines()) {
    text += "gpio" + std::to_string(number);
    text += line.Exported ? " exported=1" : " exported=0";
    text += line.Held ? " held=1" : " held=0";
    text += line.IsOut ? " direction=out" : " direction=in";
    text += line.Level != 0 ? " level=1" : " level=0";
    text += line.ActiveLow ? " active_low=1\n" : " active_low=0\n";
  }
  return text;
}

TStateFile::TStateFile(std::string path, std::string maskDir)
    : fPath(std::move(path)), fMaskDir(std::move(maskDir)) {}

void TStateFile::Write(const TSysfsTree& tree) {
  std::string failed;
  int error = 0;
  // Once one file fails, the remaining calls do nothing, so failed and error describe the first
  // failure. Files replaced before it keep their new content.
  const auto replace = [&](const std::string& path, const std::string& text) {
    if (error == 0 && (error = ReplaceFile(path, text)) != 0) failed = path;
  };
  if (!fPath.empty()) replace(fPath, StateText(tree));
  if (!fMaskDir.empty()) {
    const TMasks masks = Masks(tree);
    replace(fMaskDir + "/requested", MaskText(masks.Requested));
    replace(fMaskDir + "/outputs", MaskText(masks.Outputs));
    replace(fMaskDir + "/levels", MaskText(masks.Levels));
  }
  if (error == 0) {
    fWritten = true;
    return;
  }
  const std::string message = "cannot write " + failed + ": " + std::strerror(error);
  // Until one call has succeeded in full, each failure throws.
  if (!fWritten) throw std::runtime_error(message);
  // fFailed is never cleared, even by a later success.
  if (!fFailed) PrintMessage("%s", message.c_str());
  fFailed = true;
}
