// The least a client can do for `status`, in C style and linking only the C
// library: connect to the control socket, send the request frame, print the
// reply. daemon_bench runs it beside `parlox status` as the floor of a
// whole-process status.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

int main(void) {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (!dir) return 2;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/parlox.sock", dir);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct timeval limit = {5, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return 1;
    static const char request[] = "\0\0\0\x10{\"cmd\":\"status\"}";
    if (write(fd, request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) return 1;
    // One frame: a 4-byte big-endian length, then the JSON.
    unsigned char reply[4096];
    size_t got = 0, want = 4;
    ssize_t n;
    while (got < want && (n = read(fd, reply + got, sizeof reply - got)) > 0) {
        got += static_cast<size_t>(n);
        if (got >= 4) want = 4 + (((size_t)reply[0] << 24) | ((size_t)reply[1] << 16) | ((size_t)reply[2] << 8) | reply[3]);
        if (want > sizeof reply) return 1;
    }
    close(fd);
    if (got < want) return 1;
    fwrite(reply + 4, 1, want - 4, stdout);
    putchar('\n');
    return 0;
}
