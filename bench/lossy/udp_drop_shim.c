/* A lossy path without netem: preloaded into one process (LD_PRELOAD), it loses a share of that
 * process's UDP datagrams in each direction by a seeded pattern. TCP and other sockets pass
 * untouched. Settings come from the environment:
 *   LUMO_DROP_RATE   share lost in each direction, 0..1 (default 0)
 *   LUMO_DROP_SEED   seed of the pattern (default 1); each direction draws from its own stream
 *   LUMO_DROP_REPORT a file to which the counts are written when the process ends
 * A lost send reports success, as the network would; a lost receive is read and discarded, and
 * the call goes on with the next datagram (EAGAIN when none is waiting, which a non-blocking
 * reader such as Asio's waits on). Covers sendto/sendmsg/sendmmsg and recvfrom/recvmsg/recvmmsg.
 * A manual and benchmark tool (bench/lossy/lossy_room_run.py builds and uses it), not a test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static double rate;
static uint64_t stream[2];                   /* [0] sends, [1] receives */
static unsigned long long seen[2], lost[2];  /* UDP datagrams seen and lost per direction */
static const char *report;

static ssize_t (*real_sendto)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
static ssize_t (*real_sendmsg)(int, const struct msghdr *, int);
static int (*real_sendmmsg)(int, struct mmsghdr *, unsigned int, int);
static ssize_t (*real_recvfrom)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
static ssize_t (*real_recvmsg)(int, struct msghdr *, int);
static int (*real_recvmmsg)(int, struct mmsghdr *, unsigned int, int, struct timespec *);

static uint64_t splitmix(uint64_t *s) {
  uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static void write_report(void) {
  if (!report) return;
  FILE *f = fopen(report, "w");
  if (!f) return;
  pthread_mutex_lock(&lock);
  fprintf(f, "{\"sent\": %llu, \"sent_lost\": %llu, \"received\": %llu, \"received_lost\": %llu}\n", seen[0], lost[0],
          seen[1], lost[1]);
  pthread_mutex_unlock(&lock);
  fclose(f);
}

static void init(void) {
  const char *r = getenv("LUMO_DROP_RATE"), *s = getenv("LUMO_DROP_SEED");
  rate = r ? atof(r) : 0.0;
  uint64_t seed = s ? strtoull(s, NULL, 10) : 1;
  stream[0] = seed * 2 + 1;
  stream[1] = seed * 2 + 2;
  report = getenv("LUMO_DROP_REPORT");
  real_sendto = dlsym(RTLD_NEXT, "sendto");
  real_sendmsg = dlsym(RTLD_NEXT, "sendmsg");
  real_sendmmsg = dlsym(RTLD_NEXT, "sendmmsg");
  real_recvfrom = dlsym(RTLD_NEXT, "recvfrom");
  real_recvmsg = dlsym(RTLD_NEXT, "recvmsg");
  real_recvmmsg = dlsym(RTLD_NEXT, "recvmmsg");
  atexit(write_report);
}

static int is_udp(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

/* Whether the next datagram of direction `dir` of UDP socket `fd` is lost. */
static int lose(int fd, int dir) {
  pthread_once(&once, init);
  if (!is_udp(fd)) return 0;
  pthread_mutex_lock(&lock);
  ++seen[dir];
  int out = (double)(splitmix(&stream[dir]) >> 11) * 0x1.0p-53 < rate;
  if (out) ++lost[dir];
  pthread_mutex_unlock(&lock);
  return out;
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to, socklen_t tolen) {
  pthread_once(&once, init);
  if (lose(fd, 0)) return (ssize_t)len;
  return real_sendto(fd, buf, len, flags, to, tolen);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags) {
  pthread_once(&once, init);
  if (lose(fd, 0)) {
    size_t n = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) n += msg->msg_iov[i].iov_len;
    return (ssize_t)n;
  }
  return real_sendmsg(fd, msg, flags);
}

int sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags) {
  pthread_once(&once, init);
  for (unsigned int i = 0; i < n; ++i) {
    ssize_t r = sendmsg(fd, &v[i].msg_hdr, flags);
    if (r < 0) return i > 0 ? (int)i : -1;
    v[i].msg_len = (unsigned int)r;
  }
  return (int)n;
}

ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from, socklen_t *fromlen) {
  pthread_once(&once, init);
  socklen_t cap = fromlen ? *fromlen : 0;
  for (;;) {
    if (fromlen) *fromlen = cap;
    ssize_t r = real_recvfrom(fd, buf, len, flags, from, fromlen);
    if (r < 0 || (flags & MSG_PEEK) || !lose(fd, 1)) return r;
    flags |= MSG_DONTWAIT;
  }
}

ssize_t recvmsg(int fd, struct msghdr *msg, int flags) {
  pthread_once(&once, init);
  socklen_t name = msg->msg_namelen;
  size_t control = msg->msg_controllen;
  for (;;) {
    msg->msg_namelen = name;
    msg->msg_controllen = control;
    ssize_t r = real_recvmsg(fd, msg, flags);
    if (r < 0 || (flags & MSG_PEEK) || !lose(fd, 1)) return r;
    flags |= MSG_DONTWAIT;
  }
}

int recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags, struct timespec *timeout) {
  pthread_once(&once, init);
  (void)timeout;
  unsigned int got = 0;
  while (got < n) {
    ssize_t r = recvmsg(fd, &v[got].msg_hdr, got ? flags | MSG_DONTWAIT : flags);
    if (r < 0) return got > 0 ? (int)got : -1;
    v[got++].msg_len = (unsigned int)r;
    if (flags & MSG_WAITFORONE) flags |= MSG_DONTWAIT;
  }
  return (int)got;
}
