/* A program with two icon groups and nothing else to do: it waits until the
   event named on its command line is set, or 30 seconds at most. */
#include <windows.h>

int main(int argc, char** argv) {
    HANDLE hEvent = argc > 1 ? OpenEventA(SYNCHRONIZE, FALSE, argv[1]) : NULL;
    if (hEvent == NULL)
        return 2;
    DWORD dwWait = WaitForSingleObject(hEvent, 30000);
    CloseHandle(hEvent);
    return dwWait == WAIT_OBJECT_0 ? 0 : 3;
}
