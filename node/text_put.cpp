#include "node/text_put.h"

char *text_put(char *out, const char *text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

char *text_put_unsigned(char *out, unsigned long long value, int min_digits, bool grouped)
{
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = count; pad < min_digits; pad++)
        *out++ = '0';
    while (count > 0) {
        *out++ = digits[--count];
        if (grouped && count > 0 && count % 3 == 0)
            *out++ = ',';
    }
    return out;
}
