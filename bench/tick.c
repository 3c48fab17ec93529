// Times the program's tick, the value file's open, write and close, on two value files in
// alternating pairs, and prints one line per pair:
//
//   tick --pairs N --warmup N A=VALUE_FILE B=VALUE_FILE
//
//   pair=1 position=1 A_us=81.3 B_us=2050.1
//
// position is where A ran in its pair (1: first, 2: second); the order alternates from pair to
// pair, so that what one tick leaves behind for the next falls on both alike. Both ticks of a
// pair write the same level, "1" in odd pairs and "0" in even ones, as ticking and clearing the
// box do. The warm-up pairs are not printed. Exits 1, naming the call, when one fails.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct subject {
  const char* name;
  const char* path;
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

// One tick as the program makes it, in microseconds.
static double tick(const struct subject* subject, char level) {
  const double start = now_us();
  const int file_desc = open(subject->path, O_WRONLY | O_LARGEFILE);
  if (file_desc < 0) fail("open", subject->path);
  if (write(file_desc, &level, 1) != 1) fail("write", subject->path);
  if (close(file_desc) != 0) fail("close", subject->path);
  return now_us() - start;
}

static struct subject parse_subject(const char* argument) {
  const char* equals = strchr(argument, '=');
  if (equals == NULL || equals == argument || equals[1] == '\0') {
    fprintf(stderr, "tick: expected NAME=VALUE_FILE, got '%s'\n", argument);
    exit(2);
  }
  struct subject subject = {strndup(argument, (size_t)(equals - argument)), equals + 1};
  return subject;
}

int main(int argc, char** argv) {
  long pairs = -1, warmup = -1;
  int first = 1;
  for (; first + 1 < argc && argv[first][0] == '-'; first += 2) {
    long* target = strcmp(argv[first], "--pairs") == 0    ? &pairs
                   : strcmp(argv[first], "--warmup") == 0 ? &warmup
                                                          : NULL;
    if (target == NULL) break;
    *target = strtol(argv[first + 1], NULL, 10);
  }
  if (pairs < 1 || warmup < 0 || argc - first != 2) {
    fprintf(stderr, "usage: tick --pairs N --warmup N A=VALUE_FILE B=VALUE_FILE\n");
    return 2;
  }
  const struct subject a = parse_subject(argv[first]);
  const struct subject b = parse_subject(argv[first + 1]);
  for (long pair = 1 - warmup; pair <= pairs; ++pair) {
    const char level = (((pair + 1) / 2) & 1) != 0 ? '1' : '0';
    const int a_first = (pair & 1) != 0;
    double a_us, b_us;
    if (a_first) {
      a_us = tick(&a, level);
      b_us = tick(&b, level);
    } else {
      b_us = tick(&b, level);
      a_us = tick(&a, level);
    }
    if (pair >= 1)
      printf("pair=%ld position=%d %s_us=%.1f %s_us=%.1f\n", pair, a_first ? 1 : 2, a.name, a_us,
             b.name, b_us);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
