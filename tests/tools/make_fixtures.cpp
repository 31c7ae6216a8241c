// placeholder replaced by the fixture maker
#include <cstdio>
int main() { return 0; }
