/* Stubs are written from this library under a name no folder holds. */
int probe_absent(void) { return 0; }
