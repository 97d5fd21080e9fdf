#pragma once
// The system's socket types and address helpers (sockaddr_storage, inet_pton, htons, getaddrinfo,
// if_nametoindex).
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
