/* A library with the same two icon groups whose code announces itself: when
   it is initialised in a process it creates an event named after that
   process, so a test can tell whether reading its icons ran any of it. */
#include <stdio.h>
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    (void)hInstance;
    (void)lpReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        char szName[64];
        snprintf(szName, sizeof(szName), "Local\\tarvex_iconlib_ran_%lu", GetCurrentProcessId());
        /* Left open on purpose: it marks the process for the rest of its life. */
        CreateEventA(NULL, TRUE, TRUE, szName);
    }
    return TRUE;
}
