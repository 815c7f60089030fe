// The least a terminal program can do for a key, in C style and linking only
// the C library: the terminal raw, then for each `j` or `k` read, the bytes
// of the file named for it written in one write. Its first argument's file
// is written once at start (the screen the keys' frames change). tui_tmux_bench
// runs it beside parlox config with the bytes parlox wrote for the same keys.
//   tmux_key_peer START J K
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

static char* slurp(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) exit(2);
    char* data = NULL;
    size_t used = 0, room = 0;
    for (;;) {
        if (used == room) {
            room = room ? 2 * room : 65536;
            data = (char*)realloc(data, room);
            if (!data) exit(2);
        }
        const size_t n = fread(data + used, 1, room - used, f);
        if (n == 0) break;
        used += n;
    }
    fclose(f);
    *size = used;
    return data;
}

static void put(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(1, data, size);
        if (n <= 0) exit(3);
        data += n;
        size -= (size_t)n;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    size_t start_size = 0, j_size = 0, k_size = 0;
    char* start = slurp(argv[1], &start_size);
    char* j = slurp(argv[2], &j_size);
    char* k = slurp(argv[3], &k_size);
    struct termios raw;
    if (tcgetattr(0, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    put(start, start_size);
    char keys[256];
    for (;;) {
        const ssize_t n = read(0, keys, sizeof keys);
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (keys[i] == 'j') put(j, j_size);
            if (keys[i] == 'k') put(k, k_size);
        }
    }
}
