// What the sanitizers leave out in GTK's libraries. It lives in the program,
// not in the window module: the runtimes read these hooks once at start-up,
// from the program, before any module is loaded.

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps what it loads for the life of the process, by design.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
#if defined(__SANITIZE_THREAD__)
// The toolkit's libraries are not built for the race detector and synchronise
// with primitives it cannot see; only races inside them are left out.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgdk-3.so\n"
           "race:libgtk-3.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libpangocairo-1.0.so\n"
           "race:libcairo.so\n"
           "race:libharfbuzz.so\n"
           "race:libX11.so\n"
           "race:libxcb.so\n";
}
#endif
