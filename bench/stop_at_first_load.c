/* Preloaded into a GTK program to end it where its first page's load is asked for
 * (webkit_web_view_load_uri), after writing when it reached each step on the way:
 *
 *     main       its main began (the dynamic loader and the initialisers are done)
 *     display    GTK's initialisation returned (the display is open)
 *     load       the first load was asked for
 *
 * each as CLOCK_MONOTONIC seconds and the CPU seconds of the thread that runs main,
 * then the process's CPU seconds and minor page faults, one line of text:
 *
 *     main T C display T C load T C process CPU FAULTS
 *
 * to the file named by STOP_AT_FIRST_LOAD_OUTPUT. The program and the bare window take
 * the same steps to their first load, so the lines compare what each does before its
 * web process starts. Built by bench/start_to_first_load.py. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

typedef int (*main_function)(int, char**, char**);
typedef int (*start_function)(main_function, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

struct Mark {
    double wall;
    double cpu;
};

static struct Mark s_main;
static struct Mark s_display;
static main_function s_program_main;

static double seconds(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static struct Mark mark(void) { return (struct Mark) { seconds(CLOCK_MONOTONIC), seconds(CLOCK_THREAD_CPUTIME_ID) }; }

static int marked_main(int argc, char** argv, char** environment)
{
    s_main = mark();
    return s_program_main(argc, argv, environment);
}

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
    void (*loader_fini)(void), void* stack_end)
{
    s_program_main = main;
    start_function start = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
    return start(marked_main, argc, argv, init, fini, loader_fini, stack_end);
}

/* The program opens its display with gtk_init_check, the bare window with gtk_init. */
int gtk_init_check(int* argc, char*** argv)
{
    int (*real)(int*, char***) = (int (*)(int*, char***))dlsym(RTLD_NEXT, "gtk_init_check");
    int opened = real(argc, argv);
    s_display = mark();
    return opened;
}

void gtk_init(int* argc, char*** argv)
{
    void (*real)(int*, char***) = (void (*)(int*, char***))dlsym(RTLD_NEXT, "gtk_init");
    real(argc, argv);
    s_display = mark();
}

void webkit_web_view_load_uri(void* view, char const* uri)
{
    (void)view;
    (void)uri;
    struct Mark load = mark();
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    double process_cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6
        + (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    char const* path = getenv("STOP_AT_FIRST_LOAD_OUTPUT");
    FILE* output = path ? fopen(path, "w") : NULL;
    if (output) {
        fprintf(output, "main %.6f %.6f display %.6f %.6f load %.6f %.6f process %.6f %ld\n", s_main.wall, s_main.cpu,
            s_display.wall, s_display.cpu, load.wall, load.cpu, process_cpu, usage.ru_minflt);
        fclose(output);
    }
    _exit(output ? 0 : 3);
}
