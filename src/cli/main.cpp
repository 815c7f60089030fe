#include <cstdio>

#include "parlox/version.hpp"

int main() {
    std::printf("parlox %s\n", parlox::kVersion);
    return 0;
}
