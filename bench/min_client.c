/* The cheapest client that makes the relay's request: the baseline the relay is
   measured against. Exits 0 when the instance answers 204. */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

/* Also the limit on what is sent: input beyond 262145 bytes is left unread, and Content-Length
   covers only the part read. */
static char payload[262145];

/* Reads on through short reads until end of file or a full buffer. An error gives -1 even when
   some bytes had already arrived. */
static ssize_t read_all(int fd, char *buf, size_t cap) {
  size_t have = 0;
  ssize_t n;
  while (have < cap && (n = read(fd, buf + have, cap - have)) > 0) have += (size_t)n;
  return n < 0 ? -1 : (ssize_t)have;
}

int main(void) {
  char path[4096], rt[512], head[512];
  const char *home = getenv("HOME");
  if (!home || snprintf(path, sizeof path, "%s/.quillmark/run/runtime.json", home) >= (int)sizeof path) return 2;
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 2;
  /* One byte is held back for the terminating zero that strstr and strlen rely on, so at most 511
     bytes of the file are seen. */
  ssize_t rn = read_all(fd, rt, sizeof rt - 1);
  close(fd);
  if (rn <= 0) return 2;
  rt[rn] = 0;
  /* A Unix socket in the run folder when the file names one, else 127.0.0.1:port. */
  const char *p = strstr(rt, "\"port\":"), *s = strstr(rt, "\"secret\":\""),
             *u = strstr(rt, "\"socket\":\"");
  /* The key "secret":" is 10 characters long, so s + 10 is the value. Requiring 64 characters
     after it lets %.64s below fill the whole token without meeting the end of the buffer. */
  if ((!p && !u) || !s || strlen(s + 10) < 64) return 2;
  int port = p ? atoi(p + 7) : 0;

  ssize_t len = read_all(0, payload, sizeof payload);
  if (len < 0) return 2;

  int sock;
  if (u) {
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    /* The name runs up to the next quote, with no unescaping. As with the path above, a snprintf
       result that reaches the buffer size means the text was cut. */
    const char *name = u + 10, *end = strchr(name, '"');
    if (!end || snprintf(a.sun_path, sizeof a.sun_path, "%s/.quillmark/run/%.*s", home,
                         (int)(end - name), name) >= (int)sizeof a.sun_path)
      return 2;
    sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(sock, (struct sockaddr *)&a, sizeof a) != 0) return 3;
  } else {
    int one = 1;
    sock = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port),
                            .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(sock, (struct sockaddr *)&a, sizeof a) != 0) return 3;
  }

  int hl = snprintf(head, sizeof head,
                    "POST /hook?agent=claude HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                    "Authorization: Bearer %.64s\r\nContent-Type: application/json\r\n"
                    "Content-Length: %zd\r\nConnection: close\r\n\r\n",
                    port, s + 10, len);
  /* Header and body go out in one call without being copied together. */
  struct iovec iov[2] = {{head, (size_t)hl}, {payload, (size_t)len}};
  size_t left = (size_t)hl + (size_t)len;
  while (left > 0) {
    ssize_t n = writev(sock, iov, 2);
    if (n <= 0) return 3;
    left -= (size_t)n;
    /* A short write is taken off the header first, then off the body. With a 200-byte header and
       250 bytes written, the header drops to length 0 and the body moves on by 50, where the next
       writev resumes. */
    for (int i = 0; i < 2; i++) {
      size_t d = (size_t)n < iov[i].iov_len ? (size_t)n : iov[i].iov_len;
      iov[i].iov_base = (char *)iov[i].iov_base + d;
      iov[i].iov_len -= d;
      n -= (ssize_t)d;
    }
  }

  /* "HTTP/1.1 204 ...": only the status code matters. */
  char st[64];
  /* "HTTP/1.1 " takes 9 bytes, so the code sits at offsets 9 to 11 and 12 bytes are enough. A
     connection closed before that exits 1, like a different status. */
  size_t have = 0;
  ssize_t n;
  while (have < 12 && (n = recv(sock, st + have, sizeof st - have, 0)) > 0) have += (size_t)n;
  close(sock);
  return have >= 12 && memcmp(st + 9, "204", 3) == 0 ? 0 : 1;
}
