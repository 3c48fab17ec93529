// Times the program's tick (the value file's open, write and close) or its export, direction and
// unexport cycle on two sysfs GPIO folders, and prints one line per pair or per round:
//
//   tick [--cycle] --pairs N --warmup N A=GPIO_DIR:NUMBER B=GPIO_DIR:NUMBER
//   tick [--cycle] --rounds N --block N --warmup N A=GPIO_DIR:NUMBER B=GPIO_DIR:NUMBER
//
//   measure=tick order=pairs pair=1 position=1 A_us=81.3 B_us=2050.1
//   measure=tick order=blocks round=1 position=2 A_us=80.9 B_us=1312.4
//
// With --pairs the two alternate operation by operation, the order within a pair alternating
// (A B, B A, ...); with --rounds each round is a block of --block operations of one, then as
// many of the other, the order alternating from round to round, and a round's line gives each
// block's median. Interleaved, an operation pays for what the other left behind (the bridge's
// close does not wait for its release); in blocks, only the first of a block does, and the median
// leaves it out. position is where A ran in its pair or round (1: first, 2: second). --warmup
// pairs or rounds run first and are not printed.
//
// A tick writes "1" and "0" in turn, as ticking and clearing the box do; in pairs both ticks of a
// pair write the same level. Ticks in pairs need two lines, both exported for the whole run (A's
// NUMBER on A's folder, B's on B's); in blocks both may name the same line, which each side
// exports before its block and unexports after it, outside the times. A cycle is the three writes
// the program makes to take a line and give it back (NUMBER to export, "out" to gpioN/direction,
// NUMBER to unexport), so both sides may name the same line in either order. Each write is an
// open, a write and a close. Exits 1, naming the call, when one fails.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct subject {
  const char* name;
  char* dir;     // the sysfs GPIO folder: export, unexport, gpioN
  char* number;  // the line's number there
  char value[PATH_MAX];
};

static double now_us(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

static void fail(const char* call, const char* path) {
  fprintf(stderr, "tick: %s %s: %s\n", call, path, strerror(errno));
  exit(1);
}

// One write as the program makes it: open, write, close.
static void write_file(const char* path, const char* text) {
  const size_t length = strlen(text);
  const int file_desc = open(path, O_WRONLY | O_LARGEFILE);
  if (file_desc < 0) fail("open", path);
  if (write(file_desc, text, length) != (ssize_t)length) fail("write", path);
  if (close(file_desc) != 0) fail("close", path);
}

// DIR/gpioNUMBER/NAME (NAME may be empty) into path, which has PATH_MAX bytes.
static void line_path(char* path, const struct subject* subject, const char* name) {
  const int length = snprintf(path, PATH_MAX, "%s/gpio%s%s%s", subject->dir, subject->number,
                              name[0] != '\0' ? "/" : "", name);
  if (length < 0 || length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    fail("path", subject->dir);
  }
}

static void write_in(const struct subject* subject, const char* file, const char* text) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", subject->dir, file) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    fail("path", subject->dir);
  }
  write_file(path, text);
}

// Exports the line, makes it an output and finds its value file by its real path: the kernel's
// gpioN is a link into its devices' folder, which no tick then walks (the bridge's is a folder).
static void take(struct subject* subject) {
  char path[PATH_MAX], real[PATH_MAX];
  write_in(subject, "export", subject->number);
  line_path(path, subject, "direction");
  write_file(path, "out");
  line_path(path, subject, "");
  if (realpath(path, real) == NULL || strlen(real) + sizeof "/value" > sizeof subject->value)
    fail("realpath", path);
  strcat(strcpy(subject->value, real), "/value");
}

static void give_back(const struct subject* subject) {
  write_in(subject, "unexport", subject->number);
}

static double tick(const struct subject* subject, long count) {
  const char level[2] = {(count & 1) != 0 ? '1' : '0', '\0'};
  const double start = now_us();
  write_file(subject->value, level);
  return now_us() - start;
}

static double cycle(const struct subject* subject, long count) {
  (void)count;
  char direction[PATH_MAX];
  line_path(direction, subject, "direction");
  const double start = now_us();
  write_in(subject, "export", subject->number);
  write_file(direction, "out");
  write_in(subject, "unexport", subject->number);
  return now_us() - start;
}

