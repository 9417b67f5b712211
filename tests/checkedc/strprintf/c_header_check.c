/* Compiled as C: the public headers must be plain C with C linkage. */
#include <string.h>
#include <wchar.h>

#include "checkedc/checkedc.h"

/* Calls narrow, wide, tokenizer and version functions from C and returns 0, or the number 1 to 6
   of the first group of checks that fails. */
int strprintf_c_header_check(void) {
    char buf[32];
    wchar_t wbuf[16];
    char text[] = "a b";
    char* ctx = NULL;
    unsigned short version = 0;
    if (strcpy_s(buf, sizeof buf, "ab") != SEC_EOK || strcat_s(buf, sizeof buf, "cd") != SEC_EOK) {
        return 1;
    }
    /* The count of 2 stops the copy after "xy", and the strcmp needs the terminator behind it. */
    if (strncpy_s(buf, sizeof buf, "xyz", 2) != SEC_EOK || strcmp(buf, "xy") != 0) {
        return 2;
    }
    if (sprintf_s(buf, sizeof buf, "%s-%d-%I64u", "k", -3, (unsigned long long)7) != 6 || strcmp(buf, "k--3-7") != 0) {
        return 3;
    }
    if (swprintf_s(wbuf, 16, L"%ls%d", L"w", 5) != 2 || wcscmp(wbuf, L"w5") != 0) {
        return 4;
    }
    if (strcmp(strtok_s(text, " ", &ctx), "a") != 0 || GetOviTesselVersion(&version) == NULL || version != 0x050B) {
        return 5;
    }
    /* Size 3 holds two characters and the terminator, so "long" is cut and 2 is returned. */
    if (wcscpy_s(wbuf, 16, L"q") != SEC_EOK || snprintf_truncated_s(buf, 3, "%s", "long") != 2) {
        return 6;
    }
    return 0;
}
