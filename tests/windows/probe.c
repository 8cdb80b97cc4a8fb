/* A program with sockets for the window to show: a TCP listener on 127.0.0.1,
   an established loopback pair (both ends held here) and a bound UDP socket,
   and the test icons as its program icon. It prints
   "ports <listener> <client end> <udp>" on standard output, then reads lines
   on standard input: "close-listener" and "close-udp" close that socket and
   answer "closed", "alive" is answered with "alive"; the end of input ends
   the program.

   Wine names a socket's owner only while the owning process itself holds the
   socket's descriptor, which it does for a connecting or datagram socket
   once data has passed through it here: so data goes both ways first.

   "tarvex_probe.exe --answer-box <caption> [seconds]" instead waits up to 30
   (or the given) seconds for a message box with that caption, prints "text <its text in UTF-8>", presses
   its OK button and ends; exit code 1 when no such box came. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h> /* and windows.h */

/* The control that holds a message box's text. */
#define BOX_TEXT_ID 0xFFFF

static int AnswerBox(const char* caption, int seconds) {
    wchar_t wideCaption[128];
    int i;
    if (MultiByteToWideChar(CP_UTF8, 0, caption, -1, wideCaption, 128) == 0)
        return 2;
    for (i = 0; i < seconds * 10; ++i) {
        HWND box = FindWindowW(L"#32770", wideCaption);
        if (box != NULL) {
            wchar_t text[256];
            char utf8[1024];
            GetDlgItemTextW(box, BOX_TEXT_ID, text, 256);
            WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof(utf8), NULL, NULL);
            printf("text %s\n", utf8);
            fflush(stdout);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(100);
    }
    return 1;
}

static unsigned short PortOf(SOCKET s) {
    struct sockaddr_in addr;
    int len = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    if (getsockname(s, (struct sockaddr*)&addr, &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

int main(int argc, char** argv) {
    WSADATA wsa;
    struct sockaddr_in addr;
    SOCKET listener, client, server, udp;
    char line[64];

    if (argc >= 3 && strcmp(argv[1], "--answer-box") == 0)
        return AnswerBox(argv[2], argc > 3 ? atoi(argv[3]) : 30);
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 2;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET || bind(listener, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
        listen(listener, 4) != 0)
        return 3;
    addr.sin_port = htons(PortOf(listener));
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (client == INVALID_SOCKET || connect(client, (struct sockaddr*)&addr, sizeof(addr)) != 0)
        return 4;
    server = accept(listener, NULL, NULL);
    if (server == INVALID_SOCKET)
        return 5;
    udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    addr.sin_port = 0;
    if (udp == INVALID_SOCKET || bind(udp, (struct sockaddr*)&addr, sizeof(addr)) != 0)
        return 6;
    addr.sin_port = htons(PortOf(udp));
    if (send(client, "c", 1, 0) != 1 || recv(server, line, 1, 0) != 1 || send(server, "s", 1, 0) != 1 ||
        recv(client, line, 1, 0) != 1 || sendto(udp, "u", 1, 0, (struct sockaddr*)&addr, sizeof(addr)) != 1 ||
        recv(udp, line, 1, 0) != 1)
        return 7;

    printf("ports %u %u %u\n", PortOf(listener), PortOf(client), PortOf(udp));
    fflush(stdout);

    while (fgets(line, sizeof(line), stdin) != NULL) {
        SOCKET* target = NULL;
        if (strncmp(line, "alive", 5) == 0) {
            printf("alive\n");
            fflush(stdout);
            continue;
        }
        if (strncmp(line, "close-listener", 14) == 0)
            target = &listener;
        else if (strncmp(line, "close-udp", 9) == 0)
            target = &udp;
        if (target != NULL && *target != INVALID_SOCKET) {
            closesocket(*target);
            *target = INVALID_SOCKET;
            printf("closed\n");
            fflush(stdout);
        }
    }
    closesocket(client);
    closesocket(server);
    if (udp != INVALID_SOCKET)
        closesocket(udp);
    if (listener != INVALID_SOCKET)
        closesocket(listener);
    WSACleanup();
    return 0;
}