static struct subject parse_subject(const char* argument) {
  const char* equals = strchr(argument, '=');
  const char* colon = equals != NULL ? strrchr(equals, ':') : NULL;
  if (equals == NULL || equals == argument || colon == NULL || colon == equals + 1 ||
      colon[1] == '\0') {
    fprintf(stderr, "tick: expected NAME=GPIO_DIR:NUMBER, got '%s'\n", argument);
    exit(2);
  }
  struct subject subject = {strndup(argument, (size_t)(equals - argument)),
                            strndup(equals + 1, (size_t)(colon - equals - 1)),
                            strdup(colon + 1),
                            {0}};
  return subject;
}

static int by_value(const void* left, const void* right) {
  const double a = *(const double*)left, b = *(const double*)right;
  return (a > b) - (a < b);
}

static double median(double* values, long count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  return count % 2 != 0 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

typedef double (*operation)(const struct subject*, long);

// One block: the subject's line taken for it (ticks) and its operations' median.
static double block(struct subject* subject, operation run, long size, double* times) {
  const int ticks = run == tick;
  if (ticks) take(subject);
  for (long count = 0; count < size; ++count) times[count] = run(subject, count);
  if (ticks) give_back(subject);
  return median(times, size);
}

int main(int argc, char** argv) {
  long pairs = -1, rounds = -1, size = -1, warmup = -1;
  operation run = tick;
  int first = 1;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (strcmp(argv[first], "--cycle") == 0) {
      run = cycle;
      continue;
    }
    long* target = strcmp(argv[first], "--pairs") == 0    ? &pairs
                   : strcmp(argv[first], "--rounds") == 0 ? &rounds
                   : strcmp(argv[first], "--block") == 0  ? &size
                   : strcmp(argv[first], "--warmup") == 0 ? &warmup
                                                          : NULL;
    if (target == NULL || first + 1 >= argc) break;
    *target = strtol(argv[++first], NULL, 10);
  }
  const int in_blocks = rounds >= 1 && size >= 1 && pairs < 0;
  if (!(in_blocks || (pairs >= 1 && rounds < 0 && size < 0)) || warmup < 0 || argc - first != 2) {
    fprintf(stderr,
            "usage: tick [--cycle] (--pairs N | --rounds N --block N) --warmup N "
            "A=GPIO_DIR:NUMBER B=GPIO_DIR:NUMBER\n");
    return 2;
  }
  struct subject a = parse_subject(argv[first]);
  struct subject b = parse_subject(argv[first + 1]);
  const char* measure = run == tick ? "tick" : "cycle";
  if (in_blocks) {
    double* times = calloc((size_t)size, sizeof *times);
    if (times == NULL) fail("calloc", "");
    for (long round = 1 - warmup; round <= rounds; ++round) {
      const int a_first = (round & 1) != 0;
      double a_us, b_us;
      if (a_first) {
        a_us = block(&a, run, size, times);
        b_us = block(&b, run, size, times);
      } else {
        b_us = block(&b, run, size, times);
        a_us = block(&a, run, size, times);
      }
      if (round >= 1)
        printf("measure=%s order=blocks round=%ld position=%d %s_us=%.1f %s_us=%.1f\n", measure,
               round, a_first ? 1 : 2, a.name, a_us, b.name, b_us);
    }
    free(times);
  } else {
    if (run == tick) {
      take(&a);
      take(&b);
    }
    for (long pair = 1 - warmup; pair <= pairs; ++pair) {
      const int a_first = (pair & 1) != 0;
      double a_us, b_us;
      if (a_first) {
        a_us = run(&a, pair);
        b_us = run(&b, pair);
      } else {
        b_us = run(&b, pair);
        a_us = run(&a, pair);
      }
      if (pair >= 1)
        printf("measure=%s order=pairs pair=%ld position=%d %s_us=%.1f %s_us=%.1f\n", measure, pair,
               a_first ? 1 : 2, a.name, a_us, b.name, b_us);
    }
    if (run == tick) {
      give_back(&a);
      give_back(&b);
    }
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
