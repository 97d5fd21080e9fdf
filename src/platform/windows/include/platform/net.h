#pragma once
// The system's socket types and address helpers (sockaddr_storage, inet_pton, htons, getaddrinfo,
// if_nametoindex).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
