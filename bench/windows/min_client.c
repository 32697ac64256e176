/* The cheapest Windows client that makes the relay's request: the baseline the Windows
   relay is measured against. Exits 0 when the instance answers 204. */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <winsock2.h>
#include <ws2tcpip.h>

static char payload[262145];

int main(void) {
  char path[4096], rt[512], head[512];
  const char* home = getenv("USERPROFILE");
  if (!home ||
      snprintf(path, sizeof path, "%s\\.quillmark\\run\\runtime.json", home) >= (int)sizeof path)
    return 2;
  FILE* f = fopen(path, "rb");
  if (!f) return 2;
  size_t rn = fread(rt, 1, sizeof rt - 1, f);
  fclose(f);
  if (rn == 0) return 2;
  rt[rn] = 0;
  const char *p = strstr(rt, "\"port\":"), *s = strstr(rt, "\"secret\":\"");
  if (!p || !s || strlen(s + 10) < 64) return 2;
  int port = atoi(p + 7);

  _setmode(0, _O_BINARY);
  size_t len = 0;
  int n;
  while (len < sizeof payload &&
         (n = _read(0, payload + len, (unsigned)(sizeof payload - len))) > 0)
    len += (size_t)n;

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((u_short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, (struct sockaddr*)&a, sizeof a) != 0) return 3;

  int hl = snprintf(head, sizeof head,
                    "POST /hook?agent=claude HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    "Authorization: Bearer %.64s\r\nContent-Type: application/json\r\n"
                    "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                    port, s + 10, len);
  WSABUF bufs[2] = {{(ULONG)hl, head}, {(ULONG)len, payload}};
  DWORD sent = 0;
  if (WSASend(sock, bufs, 2, &sent, 0, NULL, NULL) != 0 || sent != (DWORD)hl + len) return 3;

  /* "HTTP/1.1 204 ...": only the status code matters. */
  char st[64];
  int have = 0;
  while (have < 12 && (n = recv(sock, st + have, (int)sizeof st - have, 0)) > 0) have += n;
  closesocket(sock);
  return have >= 12 && memcmp(st + 9, "204", 3) == 0 ? 0 : 1;
}
