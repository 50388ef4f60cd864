// A program for the checks of whether the virtual clock reaches a program: built plainly, built
// static, and built with the marks Go's linker leaves (its build id note, or its build info
// section) to stand in for a Go program.

#if defined(GO_NOTE)
// A note as Go's linker writes it: name "Go", type 4, the build id as its description.
__asm__(
    ".section .note.go.buildid,\"a\",@note\n"
    ".balign 4\n"
    ".long 4\n"
    ".long 8\n"
    ".long 4\n"
    ".asciz \"Go\"\n"
    ".balign 4\n"
    ".ascii \"buildid!\"\n"
    ".previous\n");
#elif defined(GO_SECTION)
__attribute__((section(".go.buildinfo"), used)) static const char kBuildInfo[] =
    "\xff Go buildinf:";
#endif

int main(void) {
    return 0;
}
