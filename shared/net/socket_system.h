// The system's socket headers, for the files of this folder that serve both systems
// (Winsock 2 before windows.h, which would bring the old winsock.h otherwise).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
