// The in-process benchmarks: the cost of one check-box change in the program's real window, with
// the log at several lengths, beside the toolkit's floor and the bare system calls. Times come
// from Google Benchmark, all subjects in one process. With --subject, one subject is built in a
// process of its own, which reports the memory it took (a fresh process, so that no earlier
// subject's freed memory is reused) and toggles it with callgrind counting only the toggles: the
// benchmark runner starts valgrind with --instr-atstart=no, so that filling a long log is fast.
//
//   corvane-bench [--log-sizes=N,N,...] [--toggles=N] [benchmark options]
//   corvane-bench --subject=NAME [--log-lines=N] [--toggles=N]
//
// Subjects (subjects.h): corvane, corvane-end, floor, floor-nolog, syscalls.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "subjects.h"

namespace {

// Toggles before the counting starts, so that first-time work (caches, a first allocation of a
// pool) is not counted as the toggle's. Even, so that the counted toggles start with a tick.
constexpr int WARM_UP_TOGGLES = 8;
// Long enough for the frame clock to paint a change at once rather than at its next frame: a
// click on a window that has been idle is answered that way.
constexpr unsigned long IDLE_BETWEEN_TOGGLES_US = 20000;

struct TOptions {
  std::vector<long> LogSizes = {1000, 100000, 1000000};
  long Toggles = 200;
  std::string Subject;
  long LogLines = 1000;
};

std::vector<long> NumberList(std::string_view text) {
  std::vector<long> numbers;
  while (!text.empty()) {
    const auto comma = text.find(',');
    numbers.push_back(std::stol(std::string(text.substr(0, comma))));
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return numbers;
}

// Takes this program's own options out of argv, leaving Google Benchmark's.
TOptions TakeOptions(int& argc, char** argv) {
  TOptions options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto value = [&](std::string_view name) {
      return std::string(argument.substr(name.size()));
    };
    if (argument.starts_with("--log-sizes=")) {
      options.LogSizes = NumberList(value("--log-sizes="));
    } else if (argument.starts_with("--toggles=")) {
      options.Toggles = std::stol(value("--toggles="));
    } else if (argument.starts_with("--subject=")) {
      options.Subject = value("--subject=");
    } else if (argument.starts_with("--log-lines=")) {
      options.LogLines = std::stol(value("--log-lines="));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return options;
}

// The bytes malloc has handed out and not had back, mapped blocks included.
long HeapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long>(heap.uordblks + heap.hblkhd);
}

long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

void Toggles(benchmark::State& state, TSubjectKind kind, long logLines) {
  std::unique_ptr<TSubject> subject = MakeSubject(kind, logLines);
  const bool hasWindow = kind != TSubjectKind::SystemCalls;
  for (int i = 0; i < WARM_UP_TOGGLES; ++i) subject->Toggle();
  for (auto _ : state) {
    if (hasWindow) {
      // Nothing is handled while paused: what a toggle leaves to do is timed with the next one.
      state.PauseTiming();
      g_usleep(IDLE_BETWEEN_TOGGLES_US);
      state.ResumeTiming();
    }
    subject->Toggle();
  }
  state.counters["log_lines"] = static_cast<double>(logLines);
}

void Register(const TOptions& options) {
  const auto add = [&](TSubjectKind kind, long logLines) {
    std::string name = std::string("toggle/") + SubjectName(kind);
    if (kind != TSubjectKind::SystemCalls) name += "/log:" + std::to_string(logLines);
    benchmark::RegisterBenchmark(name.c_str(), Toggles, kind, logLines)
        ->Iterations(options.Toggles)
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  };
  add(TSubjectKind::SystemCalls, 0);
  add(TSubjectKind::FloorWithoutLog, options.LogSizes.front());
  for (long logLines : options.LogSizes) {
    add(TSubjectKind::Corvane, logLines);
    add(TSubjectKind::Floor, logLines);
  }
  add(TSubjectKind::CorvaneCaretAtEnd, options.LogSizes.front());
  if (options.LogSizes.size() > 1) add(TSubjectKind::CorvaneCaretAtEnd, options.LogSizes.back());
}

int RunOne(const TOptions& options) {
  const TSubjectKind kind = SubjectKind(options.Subject);
  const long heapBefore = HeapInUse();
  const long residentBefore = ResidentBytes();
  std::unique_ptr<TSubject> subject = MakeSubject(kind, options.LogLines);
  const long heap = HeapInUse() - heapBefore;
  const long resident = ResidentBytes() - residentBefore;
  for (int i = 0; i < WARM_UP_TOGGLES; ++i) subject->Toggle();
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_TOGGLE_COLLECT;
  for (long i = 0; i < options.Toggles; ++i) subject->Toggle();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_STOP_INSTRUMENTATION;
  // Under valgrind the heap figures are its own allocator's, and meaningless.
  std::printf("subject=%s log_lines=%ld toggles=%ld heap_bytes=%ld resident_bytes=%ld\n",
              SubjectName(kind), options.LogLines, options.Toggles, heap, resident);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const TOptions options = TakeOptions(argc, argv);
    if (!gtk_init_check(&argc, &argv)) {
      std::fprintf(stderr,
                   "corvane-bench: cannot open the X display \"%s\" (bench/run starts one)\n",
                   std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "");
      return 1;
    }
    // A check box animates its change over several frames; one frame per toggle is repeatable.
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    if (!options.Subject.empty()) return RunOne(options);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    Register(options);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "corvane-bench: %s\n", error.what());
    return 1;
  }
}
