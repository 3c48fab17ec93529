// The lines behind the sysfs files: what the files ask of a chip, whichever chip serves it. Every
// line is addressed by its offset on the chip; the files' numbering is the front's business.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

// The edges of a line's electrical level that its interrupt fires on.
enum class TEdge { None, Rising, Falling, Both };

// A line as the chip shows it to the readouts.
struct TLineState {
  bool Held = false;  // by another consumer
  bool IsOut = false;
  int Level = 0;
};

class TLineBackend {
 public:
  virtual ~TLineBackend() = default;

  virtual std::string Label() const = 0;
  virtual int Count() const = 0;

  // Each returns 0 (or the asked-for answer) or minus the errno.
  // Requests the line as it is, direction and level unchanged, in consumer's name: EBUSY while
  // another consumer holds it.
  virtual int Request(int offset, const std::string& consumer) = 0;
  // Ends this side's request. What the line is then is the chip's driver's: the Raspberry Pi's
  // makes it an input at its pull, or keeps an output at its level where the kernel is told to
  // (pinctrl_bcm2835.persist_gpio_outputs=1, since 6.12).
  virtual void Release(int offset) = 0;
  virtual int SetInput(int offset) = 0;
  virtual int SetOutput(int offset, int level) = 0;
  virtual int SetValue(int offset, int level) = 0;
  // The line's electrical level, 0 or 1.
  virtual int GetValue(int offset) = 0;
  // 1 for an output, 0 for an input.
  virtual int IsOutput(int offset) = 0;

  // A chip that does not say otherwise has no interrupts.
  // Watches a requested line for edges (None stops), which an input reports and an output does
  // not; 0, or minus the errno: ENXIO for a line without an interrupt.
  virtual int SetEdge(int /*offset*/, TEdge /*edge*/) { return -ENXIO; }
  // 1 when a requested line has an interrupt, 0 when it has none, or minus the errno. The
  // character device can tell only on an input: an output is taken to have one.
  virtual int HasInterrupt(int /*offset*/) { return 0; }
  // A descriptor that becomes readable when edges wait to be taken, or -1 for a chip that never
  // reports any.
  virtual int EdgeFileDesc() const { return -1; }
  // The offsets of the lines that saw an edge since the last call, one entry per edge. Never
  // blocks.
  virtual std::vector<int> TakeEdges() { return {}; }

  // The chip's device in the kernel's sysfs (the folder /sys/dev/char/MAJOR:MINOR of its
  // character device leads to, below /sys/devices), which the line folders' device links point
  // to; empty for a chip that has none, such as the simulated one. Asked only when a link is.
  virtual std::string SysfsDevice() const { return {}; }

  // For the readouts: every line that is held, requested, or was requested, by offset. The
  // simulated chip keeps them all; a real chip shows none, as it reads a line only while it has
  // requested it.
  virtual std::map<int, TLineState> States() const = 0;
};
