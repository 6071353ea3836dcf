/* Load time in a fresh C process, where the library must also bring in
 * the C++ runtime that nothing else in the process uses.
 *
 *   virede_load_probe LIBRARY SYMBOL
 *       loads LIBRARY (dlopen, RTLD_NOW), finds SYMBOL and calls it (a
 *       create function without arguments); prints the microseconds.
 *   virede_load_probe --compare N LIB_A SYM_A LIB_B SYM_B
 *       runs the first form N times for each library, alternating, each
 *       in a new process (fork and exec of this program), and prints the
 *       medians and their ratio B / A.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void) {
    struct timespec T;
    clock_gettime(CLOCK_MONOTONIC, &T);
    return T.tv_sec * 1e6 + T.tv_nsec / 1e3;
}

static int Probe(const char *Library, const char *Symbol) {
    const double Start = Now();
    void *Module = dlopen(Library, RTLD_NOW | RTLD_LOCAL);
    if (!Module) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    void *(*Create)(void) = (void *(*)(void))dlsym(Module, Symbol);
    if (!Create || !Create()) return 1;
    printf("%.1f\n", Now() - Start);
    return 0;
}

/* One probe in a new process; its microseconds, or -1. */
static double RunOnce(const char *Self, const char *Library, const char *Symbol) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return -1;
    pid_t Child = fork();
    if (Child == 0) {
        dup2(Pipe[1], 1);
        close(Pipe[0]);
        close(Pipe[1]);
        execl(Self, Self, Library, Symbol, (char *)NULL);
        _exit(127);
    }
    close(Pipe[1]);
    char Text[64] = "";
    ssize_t N = read(Pipe[0], Text, sizeof Text - 1);
    close(Pipe[0]);
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (N <= 0 || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return -1;
    return atof(Text);
}

static int Ascending(const void *A, const void *B) {
    const double X = *(const double *)A, Y = *(const double *)B;
    return X < Y ? -1 : X > Y;
}

int main(int Argc, char **Argv) {
    if (Argc == 3) return Probe(Argv[1], Argv[2]);
    if (Argc != 7 || strcmp(Argv[1], "--compare") != 0) {
        fprintf(stderr, "usage: %s LIBRARY SYMBOL | --compare N LIB_A SYM_A LIB_B SYM_B\n",
                Argv[0]);
        return 2;
    }
    int Runs = atoi(Argv[2]);
    if (Runs < 1 || Runs > 10000) return 2;
    double *A = calloc((size_t)Runs, sizeof *A), *B = calloc((size_t)Runs, sizeof *B);
    if (!A || !B) return 1;
    for (int i = 0; i < Runs; ++i) {
        A[i] = RunOnce("/proc/self/exe", Argv[3], Argv[4]);
        B[i] = RunOnce("/proc/self/exe", Argv[5], Argv[6]);
        if (A[i] < 0 || B[i] < 0) {
            fprintf(stderr, "a probe failed\n");
            return 1;
        }
    }
    qsort(A, (size_t)Runs, sizeof *A, Ascending);
    qsort(B, (size_t)Runs, sizeof *B, Ascending);
    const double MedianA = A[Runs / 2], MedianB = B[Runs / 2];
    printf("A %s: median %.1f us\nB %s: median %.1f us\nB / A: %.2f\n", Argv[3], MedianA, Argv[5],
           MedianB, MedianB / MedianA);
    free(A);
    free(B);
    return 0;
}
