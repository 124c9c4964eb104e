/* Loaded into the bridge (LD_PRELOAD) by bridge_bench: every process the program starts through
 * the C library adds one byte to the file named by KIVO_SPAWN_COUNT_FILE, so the bench can tell
 * how many programs a call started; the byte says how (f fork, v vfork, s posix_spawn,
 * p posix_spawnp, y system, o popen). The variable and the preload pass on to the children, so
 * their own children count too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void count_one(char how) {
  const char* file = getenv("KIVO_SPAWN_COUNT_FILE");
  if (file == NULL || *file == '\0') return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, &how, 1);
  close(fd);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

pid_t fork(void) {
  count_one('f');
  return REAL(fork)();
}

/* A vfork child may not return from this wrapper; fork has the same outcome for the caller. */
pid_t vfork(void) {
  count_one('v');
  return REAL(fork)();
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  count_one('s');
  return REAL(posix_spawn)(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  count_one('p');
  return REAL(posix_spawnp)(pid, file, actions, attr, argv, envp);
}

int system(const char* command) {
  if (command != NULL) count_one('y');
  return REAL(system)(command);
}

FILE* popen(const char* command, const char* type) {
  count_one('o');
  return REAL(popen)(command, type);
}
