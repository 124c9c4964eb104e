/* A stand-in for the Wintun adapter library: the four entry points the service checks for, none of
 * which can make an adapter. Built once with every export and once without each of them, so tests
 * can load a library that lacks any one. */
#ifdef _WIN32
#include <windows.h>
#define STANDIN_EXPORT __declspec(dllexport)
#define STANDIN_CALL __stdcall
static void refuse(void) { SetLastError(ERROR_NOT_SUPPORTED); }
#else
#include <errno.h>
#define STANDIN_EXPORT __attribute__((visibility("default")))
#define STANDIN_CALL
static void refuse(void) { errno = ENOTSUP; }
#endif

#ifndef OMIT_CREATE
STANDIN_EXPORT void* STANDIN_CALL WintunCreateAdapter(const void* name, const void* tunnel_type,
                                                      const void* requested_guid) {
  (void)name;
  (void)tunnel_type;
  (void)requested_guid;
  refuse();
  return 0;
}
#endif

#ifndef OMIT_OPEN
STANDIN_EXPORT void* STANDIN_CALL WintunOpenAdapter(const void* name) {
  (void)name;
  refuse();
  return 0;
}
#endif

#ifndef OMIT_CLOSE
STANDIN_EXPORT void STANDIN_CALL WintunCloseAdapter(void* adapter) { (void)adapter; }
#endif

#ifndef OMIT_DELETE
STANDIN_EXPORT int STANDIN_CALL WintunDeleteDriver(void) {
  refuse();
  return 0;
}
#endif

/* Something to export when every entry point is left out. */
STANDIN_EXPORT int STANDIN_CALL KivoWintunStandIn(void) { return 1; }
