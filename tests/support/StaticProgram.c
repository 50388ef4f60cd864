/* A statically linked program: no loader runs it, so no interposer reaches it. */
int main(void) {
    return 0;
}
