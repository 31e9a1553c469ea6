// Linked into the window programs' tests: fontconfig keeps its caches to the
// end of the process and LeakSanitizer reports them; they are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
