/* Preloaded into a program to end it where its main would begin: the program's main is
 * swapped for one that returns at once, so a start measures the dynamic loader, the
 * libraries' initialisers and the program's own static initialisers, and nothing else.
 * Built by bench/start_to_main.py. */
#define _GNU_SOURCE
#include <dlfcn.h>

typedef int (*main_function)(int, char**, char**);
typedef int (*start_function)(main_function, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

static int return_at_once(int argc, char** argv, char** environment)
{
    (void)argc;
    (void)argv;
    (void)environment;
    return 0;
}

int __libc_start_main(main_function main, int argc, char** argv, void (*init)(void), void (*fini)(void),
    void (*loader_fini)(void), void* stack_end)
{
    (void)main;
    start_function start = (start_function)dlsym(RTLD_NEXT, "__libc_start_main");
    return start(return_at_once, argc, argv, init, fini, loader_fini, stack_end);
}
