// Only here so that the test programs' precompiled header has a target to be built for.
int main() { return 0; }
