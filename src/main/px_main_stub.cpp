#include <cstdio>
// Temporary entry until the process shell lands.
int px_main(int, char**) { std::puts("quelm-pellax"); return 0; }
