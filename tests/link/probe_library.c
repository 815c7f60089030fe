/* A library for the lazy-loading tests: calls with every kind of argument
   the stubs must pass through untouched. */
#include <stdarg.h>

long probe_ints(long a, long b, long c, long d, long e, long f, long g, long h) {
    /* g and h arrive on the stack. */
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

double probe_doubles(double a, double b, double c, double d, double e, double f, double g, double h, double i,
                     int scale) {
    /* i arrives on the stack. */
    return (a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h + 9 * i) * scale;
}

/* count pairs of (int, double). */
double probe_variadic(int count, ...) {
    va_list ap;
    va_start(ap, count);
    double sum = 0;
    for (int k = 0; k < count; ++k) {
        const int n = va_arg(ap, int);
        sum += n * va_arg(ap, double);
    }
    va_end(ap);
    return sum;
}

/* One function a thread each, so that every thread's call is its first. */
#define PROBE_THREAD(k) \
    int probe_thread_##k(int x) { return x * 100 + k; }
PROBE_THREAD(0)
PROBE_THREAD(1)
PROBE_THREAD(2)
PROBE_THREAD(3)
PROBE_THREAD(4)
PROBE_THREAD(5)
PROBE_THREAD(6)
PROBE_THREAD(7)

#ifdef PROBE_LATER
/* Only in the copy the stubs were written from: a newer version's function. */
int probe_added_later(void) { return 1; }
#endif
