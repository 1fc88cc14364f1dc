// The daemon's process entry lives in src/main (px_main); this file only
// forwards to it so that the entry itself can be linked into tests.
int px_main(int argc, char** argv);

int main(int argc, char** argv) { return px_main(argc, argv); }
