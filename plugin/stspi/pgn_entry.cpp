// Placeholder entry until the front door lands.
extern "C" __attribute__((visibility("default"))) int stspi_init(unsigned long, const char*, void*) { return 2060016; }
