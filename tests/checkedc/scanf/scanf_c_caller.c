/* Compiled as C: the scanf_s declarations must be plain C with C linkage. */
#include <wchar.h>

#include "checkedc/scanf.h"

int scanf_c_caller(void) {
    char name[8];
    wchar_t wide[8];
    int v = 0;
    long long big = 0;
    if (sscanf_s("conv1 -3 99", "%s %d %lld", name, (unsigned)sizeof name, &v, &big) != 3) {
        return 1;
    }
    if (name[0] != 'c' || name[5] != '\0' || v != -3 || big != 99) {
        return 2;
    }
    if (swscanf_s(L"ab 7", L"%ls %d", wide, 8u, &v) != 2 || wide[1] != L'b' || v != 7) {
        return 3;
    }
    return 0;
}
