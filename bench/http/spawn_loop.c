/* The baseline of the label benchmark: starts `lpr -P zebra -o raw FILE` (the stub first on PATH)
   over and over from THREADS threads for SECONDS seconds, as the server would per label, and
   prints the rate. Usage: spawn_loop THREADS SECONDS FILE */
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;
static double deadline;
static const char* file;

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* run(void* arg) {
    long* count = arg;
    char* argv[] = {"lpr", "-P", "zebra", "-o", "raw", (char*)file, NULL};
    while (now() < deadline) {
        pid_t pid;
        if (posix_spawnp(&pid, "lpr", NULL, NULL, argv, environ) != 0) {
            perror("posix_spawnp");
            exit(1);
        }
        int status;
        waitpid(pid, &status, 0);
        ++*count;
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: spawn_loop THREADS SECONDS FILE\n");
        return 2;
    }
    int threads = atoi(argv[1]);
    double seconds = atof(argv[2]);
    file = argv[3];
    pthread_t t[256];
    long counts[256] = {0};
    double start = now();
    deadline = start + seconds;
    for (int i = 0; i < threads && i < 256; ++i) pthread_create(&t[i], NULL, run, &counts[i]);
    long total = 0;
    for (int i = 0; i < threads && i < 256; ++i) {
        pthread_join(t[i], NULL);
        total += counts[i];
    }
    printf("%.1f\n", (double)total / (now() - start));
    return 0;
}
